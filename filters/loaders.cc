// (to be written)
#include "filters/loaders.h"

void build_status_head(int, char**) {}
