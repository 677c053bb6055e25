/*
 * Resolves names to addresses and addresses to names with the system's blocking calls, so it
 * belongs on a thread that may wait. Both directions report failures as a result with a code,
 * which callers test before reading the lists. The system calls go through a table behind an
 * atomic pointer, the only changeable state that concurrent lookups share here.
 */
#include "nodecompat/net/dns_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_set>

namespace NodeCompat {

namespace {

const DnsSystemCalls kSystemCalls;
// A plain pointer, not a guarded copy: a lookup may still be running in the system
// resolver while the process exits, and must not find a destroyed lock then.
std::atomic<const DnsSystemCalls*> active_calls{&kSystemCalls};

// The acquire pairs with the release in the setter, so a lookup that sees a new table pointer also
// sees the table's contents.
const DnsSystemCalls& system_calls() { return *active_calls.load(std::memory_order_acquire); }

DnsResult failure(std::string code, std::string message) {
  DnsResult result;
  result.code = std::move(code);
  result.message = std::move(message);
  return result;
}

// Only these two hints are translated; other bits are dropped.
int address_flags(int hints) {
  int flags = 0;
  if (hints & kDnsHintAddrConfig) flags |= AI_ADDRCONFIG;
  if (hints & kDnsHintV4Mapped) flags |= AI_V4MAPPED;
  return flags;
}

// Appends the entry's address text unless this lookup has it already; entries of other
// families, without an address or that inet_ntop refuses are skipped.
void append_address(const addrinfo& entry, std::unordered_set<std::string>& seen, DnsResult& result) {
  if (!entry.ai_addr) return;
  const void* bytes = nullptr;
  int32_t family = 0;
  if (entry.ai_family == AF_INET) {
    bytes = &reinterpret_cast<const sockaddr_in*>(entry.ai_addr)->sin_addr;
    family = 4;
  } else if (entry.ai_family == AF_INET6) {
    bytes = &reinterpret_cast<const sockaddr_in6*>(entry.ai_addr)->sin6_addr;
    family = 6;
  } else {
    return;
  }
  // Longer than the longest IPv6 text, which needs 46 bytes with its terminator.
  char text[65] = {};
  if (!inet_ntop(entry.ai_family, bytes, text, sizeof(text))) return;
  // The first occurrence wins, which keeps the system's order.
  if (!seen.insert(text).second) return;
  result.addresses.push_back({text, family});
}

}  // namespace

// Sockets need no process-wide start on this system.
bool ensure_winsock(std::string* /*failure_text*/) { return true; }

// Translates the system's error numbers to the codes scripts see; a number not listed becomes
// EAI_FAIL, with the system's own text as message.
DnsResult dns_result_from_error(int error) {
  const char* code = "EAI_FAIL";
  switch (error) {
    case EAI_NONAME:
      code = "ENOTFOUND";
      break;
    case EAI_AGAIN:
      code = "EAI_AGAIN";
      break;
    case EAI_FAMILY:
    case EAI_ADDRFAMILY:
      code = "EAI_FAMILY";
      break;
    default:
      break;
  }
  const char* text = gai_strerror(error);
  return failure(code, text ? text : "");
}

DnsResult resolve_lookup(std::string_view host, int family, int order_family, int hints) {
  std::string start_failure;
  if (!ensure_winsock(&start_failure)) return failure("EAI_FAIL", start_failure);
  // Checked first, because the choice below would treat an unknown family such as 5 as "either".
  if (family != 0 && family != 4 && family != 6) return failure("EAI_FAMILY", "family must be 0, 4, or 6");

  addrinfo request{};
  request.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  // With no socket type set, getaddrinfo may list the same address once per type.
  request.ai_socktype = SOCK_STREAM;
  request.ai_flags = address_flags(hints);
  const std::string node(host);
  // Fetched once, so that the list is freed by the same table that made it, even if the table is
  // swapped during the lookup.
  const DnsSystemCalls& calls = system_calls();
  addrinfo* list = nullptr;
  if (int error = calls.getaddrinfo(node.c_str(), nullptr, &request, &list); error != 0) {
    return dns_result_from_error(error);
  }
  DnsResult result;
  std::unordered_set<std::string> seen;
  for (const addrinfo* entry = list; entry; entry = entry->ai_next) append_address(*entry, seen, result);
  // The addresses have been copied as text by now; the entries are gone after this.
  calls.freeaddrinfo(list);

  // The call can succeed and still leave nothing usable, for instance only entries of other
  // families.
  if (result.addresses.empty()) return failure("ENOTFOUND", "No addresses found for " + node);
  if (order_family == 4 || order_family == 6) {
    // Moves the preferred family to the front and keeps the order within each group: with 4, the
    // families 6a 4b 6c 4d become 4b 4d 6a 6c.
    std::stable_partition(result.addresses.begin(), result.addresses.end(),
                          [&](const DnsAddress& a) { return a.family == order_family; });
  }
  return result;
}

DnsResult resolve_reverse(std::string_view address) {
  std::string start_failure;
  if (!ensure_winsock(&start_failure)) return failure("EAI_FAIL", start_failure);

  const std::string text(address);
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const sockaddr* target = nullptr;
  socklen_t length = 0;
  // inet_pton reads numeric text only and returns 1 on success, so a host name falls through both
  // attempts to EINVAL without a lookup.
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    target = reinterpret_cast<const sockaddr*>(&v4);
    length = sizeof(v4);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    target = reinterpret_cast<const sockaddr*>(&v6);
    length = sizeof(v6);
  } else {
    return failure("EINVAL", "Invalid IP address: " + text);
  }
  // NI_NAMEREQD: an address without a name fails instead of coming back as its own text.
  char host[NI_MAXHOST] = {};
  if (int error = system_calls().getnameinfo(target, length, host, sizeof(host), nullptr, 0, NI_NAMEREQD);
      error != 0) {
    return dns_result_from_error(error);
  }
  DnsResult result;
  result.hostnames.emplace_back(host);
  return result;
}

// Null brings the default table back. Only the pointer is kept, so the table passed in must
// outlive every lookup that may use it.
void set_dns_system_calls_for_testing(const DnsSystemCalls* calls) {
  active_calls.store(calls ? calls : &kSystemCalls, std::memory_order_release);
}

}  // namespace NodeCompat
