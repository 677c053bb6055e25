/*
 * Resolves a host and port, opens a listening TCP socket on the first address found, and turns a
 * failure into the code, errno and text that scripts see. Each step runs only if the one before it
 * succeeded, and the first failure ends the attempt with its number and step name. That result is
 * then the input for the error translation, which needs the step as well as the number.
 */
#include "nodecompat/http_mgr/http_listen_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace NodeCompat {

namespace {

// The resolver's failures keep the numbers Node reports for them.
constexpr int kResolverNotFound = 3008;  // ENOTFOUND
constexpr int kResolverAgain = 3001;     // EAI_AGAIN

// Callers pass errno by value, so the close here cannot overwrite the error being reported.
ListenSocketResult fail(int fd, int error, const char* step) {
  if (fd >= 0) ::close(fd);
  return ListenSocketResult{-1, error, step};
}

}  // namespace

ListenSocketResult bind_listen_socket(const std::string& host, int port, int backlog, bool ipv6Only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || !found) {
    if (found) ::freeaddrinfo(found);
    // Resolver codes other than EAI_AGAIN and EAI_SYSTEM end up as ENOTFOUND.
    int error = kResolverNotFound;
    if (rc == EAI_AGAIN) error = kResolverAgain;
    if (rc == EAI_SYSTEM) error = errno;
    return fail(-1, error, "getaddrinfo");
  }
  // Copied out because freeing the resolver's list also frees the address that bind needs later.
  sockaddr_storage addr{};
  const socklen_t addrlen = found->ai_addrlen;
  std::memcpy(&addr, found->ai_addr, addrlen);
  const int family = found->ai_family;
  ::freeaddrinfo(found);

  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(-1, errno, "socket");
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail(fd, errno, "setsockopt");
  if (family == AF_INET6) {
    // Set even when false, since the system's default would otherwise decide whether IPv4 peers
    // are accepted too.
    const int v6only = ipv6Only ? 1 : 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      return fail(fd, errno, "setsockopt");
    }
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), addrlen) != 0) return fail(fd, errno, "bind");
  if (::listen(fd, backlog == 0 ? SOMAXCONN : backlog) != 0) return fail(fd, errno, "listen");
  return ListenSocketResult{fd, 0, ""};
}

ListenErrorCode listen_error_code(const ListenSocketResult& failure) {
  ListenErrorCode out;
  if (failure.step == "getaddrinfo" && (failure.error == kResolverNotFound || failure.error == kResolverAgain)) {
    const bool again = failure.error == kResolverAgain;
    out.code = again ? "EAI_AGAIN" : "ENOTFOUND";
    out.errnoValue = -failure.error;
    out.detail = ::gai_strerror(again ? EAI_AGAIN : EAI_NONAME);
    return out;
  }
  // Every errno keeps its own name, so a failure is never reported under another one's.
  const char* name = ::strerrorname_np(failure.error);
  out.code = name ? name : "UNKNOWN";
  out.errnoValue = -failure.error;
  out.detail = std::strerror(failure.error);
  return out;
}

}  // namespace NodeCompat
