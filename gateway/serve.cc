// (to be written)
#include "gateway/serve.h"

void set_gateway_page(const char*) {}
int gateway_serve(const char*, char*, const char*, int) { return -1; }
void send_not_found(int, const char*) {}
