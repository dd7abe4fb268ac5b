// Split-file retrieval: fetches the blocks of a split file on parallel
// threads, within process-wide limits, and writes them to the browser strictly
// in order, cut to a byte range.
//
// Threads: splitfile_fetch runs on the connection thread of its request and
// writes to the browser; block threads (kept for the next blocks, detached)
// fetch the blocks, each going on with its fetch's next block while the
// limits allow. The two counters below are shared by every fetch of the
// process.
#ifndef MURK_GATEWAY_SPLITFILE_H
#define MURK_GATEWAY_SPLITFILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nodelib/mwp.h"

// Size and block count of a split-file document.
struct split_layout {
  int64_t size = 0;
  int block_count = 0;
};

// The most blocks a manifest may list: the per-fetch tables stay a few
// megabytes, and 2^20 blocks of 256 KiB make a 256 GiB file.
constexpr int split_max_blocks = 1 << 20;

// Reads "SplitFile.Size" and "SplitFile.BlockCount" (hexadecimal) of a
// split-file document and checks that they describe a file that can be
// served without unbounded allocation: a size is given and not negative, the
// count is at most split_max_blocks, no more blocks than bytes, at least one
// block when there are bytes, and blocks that fit an int. None when they do
// not, or for a null document. Touches nothing else; any thread.
std::optional<split_layout> read_split_layout(const mwp::DocumentRecord* document);

// The limits of one fetch, from the settings its request took: at most
// working block fetches at once, at most threads blocks held, fetching or
// fetched and waiting to be sent (of every fetch of the process), and
// block_retries further fetches of a failed block.
struct split_limits {
  int working = 8;
  int threads = 32;
  int block_retries = 0;
  // The node deadlines of each block fetch; none: the library's.
  std::optional<mwp::MwpDeadlines> node_deadlines = std::nullopt;
};

// Streams bytes range_start..range_end (inclusive; range_end -1: to the end)
// of the split file open on handle to client_socket; only handle->document is
// used. An end past the last byte is cut to it; a start past the end sends
// nothing. Returns the sum of the full lengths of the blocks sent. Stops at
// the first failed block (a fetch that fails or comes back short, after
// limits.block_retries further fetches; a missing block key, blocks that disagree
// with the manifest), a failed write or the browser leaving (its socket's
// end of stream, error or hang-up, looked at while the fetch waits); then
// and at the end every block thread of the fetch releases its block and
// ends on its own, without being waited for (a node fetch still running is
// cut off at once). sent_out, when given, receives the body bytes written.
// With a key, the fetch shows on split_downloads_now() under that name while
// it runs.
int64_t splitfile_fetch(mwp::NodeHandle* handle, const split_limits& limits, int client_socket,
                        int64_t range_start, int64_t range_end,
                        int64_t* sent_out = nullptr, const char* key = nullptr);

// One split-file download in progress, as the status page shows it.
struct split_download {
  std::string key;
  int blocks_done = 0;   // blocks of the range sent (or passed over)
  int blocks_total = 0;  // blocks of the range, once the block size is known
  int64_t bytes_sent = 0;
};
// The downloads that run now, oldest first. Any thread.
std::vector<split_download> split_downloads_now();

// Block fetches in progress over every fetch (each holds one node
// connection), and blocks held: fetching, or fetched and not yet sent, each
// in memory. Both are 0 when no split file is being served.
int split_working_now();
int split_waiting_now();

#endif  // MURK_GATEWAY_SPLITFILE_H
