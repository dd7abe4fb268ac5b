// (to be written)
#include "nodelib/internal.h"
