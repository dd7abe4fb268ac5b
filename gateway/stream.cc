// Large-key streaming: a small key is read and sent in turns on the calling
// thread; a large one is spliced from the node socket to the browser's
// through a pipe, or, where that cannot be done, read ahead by a reader
// thread into a ring of slots that the calling thread sends from. The key is
// opened and closed by the handler.
#include "gateway/stream.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/thread.h"
#include "gateway/send.h"
#include "gateway/splice_pipe.h"

namespace {

// A key's body goes out in pieces of up to this many bytes, read from the
// node and sent in turns: 64 KiB takes a 100 KiB key in two sends where 4 KiB
// pieces took 27 (bench/run's gateway rows). The bytes on the wire are the
// same; the piece lives on the heap, off the connection thread's small stack.
constexpr int body_piece_bytes = 65536;
// Keys of at least this many data bytes stream through a reader thread that
// fills pipe_slots pieces of pipe_piece_bytes ahead of the sends.
constexpr int pipe_threshold_bytes = 1 << 20;
constexpr int pipe_piece_bytes = 65536;
constexpr size_t pipe_slots = 4;
// The most a large key's data is spliced at a time; it takes no more than
// the rest of a DataChunk's payload each time in any case.
constexpr int splice_piece_bytes = 1 << 20;
// Splicing goes on only while the node's DataChunks carry at least this
// many bytes: it takes a receive, a splice in and a splice out for every
// chunk, on one thread, where a copy takes four 16 KiB chunks in one receive
// and a reader thread sends them on another core. bench/gateway_stream
// --chunk, murkgate's CPU per MB against the copy (bench/README.md): 16 KiB
// chunks 1.2x, 32 KiB 0.57x, 256 KiB 0.40x.
constexpr int splice_least_chunk_bytes = 32768;

// Streams on the calling thread alone: small keys, and the fallback when no
// second thread can be had. The head goes out with the first piece, so a
// small key costs the browser one send instead of two; it goes out alone
// when the node sends no data.
int64_t stream_key_serially(mwp::NodeHandle* handle, int client_socket,
                            std::string_view head) {
  // A small key needs no more room than its own length.
  const int piece_bytes = std::clamp(handle->dataLength, 1, body_piece_bytes);
  std::string buffer(head);
  size_t head_bytes = buffer.size();
  buffer.resize(head_bytes + static_cast<size_t>(piece_bytes));
  int64_t total = 0;
  for (;;) {
    const int got = mwp::mwpReadKey(handle, buffer.data() + head_bytes, piece_bytes);
    if (got < 1) break;
    // The browser has gone: reading the rest from the node would be wasted.
    if (send_piece(client_socket,
                   std::string_view(buffer.data(), head_bytes + static_cast<size_t>(got))) < 0) {
      return total;
    }
    total += got;
    if (head_bytes > 0) {
      // Later pieces go where the head was.
      buffer.erase(0, head_bytes);
      head_bytes = 0;
    }
  }
  if (head_bytes > 0) send_piece(client_socket, std::string_view(buffer.data(), head_bytes));
  return total;
}

// A large key's data on its way from the node to the browser. A reader
// thread fills the slots from the node while the connection thread sends
// those already filled, so receiving and sending run on two cores instead of
// taking turns. Slots change hands through the two counters; the mutex
// guards the counters and flags only and is never held across I/O.
struct body_pipe {
  mwp::NodeHandle* handle = nullptr;  // used by the reader thread alone
  std::array<std::string, pipe_slots> slots;
  std::array<int, pipe_slots> lengths{};  // written by the reader before filled
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t filled = 0;       // pieces published by the reader
  uint64_t sent = 0;         // pieces the sender is done with
  bool reader_done = false;  // the node's data ended, or the sender left
  bool sender_gone = false;  // the browser went away: stop reading
};

void* read_body(void* argument) {
  body_pipe& pipe = *static_cast<body_pipe*>(argument);
  for (;;) {
    size_t slot = 0;
    {
      std::unique_lock<std::mutex> hold(pipe.mutex);
      pipe.changed.wait(hold, [&] {
        return pipe.sender_gone || pipe.filled - pipe.sent < pipe_slots;
      });
      if (pipe.sender_gone) break;
      slot = pipe.filled % pipe_slots;
    }
    const int got = mwp::mwpReadKey(pipe.handle, pipe.slots[slot].data(), pipe_piece_bytes);
    if (got < 1) break;
    std::lock_guard<std::mutex> hold(pipe.mutex);
    pipe.lengths[slot] = got;
    ++pipe.filled;
    pipe.changed.notify_all();
  }
  std::lock_guard<std::mutex> hold(pipe.mutex);
  pipe.reader_done = true;
  pipe.changed.notify_all();
  return nullptr;
}

// Streams a large key through a reader thread, or serially when none can be
// had.
int64_t stream_key_through_reader(mwp::NodeHandle* handle, int client_socket,
                                  std::string_view head) {
  auto pipe = std::make_unique<body_pipe>();
  pipe->handle = handle;
  for (std::string& slot : pipe->slots) slot.resize(pipe_piece_bytes);
  pthread_t reader;
  if (base::start_joinable_thread(read_body, pipe.get(), &reader) != 0) {
    return stream_key_serially(handle, client_socket, head);
  }
  if (send_piece(client_socket, head) < 0) {
    {
      std::lock_guard<std::mutex> hold(pipe->mutex);
      pipe->sender_gone = true;
      pipe->changed.notify_all();
    }
    pthread_join(reader, nullptr);
    return 0;
  }

  int64_t total = 0;
  for (;;) {
    size_t slot = 0;
    {
      std::unique_lock<std::mutex> hold(pipe->mutex);
      pipe->changed.wait(hold, [&] { return pipe->sent < pipe->filled || pipe->reader_done; });
      if (pipe->sent == pipe->filled) break;
      slot = pipe->sent % pipe_slots;
    }
    const int length = pipe->lengths[slot];
    const bool delivered =
        send_piece(client_socket,
                   std::string_view(pipe->slots[slot].data(), static_cast<size_t>(length))) >= 0;
    std::lock_guard<std::mutex> hold(pipe->mutex);
    if (!delivered) {
      pipe->sender_gone = true;
      pipe->changed.notify_all();
      break;
    }
    total += length;
    ++pipe->sent;
    pipe->changed.notify_all();
  }
  // The key is closed next, so the reader must be out of the handle first. A
  // reader inside mwpReadKey returns once the node sends or closes.
  pthread_join(reader, nullptr);
  return total;
}

// How a spliced stream ended.
enum class splice_end {
  done,          // the key's data ended (whole, or where the node stopped)
  browser_gone,  // a send failed: the rest is not read
  read_on,       // the rest goes the ordinary way
};

// Moves the key's data from the node socket to the browser through pipe,
// each piece passed on as soon as it is in, so nothing waits in the pipe
// while the node is waited for, until the data ends, the browser goes, the
// node's chunks turn out small or splicing fails.
splice_end splice_body(mwp::NodeHandle* handle, int client_socket, splice_pipe& pipe) {
  for (;;) {
    const int moved = mwp::mwpSpliceKey(handle, pipe.input(), splice_piece_bytes);
    if (moved == 0) return splice_end::done;
    if (moved < 0) return splice_end::read_on;
    switch (pipe.pass_on(client_socket, moved)) {
      case pass_result::sent:
        break;
      case pass_result::browser_gone:
        return splice_end::browser_gone;
      case pass_result::copied:
        return splice_end::read_on;
    }
    // A short last chunk says nothing of the others.
    if (mwp::mwpDataChunkLength(handle) < splice_least_chunk_bytes &&
        handle->dataDelivered < handle->dataLength) {
      return splice_end::read_on;
    }
  }
}

}  // namespace

int64_t stream_key(mwp::NodeHandle* handle, int client_socket, std::string_view head) {
  // A thread or a pipe costs more than it saves on a page of a few
  // kilobytes.
  if (handle->dataLength < pipe_threshold_bytes) {
    return stream_key_serially(handle, client_socket, head);
  }
  // A chunk read with the metadata may already tell that splicing will not
  // pay; otherwise the first piece tells.
  const int known_chunk = mwp::mwpDataChunkLength(handle);
  splice_pipe pipe;
  if ((known_chunk > 0 && known_chunk < splice_least_chunk_bytes) || !pipe.open()) {
    return stream_key_through_reader(handle, client_socket, head);
  }
  if (send_piece(client_socket, head) < 0) return 0;
  splice_end end = splice_end::done;
  {
    const sigpipe_hold no_sigpipe;
    end = splice_body(handle, client_socket, pipe);
  }
  if (end != splice_end::read_on) return pipe.sent();
  // What the pipe held has gone out; the node library goes on from the byte
  // after it.
  return pipe.sent() + stream_key_through_reader(handle, client_socket, "");
}
