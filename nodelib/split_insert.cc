// (to be written) Split-file insertion manager.
#include "nodelib/split_insert.h"

#include "nodelib/internal.h"

namespace mwp {
int _mwpInitSplit(int) { return 0; }
}  // namespace mwp
