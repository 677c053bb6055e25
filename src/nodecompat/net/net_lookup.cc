/*
 * Resolves a host and port to socket addresses with getaddrinfo, or hands the whole request to an
 * installed replacement function.
 */
#include "nodecompat/net/net_lookup.h"

#include <cstring>
#include <mutex>
#include <string>

namespace NodeCompat {

namespace {

std::mutex g_lookup_mutex;
NetLookupFn g_lookup;

NetLookupResult system_lookup(const char* host, int port, const addrinfo& hints) {
  NetLookupResult result;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  result.status = ::getaddrinfo(host, service.c_str(), &hints, &list);
  // A failed call leaves no list to free.
  if (result.status != 0) return result;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    // The size check keeps the copy below within sockaddr_u.
    if (!ai->ai_addr || ai->ai_addrlen > sizeof(sockaddr_u)) continue;
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_u addr{};
    std::memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
    result.addresses.push_back(addr);
  }
  ::freeaddrinfo(list);
  return result;
}

}  // namespace

NetLookupResult net_lookup(const char* host, int port, const addrinfo& hints) {
  NetLookupFn fn;
  {
    // The function is copied out so that a slow lookup runs without the lock and survives a
    // concurrent replacement.
    std::lock_guard lock(g_lookup_mutex);
    fn = g_lookup;
  }
  return fn ? fn(host, port, hints) : system_lookup(host, port, hints);
}

void set_net_lookup_for_testing(NetLookupFn fn) {
  std::lock_guard lock(g_lookup_mutex);
  g_lookup = std::move(fn);
}

}  // namespace NodeCompat
