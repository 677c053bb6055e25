#pragma once

// What the net module's builder and its connect and accept paths need of the address
// classes (SocketAddress, BlockList) and of the process-wide family-selection defaults.

#include <quickjs.h>

#include <cstddef>
#include <cstdint>

namespace NodeCompat::Qjs {

// Puts isIP, isIPv4, isIPv6, the four family-selection default accessors, SocketAddress
// and BlockList onto a net module exports object under construction, in that order.
// Throws qjs::exception when an assignment fails.
void install_net_address_api(JSContext* ctx, JSValueConst exports);

// Whether `value` is a BlockList of this context and `address` (UTF-8, `length` bytes) an
// address of `family` (0 for either, 4 or 6); only then is `blocked` set to whether a rule
// matches it. Never raises a script exception.
bool block_list_check(JSContext* ctx, JSValueConst value, const char* address, size_t length, int family,
                      bool& blocked);

// Registers the SocketAddress and then the BlockList class with the context's runtime
// where this thread has not yet. Throws qjs::exception when the engine refuses.
void register_net_address_classes(JSContext* ctx);

// The defaults every connect starts from before its own options override them.
bool default_auto_select_family();
int32_t default_auto_select_family_attempt_timeout();

}  // namespace NodeCompat::Qjs
