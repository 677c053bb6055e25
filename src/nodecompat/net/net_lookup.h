#pragma once

// Name resolution for connects and listens: the system resolver, or a stand-in that tests
// install to feed candidate lists whatever the hosts file holds.

#include <netdb.h>

#include <functional>
#include <string>
#include <vector>

#include "evlib/sockaddr_u.h"

namespace NodeCompat {

struct NetLookupResult {
  int status = 0;                    // 0, or a getaddrinfo error (EAI_*)
  std::vector<sockaddr_u> addresses;  // in resolver order, port set
};

// `host` null asks for the wildcard addresses (with AI_PASSIVE in the hints).
using NetLookupFn = std::function<NetLookupResult(const char* host, int port, const addrinfo& hints)>;

NetLookupResult net_lookup(const char* host, int port, const addrinfo& hints);
// An empty function restores the system resolver.
void set_net_lookup_for_testing(NetLookupFn fn);

}  // namespace NodeCompat
