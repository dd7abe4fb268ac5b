// (to be written)
#include "gateway/serve.h"
