// (to be written)
#include "gateway/blocking.h"

void set_web_blocking(int) {}
int web_blocking_enabled() { return 1; }
void set_block_password(std::optional<std::string>) {}
int send_blocked_alert(int) { return 1; }
void change_blocking(int, int, const char*) {}
void send_wrong_password(int) {}
