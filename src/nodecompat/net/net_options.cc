/*
 * Turns the arguments of a script's connect and listen calls into native option structs, then
 * carries out the connect. The strict readers throw a Node-style error at the first bad value,
 * while the lenient ones behind the socket and server options skip it and keep the default. A
 * parsed connect goes to start_socket_connect, which brings a used socket back to fresh stream
 * states, clears what the last connection left on the binding, calls NetMgr::Connect and turns its
 * result code into an exception, a stored error or a deferred start.
 */
#include "nodecompat/net/net_options.h"

#include <cmath>
#include <cstring>

#include "nodecompat/core/builtin_script.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/net/net_address_api.h"
#include "nodecompat/net/net_mgr.h"
#include "nodecompat/net/throw_node_error.h"

namespace NodeCompat::Qjs {

namespace {

constexpr int32_t kMaxInt32 = 2147483647;

// A plain property read; a throwing getter's exception propagates.
qjs::Value get_option_value(JSContext* ctx, JSValueConst options, const char* name) {
  return qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, options, name));
}

// Copies by length, so a null character inside the string survives and check_no_null_bytes can see
// it.
std::string text_of(JSContext* ctx, JSValueConst value) {
  size_t length = 0;
  const char* text = JS_ToCStringLen(ctx, &length, value);
  if (!text) throw qjs::exception(ctx);
  std::string out(text, length);
  JS_FreeCString(ctx, text);
  return out;
}

[[noreturn]] void throw_missing_args(JSContext* ctx) {
  throw_node_error(ctx, "TypeError", "ERR_MISSING_ARGS",
                   "The \"options\" or \"port\" or \"path\" argument must be specified");
}

[[noreturn]] void throw_not_supported(JSContext* ctx, const char* feature) {
  throw_node_error(ctx, make_not_supported_error(feature));
}

// Numbers and numeric strings both pass, converted by the script language's own rules: "8080" and
// 8080 give 8080. 65535 is accepted; 65536, -1, 80.5 and "abc" (NaN) get the RangeError, and null
// or an object gets the type error.
int32_t validate_port(JSContext* ctx, JSValueConst value, const std::string& name) {
  if (!JS_IsNumber(value) && !JS_IsString(value)) {
    throw_node_error(ctx, make_invalid_arg_type_error("The \"" + name + "\" property must be one of type number or string"));
  }
  double port = 0;
  if (JS_ToFloat64(ctx, &port, value)) throw qjs::exception(ctx);
  if (!std::isfinite(port) || port != std::trunc(port) || port < 0 || port > 65535) {
    throw_node_error(ctx, "RangeError", "ERR_SOCKET_BAD_PORT", name + " should be >= 0 and < 65536");
  }
  return static_cast<int32_t>(port);
}

// The value and whether it was present (neither null nor undefined).
std::optional<bool> read_optional_boolean(JSContext* ctx, JSValueConst options, const char* name) {
  qjs::Value value = get_option_value(ctx, options, name);
  if (value.isNullish()) return std::nullopt;
  if (!JS_IsBool(value.get())) {
    throw_node_error(ctx, make_invalid_arg_type_error(std::string("The \"options.") + name +
                                                      "\" property must be of type boolean"));
  }
  return JS_ToBool(ctx, value.get()) != 0;
}

std::optional<double> read_optional_number(JSContext* ctx, JSValueConst options, const char* name) {
  qjs::Value value = get_option_value(ctx, options, name);
  if (value.isNullish()) return std::nullopt;
  if (!JS_IsNumber(value.get())) {
    throw_node_error(ctx, make_invalid_arg_type_error(std::string("The \"options.") + name +
                                                      "\" property must be of type number"));
  }
  double number = 0;
  JS_ToFloat64(ctx, &number, value.get());
  if (!std::isfinite(number)) {
    throw_node_error(ctx, make_out_of_range_error(std::string("The value of \"options.") + name + "\" is out of range"));
  }
  return number;
}

std::optional<std::string> read_optional_string(JSContext* ctx, JSValueConst options, const char* name,
                                                bool null_allowed) {
  qjs::Value value = get_option_value(ctx, options, name);
  if (value.isUndefined() || (null_allowed && JS_IsNull(value.get()))) return std::nullopt;
  if (!value.isString()) {
    throw_node_error(ctx, make_invalid_arg_type_error(std::string("The \"options.") + name +
                                                      "\" property must be of type string"));
  }
  std::string text = text_of(ctx, value.get());
  check_no_null_bytes(ctx, text, std::string("options.") + name);
  return text;
}

// Judges the signal by shape, not class: a boolean `aborted` and the two listener methods are
// enough. Connect allows null for no signal; listen does not and throws for it.
void validate_abort_signal(JSContext* ctx, JSValueConst value, const std::string& name, bool null_allowed) {
  if (JS_IsUndefined(value) || (null_allowed && JS_IsNull(value))) return;
  bool ok = false;
  if (JS_IsObject(value)) {
    qjs::Value aborted = get_option_value(ctx, value, "aborted");
    qjs::Value add = get_option_value(ctx, value, "addEventListener");
    qjs::Value remove = get_option_value(ctx, value, "removeEventListener");
    ok = JS_IsBool(aborted.get()) && add.isFunction() && remove.isFunction();
  }
  if (!ok) {
    throw_node_error(ctx, make_invalid_arg_type_error("The \"" + name + "\" argument must be an instance of AbortSignal"));
  }
}

// The path, fd and handle options, none of which this backend can serve.
void refuse_ipc_options(JSContext* ctx, JSValueConst options, const char* const* names, size_t count,
                        const char* feature) {
  qjs::Value path = get_option_value(ctx, options, "path");
  if (path.isString()) check_no_null_bytes(ctx, text_of(ctx, path.get()), "options.path");
  qjs::Value value = path;
  // Stops at the first option that is not undefined. Null counts as given, so { port: 80, fd: null
  // } is refused.
  for (size_t i = 0; i < count && value.isUndefined(); ++i) value = get_option_value(ctx, options, names[i]);
  if (!value.isUndefined()) throw_not_supported(ctx, feature);
}

// The readers behind parse_socket_options: a failed read leaves the default in place.
qjs::Value lenient_read(JSContext* ctx, JSValueConst options, const char* name) {
  JSValue value = JS_GetPropertyStr(ctx, options, name);
  if (JS_IsException(value)) {
    // JS_GetException takes the pending exception out of the context and passes ownership, so it
    // must be freed; left pending, it could surface in a later unrelated call.
    JS_FreeValue(ctx, JS_GetException(ctx));
    return {};
  }
  return qjs::Value(ctx, value);
}

void lenient_bool(JSContext* ctx, JSValueConst options, const char* name, uint8_t& field) {
  qjs::Value value = lenient_read(ctx, options, name);
  if (value.isNullish()) return;
  const int truthy = JS_ToBool(ctx, value.get());
  if (truthy >= 0) field = truthy ? 1 : 0;
}

std::optional<int32_t> lenient_int(JSContext* ctx, JSValueConst options, const char* name) {
  qjs::Value value = lenient_read(ctx, options, name);
  if (value.isNullish()) return std::nullopt;
  int32_t out = 0;
  // Conversion follows ToInt32: 1.9 becomes 1 and 2147483648 wraps to -2147483648. A value that
  // cannot convert counts as absent.
  if (JS_ToInt32(ctx, &out, value.get())) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return std::nullopt;
  }
  return out;
}

NetSocketOptions parse_options(JSContext* ctx, JSValueConst options, bool server) {
  NetSocketOptions out;
  if (!JS_IsObject(options)) return out;
  lenient_bool(ctx, options, "allowHalfOpen", out.allowHalfOpen);
  if (server) lenient_bool(ctx, options, "pauseOnConnect", out.pauseOnConnect);
  lenient_bool(ctx, options, "noDelay", out.noDelay);
  lenient_bool(ctx, options, "keepAlive", out.keepAlive);
  // A negative delay becomes 0, while a mark of zero or less leaves the default; so does a mark of
  // 2147483648, which lenient_int wraps to a negative number.
  if (auto delay = lenient_int(ctx, options, "keepAliveInitialDelay")) out.keepAliveInitialDelay = std::max(*delay, 0);
  if (auto mark = lenient_int(ctx, options, "highWaterMark"); mark && *mark > 0) {
    out.highWaterMark = static_cast<uint64_t>(*mark);
  }
  return out;
}

void register_socket_handle(JSContext* ctx, int32_t id, uint64_t token) {
  register_handle_token(ctx, HandleKind::NetSocket, id, true, true, token);
}

// Puts a socket that was used before back into the stream states of a fresh one, so
// 'data', 'end' and writes work again after a reconnect.
// An empty queue of the kind the stream layer drains from the front (its takes are
// constant-time, and it has methods a plain array lacks).
qjs::Value new_stream_queue(JSContext* ctx) {
  const qjs::Value fifo = fifo_class(ctx);
  return qjs::Value::checked(ctx, JS_CallConstructor(ctx, fifo.get(), 0, nullptr));
}

// Works on the existing state objects instead of replacing them, so code that holds them sees the
// reset. Chunks still queued from the last connection are dropped with the old queues, and both
// lengths go to 0 to match.
void reset_stream_states(JSContext* ctx, const qjs::Value& socket) {
  qjs::Value readable = get_option_value(ctx, socket.get(), "_readableState");
  if (readable.isObject()) {
    readable.set("buffer", new_stream_queue(ctx));
    readable.set("length", 0);
    for (const char* flag : {"ended", "endQueued", "endEmitted", "endEventEmitted", "reading", "destroyed", "closed"}) {
      readable.set(flag, false);
    }
    readable.set("errored", JS_NULL);
    // `flowing` stays as the script left it: a socket it resumed (or paused) before the
    // first connection reads the same way on the next, where a reset to null would leave
    // the new connection's data unread and its end never emitted.
  }
  qjs::Value writable = get_option_value(ctx, socket.get(), "_writableState");
  if (writable.isObject()) {
    writable.set("queue", new_stream_queue(ctx));
    writable.set("length", 0);
    for (const char* flag : {"writing", "needDrain", "ending", "ended", "finished", "finishEmitted", "finalCalled",
                             "prefinished", "finishQueued", "destroyed", "closed"}) {
      writable.set(flag, false);
    }
    writable.set("errored", JS_NULL);
    writable.set("corked", 0);
  }
}

// Keeps an address only when the BlockList check succeeds and does not block it.
NetAddressFilter make_block_filter(const NetCtx& context, const qjs::Value& blockList) {
  // The copied context and list handles keep both alive for as long as the filter exists. The
  // check enters the engine, so the filter has to run on the context's own thread, not on the net
  // loop.
  return [context, blockList](const NetAddress& address) {
    bool blocked = false;
    const bool checked = block_list_check(context->ctx, blockList.get(), address.address.data(),
                                          address.address.size(), address.family, blocked);
    return checked && !blocked;
  };
}

}  // namespace

// Native calls that take C strings stop at the first null byte, so a text with one inside would be
// used cut short, as a different name than the script gave.
void check_no_null_bytes(JSContext* ctx, const std::string& text, const std::string& name) {
  if (text.find('\0') == std::string::npos) return;
  throw_node_error(ctx, make_invalid_arg_value_error("The \"" + name + "\" argument must be a string without null bytes"));
}

void validate_block_list_option(JSContext* ctx, JSValueConst value) {
  if (JS_IsUndefined(value) || JS_IsNull(value)) return;
  bool blocked = false;
  // The probe address only serves to find out whether the value is a BlockList at all: a false
  // return means it is not, and whether the address is blocked is ignored.
  if (block_list_check(ctx, value, "127.0.0.1", 9, 4, blocked)) return;
  throw_node_error(ctx, make_invalid_arg_type_error("The \"options.blockList\" property must be a net.BlockList"));
}

NetSocketOptions parse_socket_options(JSContext* ctx, JSValueConst options) { return parse_options(ctx, options, false); }

NetSocketOptions parse_server_options(JSContext* ctx, JSValueConst options) { return parse_options(ctx, options, true); }

// Accepts (port, host, listener) with host and listener optional, or (options, listener). Bad
// input throws, so a return is always true, and `out` may be partly filled after a throw. `next`
// is the index where the listener may stand: connect(80, cb) leaves it at 1, connect(80, "h", cb)
// moves it to 2.
bool parse_connect_args(const NetCtx& context, const NetArgs& args, ParsedConnect& out) {
  JSContext* ctx = context->ctx;
  if (args.empty()) throw_missing_args(ctx);
  out.connect.host = "localhost";
  out.connect.autoSelectFamily = default_auto_select_family() ? 1 : 0;
  out.connect.autoSelectFamilyAttemptTimeout = default_auto_select_family_attempt_timeout();
  const JSValueConst first = args[0].get();
  size_t next = 1;
  // Text in first place is a path even when it looks like a number: connect("8080") is refused,
  // while { port: "8080" } works.
  if (JS_IsString(first)) {
    check_no_null_bytes(ctx, text_of(ctx, first), "path");
    throw_not_supported(ctx, "IPC path sockets");
  }
  if (!JS_IsObject(first) || JS_IsFunction(ctx, first)) {
    out.connect.port = validate_port(ctx, first, "port");
    if (args.size() >= 2 && args[1].isString()) {
      out.connect.host = text_of(ctx, args[1].get());
      check_no_null_bytes(ctx, out.connect.host, "host");
      next = 2;
    } else if (args.size() >= 3 && args[1].isNullish()) {
      // (port, undefined, listener): an absent host still leaves the listener in third place.
      next = 2;
    }
  } else {
    static const char* const kIpcNames[] = {"fd", "handle"};
    // Comes before the port check, so { path: "/tmp/s" } is told that paths are not supported
    // instead of that a port is missing.
    refuse_ipc_options(ctx, first, kIpcNames, 2, "IPC path and external fd sockets");
    out.socketOptions = parse_socket_options(ctx, first);
    qjs::Value port = get_option_value(ctx, first, "port");
    // Only undefined is a missing port; null goes on to validate_port and gets the type error. A
    // null localPort below does count as absent.
    if (port.isUndefined()) throw_missing_args(ctx);
    out.connect.port = validate_port(ctx, port.get(), "options.port");
    auto host = read_optional_string(ctx, first, "host", true);
    // Read only when `host` is undefined or null; an empty `host` is kept and becomes "localhost"
    // at the end.
    if (!host) host = read_optional_string(ctx, first, "hostname", true);
    if (host) out.connect.host = *host;
    qjs::Value family = get_option_value(ctx, first, "family");
    if (!family.isNullish()) {
      int32_t value = -1;
      if (!JS_IsNumber(family.get()) || JS_ToInt32(ctx, &value, family.get()) || (value != 0 && value != 4 && value != 6)) {
        throw_node_error(ctx, make_invalid_arg_value_error("The property 'options.family' must be one of: 0, 4, 6"));
      }
      out.connect.family = value;
    }
    if (auto local = read_optional_string(ctx, first, "localAddress", true)) out.connect.localAddress = *local;
    qjs::Value localPort = get_option_value(ctx, first, "localPort");
    if (!localPort.isNullish()) out.connect.localPort = validate_port(ctx, localPort.get(), "options.localPort");
    if (auto select = read_optional_boolean(ctx, first, "autoSelectFamily")) out.connect.autoSelectFamily = *select;
    if (auto attempt = read_optional_number(ctx, first, "autoSelectFamilyAttemptTimeout")) {
      if (*attempt != std::trunc(*attempt) || *attempt < 1 || *attempt > kMaxInt32) {
        throw_node_error(ctx, make_out_of_range_error("The value of \"options.autoSelectFamilyAttemptTimeout\" is out of "
                                                      "range. It must be >= 1 && <= 2147483647"));
      }
      // Short delays are accepted but raised to 10: 1 becomes 10, 250 stays 250.
      out.connect.autoSelectFamilyAttemptTimeout = std::max(static_cast<int32_t>(*attempt), 10);
    }
    if (auto timeout = read_optional_number(ctx, first, "timeout")) {
      if (*timeout < 0) {
        throw_node_error(ctx, make_out_of_range_error(
                                  "The value of \"msecs\" is out of range. It must be a non-negative finite number"));
      }
      // Clamped as a double before the cast, because casting a double beyond the int32 range is
      // undefined: 3000000000 becomes 2147483647. The fraction is dropped, so 0.5 becomes 0, which
      // start_socket_connect takes as no timeout.
      out.timeout = static_cast<int32_t>(std::min(*timeout, static_cast<double>(kMaxInt32)));
    }
    out.blockList = get_option_value(ctx, first, "blockList");
    out.signal = get_option_value(ctx, first, "signal");
    validate_block_list_option(ctx, out.blockList.get());
    validate_abort_signal(ctx, out.signal.get(), "signal", true);
    qjs::Value lookup = get_option_value(ctx, first, "lookup");
    if (!lookup.isNullish()) throw_not_supported(ctx, "custom DNS lookup callbacks");
  }
  // An empty host names the local host, as in Node.js.
  if (out.connect.host.empty()) out.connect.host = "localhost";
  if (next < args.size() && args[next].isFunction()) out.connectListener = args[next];
  return true;
}

bool parse_listen_args(const NetCtx& context, const NetArgs& args, ParsedListen& out) {
  JSContext* ctx = context->ctx;
  out.listen.backlog = 511;
  if (args.empty()) return true;
  const JSValueConst first = args[0].get();
  // Tested before the object branch, since a function is an object too and would be read there as
  // options without a port.
  if (JS_IsFunction(ctx, first)) {
    out.callback = args[0];
    return true;
  }
  if (JS_IsString(first)) {
    check_no_null_bytes(ctx, text_of(ctx, first), "path");
    throw_not_supported(ctx, "IPC path listeners");
  }
  size_t next = 1;
  if (!JS_IsObject(first)) {
    out.listen.port = validate_port(ctx, first, "options.port");
    // This form takes the host as it comes, as Node.js does.
    if (args.size() >= 2 && args[1].isString()) {
      out.listen.host = text_of(ctx, args[1].get());
      next = 2;
    }
    int32_t backlog = 0;
    // listen(80, 50, cb) has no host, so the number at index 1 is the backlog and cb is found at
    // 2; listen(80, "::", cb) keeps the default backlog. The range is not checked in this form,
    // and NetMgr::Listen answers a bad backlog with 4.
    if (next < args.size() && JS_IsNumber(args[next].get()) && JS_ToInt32(ctx, &backlog, args[next].get()) == 0) {
      out.listen.backlog = backlog;
      ++next;
    }
  } else {
    static const char* const kIpcNames[] = {"fd", "handle", "_handle"};
    refuse_ipc_options(ctx, first, kIpcNames, 3, "IPC path and external handle listeners");
    qjs::Value port = get_option_value(ctx, first, "port");
    if (port.isUndefined()) {
      throw_node_error(ctx, make_invalid_arg_value_error(
                                "The argument 'options' must have the property \"port\" or \"path\""));
    }
    out.listen.port = validate_port(ctx, port.get(), "options.port");
    if (auto host = read_optional_string(ctx, first, "host", true)) out.listen.host = *host;
    if (auto backlog = read_optional_number(ctx, first, "backlog")) {
      if (*backlog != std::trunc(*backlog) || *backlog <= 0 || *backlog > kMaxInt32) {
        throw_node_error(ctx, make_out_of_range_error("The value of \"options.backlog\" is out of range"));
      }
      out.listen.backlog = static_cast<int32_t>(*backlog);
    }
    if (auto v6 = read_optional_boolean(ctx, first, "ipv6Only")) out.listen.ipv6Only = *v6;
    if (auto reuse = read_optional_boolean(ctx, first, "reusePort")) out.listen.reusePort = *reuse;
    out.signal = get_option_value(ctx, first, "signal");
    validate_abort_signal(ctx, out.signal.get(), "options.signal", false);
  }
  if (next < args.size() && args[next].isFunction()) out.callback = args[next];
  return true;
}

qjs::Value make_signal_abort_error(const NetCtx& context, const qjs::Value& signal) {
  JSContext* ctx = context->ctx;
  NodeErrorInfo info = make_abort_error("The operation was aborted");
  // Declared outside the block so that the handle outlives `info.cause`, which is set from its raw
  // value before error_value_of runs. An undefined reason leaves the error without a cause.
  qjs::Value reason;
  if (signal.isObject()) {
    reason = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, signal.get(), "reason"));
    if (!reason.isUndefined()) info.cause = reason.get();
  }
  return error_value_of(ctx, info);
}

// False means only that the socket has no binding. True covers a started connect and also failures
// that are not thrown: an aborted signal, a failed resolution or a blocked address. A socket that
// is already connecting or connected throws.
bool start_socket_connect(const NetCtx& context, int32_t id, const ParsedConnect& options) {
  JSContext* ctx = context->ctx;
  NetSocketBinding* binding = find_socket_binding(id);
  if (!binding) return false;
  const qjs::Value socket = binding->socket;
  const NetSocketSnapshot before = NetMgr::Snapshot(id);
  // Resets a socket that was destroyed, or that connected once and no longer is. A fresh socket is
  // left alone, so what its stream queued before the first connect is kept.
  if (before.found && (before.destroyed || (!before.connected && binding->hasConnected))) {
    reset_stream_states(ctx, socket);
  }
  if (options.connectListener.isFunction()) {
    call_method_reported(ctx, socket, "once",
                         {qjs::Value::checked(ctx, JS_NewString(ctx, "connect")).get(), options.connectListener.get()});
  }
  // `once` is a script call and may have led to the binding being erased, so the old pointer must
  // not be used.
  binding = find_socket_binding(id);
  if (!binding) return false;
  // Cleared before any error of this connect is stored. The list goes too, so a reconnect without
  // a blockList is not filtered by the earlier one.
  binding->blockList.reset();
  binding->closeSeen = 0;
  binding->readEndSeen = 0;
  binding->closing = 0;
  binding->pendingError.reset();
  binding->pendingErrorValue.reset();
  if (!options.blockList.isNullish()) binding->blockList = options.blockList;

  if (options.signal.isObject()) {
    qjs::Value aborted = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, options.signal.get(), "aborted"));
    if (aborted.toBool()) {
      qjs::Value error = make_signal_abort_error(context, options.signal);
      // Building the error reads `signal.reason`, which can run script, hence the new lookup. The
      // error is stored before Destroy so that it is in place when the close is delivered.
      // NetMgr::Connect is not called at all on this path.
      if ((binding = find_socket_binding(id))) {
        binding->pendingErrorValue = error;
        register_socket_handle(ctx, id, binding->handleToken);
      }
      NetMgr::Destroy(id);
      return true;
    }
  }

  NetAddressFilter filter;
  if (!binding->blockList.isUndefined()) filter = make_block_filter(context, binding->blockList);
  // The attempts start after the current job, so that a destroy in this job, as in
  // `net.connect(...).destroy()`, leaves the peer untouched.
  const int32_t result = NetMgr::Connect(id, options.connect, filter, false);
  // The filter may have entered the engine during Connect, so the binding is looked up again. The
  // generation in the snapshot that follows names the connect just made; as handleToken it marks
  // the handle registered below.
  binding = find_socket_binding(id);
  const NetSocketSnapshot after = NetMgr::Snapshot(id);
  if (binding && after.found) binding->handleToken = after.generation;
  const uint64_t token = binding ? binding->handleToken : 0;
  switch (result) {
    case 0:
      register_socket_handle(ctx, id, token);
      // The generation is captured by value: if the script destroys the socket or connects it
      // again before this task runs, StartAttempts does nothing for the old one.
      defer_call(context, make_native_task(context, [id, generation = after.generation](JSContext*) {
                   NetMgr::StartAttempts(id, generation);
                 }));
      if (options.timeout > 0) {
        if (binding) binding->timeout = options.timeout;
        NetMgr::SetTimeout(id, options.timeout);
      }
      if (options.signal.isObject()) {
        // Taken anew because defer_call ran script, which may have changed the socket. The handler
        // is tied to the generation current now, or to 0 when the record is gone.
        const NetSocketSnapshot now = NetMgr::Snapshot(id);
        watch_abort_signal(context, options.signal,
                           make_abort_connect_handler(context, id, now.found ? now.generation : 0, options.signal));
      }
      break;
    case 2:
      throw_node_error(ctx, "Error", "ERR_SOCKET_CONNECTING", "Socket is already connected or connecting");
    case 5:
      // The error events are already queued, so nothing is thrown and only the handle is
      // registered.
      register_socket_handle(ctx, id, token);
      break;
    case 6: {
      // NetMgr queues nothing for a refused connect, so the error is made here and must be stored
      // before Destroy queues the close. Its address is the host from the options, not a resolved
      // one.
      NodeErrorInfo info;
      info.code = "ERR_IP_BLOCKED";
      info.message = "IP address is blocked by the supplied BlockList";
      info.address = options.connect.host;
      info.port = options.connect.port;
      if (binding) binding->pendingError = std::move(info);
      register_socket_handle(ctx, id, token);
      NetMgr::Destroy(id);
      break;
    }
    default:
      // NetMgr can count a socket as connected while its event still waits for TakeEvents; for the
      // script it is then still connecting, so the code differs though the message is the same.
      if (binding && connect_undelivered(*binding)) {
        throw_node_error(ctx, "Error", "ERR_SOCKET_CONNECTING", "Socket is already connected or connecting");
      }
      throw_node_error(ctx, "Error", "ERR_SOCKET_ALREADY_CONNECTED", "Socket is already connected or connecting");
  }
  return true;
}

}  // namespace NodeCompat::Qjs
