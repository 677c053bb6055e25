#pragma once

// The script class SocketAddress: an immutable IP address with port and IPv6 flow label,
// and the parser of its "host:port" texts.

#include <quickjs.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/value.h"
#include "nodecompat/net/ip_address.h"

namespace NodeCompat::Qjs {

struct SocketAddressData {
  IpAddress address;
  uint16_t port = 0;
  uint32_t flowlabel = 0;  // always 0 for IPv4
};

// "1.2.3.4", "1.2.3.4:8080", "[::1]", "[::1]:443", and IPv4 hosts in the numeric
// notation ("127.1"). Port 80 reads as 0.
std::optional<SocketAddressData> parse_socket_address_text(std::string_view text);

// Registers the SocketAddress class with the context's runtime when needed.
void ensure_socket_address_class(JSContext* ctx);
// The context's SocketAddress constructor, made on first use.
qjs::Value socket_address_constructor(JSContext* ctx);
// A new SocketAddress owning `data`, with `proto` as prototype when it is an object; the
// exception marker when the engine fails.
JSValue new_socket_address_object(JSContext* ctx, SocketAddressData data, JSValueConst proto);
// The state of a SocketAddress object; null for any other value.
const SocketAddressData* socket_address_of(JSValueConst value);

}  // namespace NodeCompat::Qjs
