// Host name resolution.
#include "request/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace {

net_address ipv4_address(in_addr_t network_order) {
  net_address address;
  std::memcpy(address.bytes, &network_order, sizeof network_order);
  return address;
}

}  // namespace

bool ipv6_literal(const char* name, net_address* address) {
  if (name == nullptr) return false;
  std::string_view text(name);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  const std::string bare(text);
  net_address parsed;
  parsed.ipv6 = true;
  if (inet_pton(AF_INET6, bare.c_str(), parsed.bytes) != 1) return false;
  if (address != nullptr) *address = parsed;
  return true;
}

int resolve_addresses(const char* name, std::vector<net_address>* addresses) {
  addresses->clear();
  if (name == nullptr || name[0] == '\0') {
    errno = EINVAL;
    return -1;
  }
  const in_addr_t dotted = inet_addr(name);
  // 255.255.255.255 equals inet_addr's failure value and goes to the resolver.
  if (dotted != INADDR_NONE) {
    addresses->push_back(ipv4_address(dotted));
    return 0;
  }
  net_address literal;
  if (ipv6_literal(name, &literal)) {
    addresses->push_back(literal);
    return 0;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
    errno = EINVAL;
    return -1;
  }
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    net_address address;
    if (entry->ai_family == AF_INET) {
      address = ipv4_address(
          reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
    } else if (entry->ai_family == AF_INET6) {
      address.ipv6 = true;
      std::memcpy(address.bytes,
                  reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr.s6_addr,
                  sizeof address.bytes);
    } else {
      continue;
    }
    // A hosts file may list an address twice; trying it twice wastes a turn.
    if (std::find(addresses->begin(), addresses->end(), address) == addresses->end()) {
      addresses->push_back(address);
    }
  }
  freeaddrinfo(found);
  if (addresses->empty()) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

uint32_t resolve_host(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  std::vector<net_address> addresses;
  if (resolve_addresses(name, &addresses) != 0) return resolve_failed;
  for (const net_address& address : addresses) {
    if (address.ipv6) continue;
    uint32_t network_order;
    std::memcpy(&network_order, address.bytes, sizeof network_order);
    // 255.255.255.255 cannot be told from the failure value: it fails.
    if (network_order == resolve_failed) errno = EINVAL;
    return network_order;
  }
  errno = EPROTOTYPE;
  return resolve_failed;
}
