// (to be written)
#include "gateway/route.h"
