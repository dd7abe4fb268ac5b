// Large-key streaming: a small key is read and sent in turns on the calling
// thread; a large one is read ahead by a reader thread into a ring of slots
// that the calling thread sends from. The key is opened and closed by the
// handler.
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

namespace {

// A key's body goes out in pieces of up to this many bytes, read from the
// node and sent in turns: 64 KiB takes a 100 KiB key in two sends where 4 KiB
// pieces took 27 (bench/run's gateway rows). The bytes on the wire are the
// same; the piece lives on the heap, off the connection thread's small stack.
constexpr int body_piece_bytes = 65536;
// Keys of at least this many data bytes stream through a reader thread that
// fills pipe_slots pieces of up to pipe_piece_bytes ahead of the sends; a
// piece goes as soon as the node pauses. Larger pieces cost fewer sends and
// hand-overs: bench/gateway_stream, 16 KiB DataChunks, murkgate CPU per MB
// and rate, medians of interleaved runs against 64 KiB pieces: 128 KiB 0.83x
// and 1.35x, 256 KiB 0.70x and 1.66x, 512 KiB 0.65x and 1.78x (at twice
// the memory a key holds).
constexpr int pipe_threshold_bytes = 1 << 20;
constexpr int pipe_piece_bytes = 256 * 1024;
constexpr size_t pipe_slots = 4;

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
    const int got =
        mwp::mwpReadKeyReady(pipe.handle, pipe.slots[slot].data(), pipe_piece_bytes);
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

}  // namespace

int64_t stream_key(mwp::NodeHandle* handle, int client_socket, std::string_view head) {
  // A thread costs more than it saves on a page of a few kilobytes.
  if (handle->dataLength < pipe_threshold_bytes) {
    return stream_key_serially(handle, client_socket, head);
  }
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
