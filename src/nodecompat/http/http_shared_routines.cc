/*
 * Turns the http manager's native data into script values and script arguments into native ones:
 * coded errors, Buffers, socket properties, lent chunks and millisecond counts. The routines keep
 * no state of their own; the two event predicates read a record and leave it as it is, so a caller
 * can drop a stale event before acting on it. Failures take two paths: argument checks throw to
 * the calling script, while a failing write callback is reported as uncaught because no script
 * frame is waiting for it.
 */
#include "nodecompat/http/http_shared_routines.h"

#include "engine/qjs_shared_bytes.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/data/byte_view.h"
#include "nodecompat/http/http_atoms.h"
#include "nodecompat/http/http_script_values.h"

namespace NodeCompat::Qjs {

qjs::Value new_coded_error_value(JSContext* ctx, const std::string& message, const std::string& code) {
  NodeErrorInfo info;
  info.constructor_name = "Error";
  info.message = message;
  info.code = code;
  return qjs::Value::checked(ctx, new_error_value(ctx, info));
}

void finish_write_callback(JSContext* ctx, JSValueConst callback, JSValueConst error) {
  if (!JS_IsFunction(ctx, callback)) {
    JS_ThrowTypeError(ctx, "write completion callback is not callable");
    report_uncaught_exception(ctx);
    return;
  }
  // The result belongs to this function: a value is freed below, and an exception is handed to the
  // uncaught report so it does not stay pending in the context.
  JSValue result = JS_IsUndefined(error) ? call_write_callback(ctx, callback)
                                         : call_write_callback_with_error(ctx, callback, error);
  if (JS_IsException(result)) {
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, result);
  }
}

std::optional<hio_bytes> lend_chunk_bytes(JSContext* ctx, JSValueConst value) {
  constexpr size_t kLendFrom = 64 * 1024;
  if (JS_IsString(value)) return std::nullopt;
  const std::optional<BufferBytes> view = acquire_buffer_bytes(ctx, value);
  // The threshold is inclusive: 65536 bytes are lent, 65535 are left for the caller to copy.
  if (!view || view->size < kLendFrom) return std::nullopt;
  uint8_t* base = nullptr;
  size_t length = 0;
  QjsSharedBytes* shared = qjs_share_array_buffer(ctx, view->holder.get(), &base, &length);
  if (!shared) return std::nullopt;
  // From here the keeper owns the share, so the early return below releases it as well as the end
  // of the write does.
  std::shared_ptr<const void> keeper(shared, [](const void* held) {
    qjs_release_shared_bytes(static_cast<QjsSharedBytes*>(const_cast<void*>(held)));
  });
  // The view must lie inside the block that was shared. Testing the offset first keeps the
  // subtraction from wrapping: with length 100000, offset 40000 and size 70000, 70000 exceeds the
  // remaining 60000 and nothing is lent.
  if (base + view->offset != view->data || view->offset > length || view->size > length - view->offset) {
    return std::nullopt;
  }
  return hio_bytes(std::move(keeper), reinterpret_cast<const char*>(view->data), view->size);
}

qjs::Value string_to_buffer(const std::shared_ptr<qjs::Context>& context, const std::string& bytes) {
  return make_buffer(context, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

qjs::Value event_data_buffer(const std::shared_ptr<qjs::Context>& context, HttpEvent& event) {
  return make_buffer_adopting(context, std::move(event.data));
}

bool server_event_matches(const HttpServerEntry* server, const HttpEvent& event, JSContext* ctx) {
  if (!server || server->owner != ctx) return false;
  // With serverGeneration 0 and generation 7, the record must have generation 7; with both 0, the
  // owner check alone decides.
  uint64_t generation = event.serverGeneration ? event.serverGeneration : event.generation;
  return generation == 0 || generation == server->generation;
}

bool incoming_request_event_matches(const HttpIncomingEntry* incoming, const HttpEvent& event, JSContext* ctx) {
  if (!incoming || incoming->owner != ctx) return false;
  uint64_t generation = event.responseGeneration ? event.responseGeneration : event.generation;
  if (generation != 0 && generation != incoming->generation) return false;
  // The server's generation is checked apart from the response's, so an event that names another
  // server generation is refused even when its response generation fits.
  return event.serverGeneration == 0 || event.serverGeneration == incoming->serverGeneration;
}

void set_socket_facade_state(JSContext* ctx, JSValueConst socket, const HttpEvent& event, bool connected,
                             bool closed) {
  auto text_or_undefined = [ctx](const std::string& text) {
    return text.empty() ? qjs::Value(ctx, JS_UNDEFINED) : new_string_value(ctx, text);
  };
  auto port_or_undefined = [ctx](int32_t port) {
    return qjs::Value(ctx, port > 0 ? JS_NewInt32(ctx, port) : JS_UNDEFINED);
  };
  auto family = [ctx, &event]() {
    if (event.family == 6) return new_string_value(ctx, "IPv6");
    if (event.family == 4) return new_string_value(ctx, "IPv4");
    return qjs::Value(ctx, JS_UNDEFINED);
  };
  // Closed wins over connected: with both set the state is "closed" and `connecting` is false.
  // "opening" needs both to be false.
  const char* ready_state = closed ? "closed" : connected ? "open" : "opening";
  define_named(ctx, socket, "connecting", qjs::Value(ctx, JS_NewBool(ctx, !connected && !closed)));
  define_named(ctx, socket, "pending", qjs::Value(ctx, JS_FALSE));
  define_named(ctx, socket, "readyState", new_string_value(ctx, ready_state));
  define_named(ctx, socket, "reusedSocket", qjs::Value(ctx, JS_NewBool(ctx, event.reusedSocket)));
  define_named(ctx, socket, "remoteAddress", text_or_undefined(event.remoteAddress));
  define_named(ctx, socket, "remotePort", port_or_undefined(event.remotePort));
  define_named(ctx, socket, "remoteFamily", family());
  define_named(ctx, socket, "localAddress", text_or_undefined(event.localAddress));
  define_named(ctx, socket, "localPort", port_or_undefined(event.localPort));
  define_named(ctx, socket, "localFamily", family());
}

int32_t millisecond_argument(JSContext* ctx, const qjs::Value& value, const char* message) {
  int64_t ms = 0;
  if (JS_ToInt64(ctx, &ms, value.get()) < 0) {
    // A conversion that throws, such as a Symbol's, has its exception dropped, so the script sees
    // the same range error as for a negative number.
    JS_FreeValue(ctx, JS_GetException(ctx));
    ms = -1;
  }
  // The narrowing cast below keeps the value only because everything outside the int32_t range has
  // left here. Fractions were already cut by JS_ToInt64, so 2.9 passes as 2.
  if (ms < 0 || ms > INT32_MAX) throw_node_error(ctx, make_out_of_range_error(message));
  return static_cast<int32_t>(ms);
}

int32_t socket_timeout_argument(JSContext* ctx, const qjs::rest<qjs::Value>& args) {
  // Only an empty argument list counts as missing; an explicit undefined goes on to the numeric
  // conversion.
  if (args.empty()) {
    throw_node_error(ctx, "Error", "ERR_MISSING_ARGS", "The \"timeout\" argument must be specified");
  }
  // Unlike a request's own setTimeout, large values are refused rather than wrapped.
  return millisecond_argument(ctx, args[0], "timeout must be a non-negative integer");
}

}  // namespace NodeCompat::Qjs
