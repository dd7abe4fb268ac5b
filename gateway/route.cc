// (to be written)
#include "gateway/route.h"

int gateway_route(const char*, int, char*, const char*, int) { return 0; }
void unescape_in_place(char*) {}
