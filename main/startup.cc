// (to be written)
#include "main/startup.h"
