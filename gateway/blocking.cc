// (to be written)
#include "gateway/blocking.h"
