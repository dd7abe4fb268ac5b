// The node library's levelled log, written through base's line writer.
#include "nodelib/log.h"

#include <cstdarg>

namespace mwp {

void mwpSetVerbosity(int verbosity) { base::set_log_verbosity(verbosity); }

int mwpVerbosity() { return base::log_verbosity(); }

int mwpLog(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  base::vlog_at(level, format, args);
  va_end(args);
  return 0;
}

}  // namespace mwp
