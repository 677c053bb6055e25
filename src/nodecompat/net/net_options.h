#pragma once

// The argument parsers of connect, listen and the two constructors, which validate the way
// Node.js does before anything native is made, and the start of one socket connect.

#include <quickjs.h>

#include <string>

#include "nodecompat/net/net_bindings.h"

namespace NodeCompat::Qjs {

struct ParsedConnect {
  NetConnectOptions connect;
  NetSocketOptions socketOptions;
  qjs::Value connectListener;
  qjs::Value blockList;
  qjs::Value signal;
  int32_t timeout = 0;
};

struct ParsedListen {
  NetListenOptions listen;
  qjs::Value callback;
  qjs::Value signal;
};

// Both throw the Node error of the first bad argument (qjs::exception, error pending).
bool parse_connect_args(const NetCtx& context, const NetArgs& args, ParsedConnect& out);
bool parse_listen_args(const NetCtx& context, const NetArgs& args, ParsedListen& out);
// Lenient: a property that cannot be read, or is null or undefined, keeps its default.
NetSocketOptions parse_socket_options(JSContext* ctx, JSValueConst options);
NetSocketOptions parse_server_options(JSContext* ctx, JSValueConst options);
void validate_block_list_option(JSContext* ctx, JSValueConst value);
void check_no_null_bytes(JSContext* ctx, const std::string& text, const std::string& name);

// False when the socket has no binding; throws when NetMgr refuses the connect.
bool start_socket_connect(const NetCtx& context, int32_t id, const ParsedConnect& options);
qjs::Value make_signal_abort_error(const NetCtx& context, const qjs::Value& signal);

}  // namespace NodeCompat::Qjs
