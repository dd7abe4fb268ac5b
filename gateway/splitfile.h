// Split-file retrieval: fetches the blocks of a split file on parallel
// threads, within process-wide limits, and writes them to the browser strictly
// in order, cut to a byte range.
#ifndef MURK_GATEWAY_SPLITFILE_H
#define MURK_GATEWAY_SPLITFILE_H

#include <cstdint>
#include <optional>

#include "nodelib/mwp.h"

// Size and block count of a split-file document.
struct split_layout {
  int64_t size = 0;
  int block_count = 0;
};

// Reads "SplitFile.Size" and "SplitFile.BlockCount" of a split-file document
// and checks that they describe a file that can be served without unbounded
// allocation (sizes not negative, a count that fits the size, tables that can
// be had). None when they do not.
std::optional<split_layout> read_split_layout(const mwp::DocumentRecord* document);

// Streams bytes range_start..range_end (inclusive; range_end -1: to the end)
// of the split file open on handle to client_socket. Returns the sum of the
// full lengths of the blocks sent. Stops at the first failed block or failed
// write; every block thread it started has released its block by the time the
// last of them ends.
int64_t splitfile_fetch(mwp::NodeHandle* handle, int working_limit,
                        int thread_limit, int client_socket,
                        int64_t range_start, int64_t range_end);

#endif  // MURK_GATEWAY_SPLITFILE_H
