#pragma once

// Socket addresses of the event library and the socket options its users set.

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

union sockaddr_u {
  struct sockaddr sa;
  struct sockaddr_in sin;
  struct sockaddr_in6 sin6;
};

// Literal tests: the whole text must be one address of that family.
bool is_ipv4(const char* host);
bool is_ipv6(const char* host);
bool is_ipaddr(const char* host);

// Sets the address from a literal (port left as it is); -1 when `host` is no literal.
int sockaddr_set_ip(sockaddr_u* addr, const char* host);
// Port in host byte order; the address keeps its family.
void sockaddr_set_port(sockaddr_u* addr, int port);
int sockaddr_set_ipport(sockaddr_u* addr, const char* host, int port);

socklen_t sockaddr_len(const sockaddr_u* addr);
// The address as text ("" for another family), and the port in host byte order.
std::string sockaddr_ip(const sockaddr_u* addr);
int sockaddr_port(const sockaddr_u* addr);
// "1.2.3.4:80" or "[::1]:80".
std::string sockaddr_str(const sockaddr_u* addr);

// Orders two addresses: by family, then by the stored (network order) port, then by the
// address bytes; other families compare all bytes. 0 means equal.
int sockaddr_compare(const sockaddr_u* a, const sockaddr_u* b);

// TCP_NODELAY on or off; 0, or the negated errno.
int tcp_nodelay(int fd, bool on);
// Keep-alive on or off. On: the first probe after `delay_ms` (whole seconds, rounded up,
// at least 1), then one probe a second, ten probes before the connection is dropped.
// 0, or the negated errno.
int tcp_keepalive(int fd, bool on, int delay_ms);
