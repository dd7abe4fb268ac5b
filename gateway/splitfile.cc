// (to be written)
#include "gateway/splitfile.h"
