/*
 * Parses, prints and orders IPv4 and IPv6 addresses held in one union, where the family field
 * decides which member is read, and sets TCP options on sockets. Ports are stored in network byte
 * order and converted where callers pass or get a number. Only numeric addresses are understood;
 * no name is looked up.
 */
#include "evlib/sockaddr_u.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>

bool is_ipv4(const char* host) {
  in_addr a;
  return host && inet_pton(AF_INET, host, &a) == 1;
}

bool is_ipv6(const char* host) {
  in6_addr a;
  return host && inet_pton(AF_INET6, host, &a) == 1;
}

bool is_ipaddr(const char* host) { return is_ipv4(host) || is_ipv6(host); }

int sockaddr_set_ip(sockaddr_u* addr, const char* host) {
  if (!host) return -1;
  // The old port is carried over as stored, without conversion, even when the family changes; an
  // address of neither family starts at port 0.
  in_port_t port = addr->sa.sa_family == AF_INET6 ? addr->sin6.sin6_port
                   : addr->sa.sa_family == AF_INET ? addr->sin.sin_port
                                                   : 0;
  // Built aside so that a host that does not parse leaves `*addr` untouched.
  sockaddr_u out{};
  if (inet_pton(AF_INET, host, &out.sin.sin_addr) == 1) {
    out.sin.sin_family = AF_INET;
    out.sin.sin_port = port;
  } else if (inet_pton(AF_INET6, host, &out.sin6.sin6_addr) == 1) {
    out.sin6.sin6_family = AF_INET6;
    out.sin6.sin6_port = port;
  } else {
    return -1;
  }
  *addr = out;
  return 0;
}

// The family must be set first, since it picks the field. Only the low 16 bits are kept: 65616
// becomes port 80.
void sockaddr_set_port(sockaddr_u* addr, int port) {
  if (addr->sa.sa_family == AF_INET6) {
    addr->sin6.sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    addr->sin.sin_port = htons(static_cast<uint16_t>(port));
  }
}

int sockaddr_set_ipport(sockaddr_u* addr, const char* host, int port) {
  if (sockaddr_set_ip(addr, host) != 0) return -1;
  sockaddr_set_port(addr, port);
  return 0;
}

socklen_t sockaddr_len(const sockaddr_u* addr) {
  return addr->sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::string sockaddr_ip(const sockaddr_u* addr) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (addr->sa.sa_family == AF_INET) {
    inet_ntop(AF_INET, &addr->sin.sin_addr, buf, sizeof buf);
  } else if (addr->sa.sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &addr->sin6.sin6_addr, buf, sizeof buf);
  }
  return buf;
}

int sockaddr_port(const sockaddr_u* addr) {
  return ntohs(addr->sa.sa_family == AF_INET6 ? addr->sin6.sin6_port : addr->sin.sin_port);
}

std::string sockaddr_str(const sockaddr_u* addr) {
  std::string ip = sockaddr_ip(addr);
  std::string port = std::to_string(sockaddr_port(addr));
  return addr->sa.sa_family == AF_INET6 ? "[" + ip + "]:" + port : ip + ":" + port;
}

namespace {

int compare_bytes(const void* a, const void* b, size_t n) {
  int r = memcmp(a, b, n);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

}  // namespace

// Orders by family, then port, then address. Ports are compared as stored, so on a little-endian
// machine 256 sorts before 1; the order suits lookup, not display. IPv6 flow info and scope take
// no part.
int sockaddr_compare(const sockaddr_u* a, const sockaddr_u* b) {
  if (a->sa.sa_family != b->sa.sa_family) return a->sa.sa_family - b->sa.sa_family;
  if (a->sa.sa_family == AF_INET) {
    if (a->sin.sin_port != b->sin.sin_port) return a->sin.sin_port - b->sin.sin_port;
    return compare_bytes(&a->sin.sin_addr, &b->sin.sin_addr, 4);
  }
  if (a->sa.sa_family == AF_INET6) {
    if (a->sin6.sin6_port != b->sin6.sin6_port) return a->sin6.sin6_port - b->sin6.sin6_port;
    return compare_bytes(&a->sin6.sin6_addr, &b->sin6.sin6_addr, 16);
  }
  return compare_bytes(a, b, sizeof(sockaddr_u));
}

namespace {

int set_int_option(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : -errno;
}

}  // namespace

int tcp_nodelay(int fd, bool on) { return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

int tcp_keepalive(int fd, bool on, int delay_ms) {
  if (int r = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0); r != 0 || !on) return r;
  // The option takes whole seconds, so the delay is rounded up: 1500 ms gives 2499 / 1000 = 2 s.
  int idle_s = delay_ms <= 0 ? 1 : (delay_ms + 999) / 1000;
  if (int r = set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle_s); r != 0) return r;
  // Ten unanswered probes, one second apart, end the connection: with 2 s idle, about 12 s after
  // the last traffic.
  if (int r = set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, 1); r != 0) return r;
  return set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, 10);
}
