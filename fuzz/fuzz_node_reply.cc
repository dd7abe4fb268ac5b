// Plays a node that sends arbitrary bytes: the reply reader and the data
// stream reader must return a code and never hand out bytes that did not come.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nodelib/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mwp::mwpSetVerbosity(-1);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  // Small inputs fit the socket buffer, so one write and a close suffice.
  if (size > 100000) size = 100000;
  if (size > 0 && write(pair[1], data, size) != static_cast<ssize_t>(size)) {
    close(pair[0]);
    close(pair[1]);
    return 0;
  }
  close(pair[1]);
  const mwp::MwpHandle owner = mwp::mwpCreateHandle();
  mwp::NodeHandle& handle = *owner;
  handle.lib->socket.reset(pair[0]);
  std::vector<char> out(size + 1);
  int code = mwp::_mwpRecvResponse(&handle);
  if (code == mwp::mwpReplyDataFound) {
    const int got = mwp::_mwpReadRaw(&handle, out.data(), static_cast<int>(size));
    if (got < 0 || static_cast<size_t>(got) > size) __builtin_trap();
  }
  return 0;  // the handle closes its end
}
