// Host name resolution.
#include "request/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

uint32_t resolve_host(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  const in_addr_t dotted = inet_addr(name);
  // 255.255.255.255 equals the failure value and goes to the resolver.
  if (dotted != INADDR_NONE) return dotted;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
    errno = EINVAL;
    return resolve_failed;
  }
  uint32_t address = resolve_failed;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(found);
  if (address == resolve_failed) errno = EPROTOTYPE;
  return address;
}
