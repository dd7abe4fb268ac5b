// Splitting a request's host[:port].
#include "request/host_port.h"

#include <utility>

#include "request/resolve.h"
#include "request/ssplit.h"

namespace {

constexpr int default_port = 80;

// The IPv6 form; false when host_port is not one (host and port untouched).
bool split_bracketed(const std::string& host_port, std::optional<std::string>* host,
                     int* port) {
  const size_t close = host_port.find(']');
  if (host_port.empty() || host_port[0] != '[' || close == std::string::npos) return false;
  std::string address = host_port.substr(0, close + 1);
  // A bracketed text that is no IPv6 address is not an error here; the caller goes on to split it
  // at ":".
  if (!ipv6_literal(address.c_str())) return false;
  // After the bracket, nothing or a lone ":" means port 80 and ":8080" means 8080; ":80a" or "x"
  // returns false with both outputs untouched.
  const std::string rest = host_port.substr(close + 1);
  if (rest.empty()) {
    *port = default_port;
  } else if (rest[0] == ':' &&
             rest.find_first_not_of("0123456789", 1) == std::string::npos) {
    *port = rest.size() == 1 ? default_port : decimal_value(rest.c_str() + 1);
  } else {
    return false;
  }
  *host = std::move(address);
  return true;
}

}  // namespace

void split_host_port(const std::string& host_port, std::optional<std::string>* host,
                     int* port) {
  host->reset();
  *port = 0;
  if (split_bracketed(host_port, host, port)) return;
  // The fields point into this copy, so it must outlive their use below. Three fields, as in
  // "a:1:2", match neither branch and leave no host and port 0.
  std::string work = host_port;
  char* parts[10];
  const int n = ssplit(work.data(), ":", parts, 10, true, true);
  if (n == 1) {
    *host = parts[0];
    *port = default_port;
  } else if (n == 2) {
    *host = parts[0];
    *port = decimal_value(parts[1]);
  }
}
