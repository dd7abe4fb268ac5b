// Host name lookups for targets whose parsers resolve names: no fuzzer run
// may wait on a name server or send a query off the machine. "localhost"
// (any letter case) is 127.0.0.1; every other name does not resolve. The
// program's own definitions take the place of the C library's.
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstring>

extern "C" int getaddrinfo(const char* node, const char*, const addrinfo* hints,
                           addrinfo** result) {
  *result = nullptr;
  if (node == nullptr || strcasecmp(node, "localhost") != 0) return EAI_NONAME;
  if (hints != nullptr && hints->ai_family != AF_UNSPEC && hints->ai_family != AF_INET) {
    return EAI_NONAME;
  }
  thread_local sockaddr_in address;
  thread_local addrinfo entry;
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  entry = addrinfo{};
  entry.ai_family = AF_INET;
  entry.ai_socktype = SOCK_STREAM;
  entry.ai_addrlen = sizeof address;
  entry.ai_addr = reinterpret_cast<sockaddr*>(&address);
  *result = &entry;
  return 0;
}

extern "C" void freeaddrinfo(addrinfo*) {}
