// Defaults of the gateway's process-wide settings.
#include "gateway/settings.h"

int split_working_threads = 8;
int split_total_threads = 32;
std::vector<std::string> gateway_header_lines;
