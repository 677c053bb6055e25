#pragma once

// The blocking resolver behind the dns module: forward lookups through the system's
// getaddrinfo, reverse lookups through getnameinfo, and resolver failures as Node codes.
// Every function blocks, never throws for a lookup failure and may run on many threads
// at once.

#include <netdb.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "nodecompat/net/dns_result.h"

namespace NodeCompat {

// Hint bits of lookup(): address-config and IPv4-mapped; 16 (all) is accepted and has no
// effect.
inline constexpr int kDnsHintAddrConfig = 32;
inline constexpr int kDnsHintAll = 16;
inline constexpr int kDnsHintV4Mapped = 8;

// host: family 0, 4 or 6; order family 4 or 6 puts that family first, anything else keeps
// the resolver's order.
DnsResult resolve_lookup(std::string_view host, int family, int order_family, int hints);
DnsResult resolve_reverse(std::string_view address);
// Sockets need no start on this system: always true. Kept so that a failed start has one
// place to surface, as "EAI_FAIL" from every lookup.
bool ensure_winsock(std::string* failure = nullptr);
// The result of a failed getaddrinfo or getnameinfo (an EAI_* number).
DnsResult dns_result_from_error(int error);

// The system calls the resolver makes, replaceable so that tests can feed answers and
// failures that the machine's resolver would not give.
struct DnsSystemCalls {
  int (*getaddrinfo)(const char* node, const char* service, const addrinfo* hints, addrinfo** out) = ::getaddrinfo;
  void (*freeaddrinfo)(addrinfo* list) = ::freeaddrinfo;
  int (*getnameinfo)(const sockaddr* addr, socklen_t length, char* host, socklen_t host_length, char* service,
                     socklen_t service_length, int flags) = ::getnameinfo;
};
// Null restores the system's calls. The calls must outlive every lookup that may use them.
void set_dns_system_calls_for_testing(const DnsSystemCalls* calls);

}  // namespace NodeCompat
