/*
 * Moves messages between script values and the records that cross threads. Outgoing, the function
 * from make_post_from_worker packs its arguments into a Message and queues it as an event tagged
 * with owner and worker id. Incoming, dispatchMessage has read_received_message rebuild the value
 * and hands it to the port; a failed read becomes an Error value, so the receiver still hears of
 * it. The owner's side uses read_transfer_list and read_received_message too, so a change to
 * either affects both directions.
 */
#include "nodecompat/worker/worker_parent_port.h"

#include <optional>
#include <utility>

#include "engine/qjs.h"
#include "nodecompat/core/script_gate.h"
#include "nodecompat/worker/message_port.h"
#include "nodecompat/worker/message_serializer.h"
#include "nodecompat/worker/port_transfer.h"
#include "nodecompat/worker/qjs_worker.h"

namespace NodeCompat::Qjs {

namespace {

[[noreturn]] void throw_type_error(JSContext* ctx, const char* text) {
  // The text goes through "%s" so that a percent sign in it is not taken as a format.
  JS_ThrowTypeError(ctx, "%s", text);
  throw qjs::exception(ctx);
}

}  // namespace

std::vector<qjs::Value> read_transfer_list(JSContext* ctx, JSValueConst list, bool null_is_none,
                                           const char* not_an_array) {
  std::vector<qjs::Value> out;
  if (JS_IsUndefined(list) || (null_is_none && JS_IsNull(list))) return out;
  if (!JS_IsArray(list)) throw_type_error(ctx, not_an_array);
  int64_t length = 0;
  if (JS_GetLength(ctx, list, &length) < 0) throw qjs::exception(ctx);
  out.reserve(static_cast<size_t>(length));
  // Reads by index, so a hole is kept as undefined: `[a, , b]` gives three elements. If a read
  // throws, the values gathered so far are released with the vector.
  for (int64_t i = 0; i < length; ++i) out.push_back(qjs::Value::checked(ctx, JS_GetPropertyInt64(ctx, list, i)));
  return out;
}

qjs::Value make_post_from_worker(const std::shared_ptr<qjs::Context>& context, int32_t worker_id, uint64_t owner) {
  // The function lives in this context, so capturing the shared pointer would make a cycle that
  // keeps the context alive.
  std::weak_ptr<qjs::Context> weak = context;
  return context->newFunction(
      [weak, worker_id, owner](qjs::Context& c, qjs::rest<qjs::Value> args) -> qjs::Value {
        JSContext* ctx = c.ctx;
        if (args.empty()) throw_type_error(ctx, "postMessage requires a message argument");
        std::vector<qjs::Value> transfer;
        if (args.size() > 1) {
          transfer = read_transfer_list(ctx, args[1].get(), true,
                                        "postMessage: transferList must be an Array or undefined");
        }
        std::vector<JSValueConst> list;
        // Borrowed values; `transfer` has to stay alive until the message is built.
        for (const qjs::Value& v : transfer) list.push_back(v.get());
        std::shared_ptr<qjs::Context> self = weak.lock();
        if (!self) throw std::runtime_error("postMessage: the worker context is gone");
        std::optional<Message> message = build_port_message(self, args[0].get(), list);
        if (!message) throw qjs::exception(ctx);
        QjsWorker::WorkerEvent event;
        // The owner's drain picks its events by this token and then finds the Worker object by
        // worker_id.
        event.owner = owner;
        event.worker_id = worker_id;
        event.kind = QjsWorker::WorkerEvent::kMessage;
        event.message = std::move(*message);
        QjsWorker::QjsWorker::pushEvent(std::move(event));
        return qjs::Value(ctx, JS_NULL);
      },
      "postMessage", 1);
}

JSValue error_for_unreadable_message(JSContext* ctx) {
  JSValue thrown = JS_GetException(ctx);
  JSValue error = JS_NewError(ctx);
  // Even creating the Error can fail, for instance when memory runs out; the caller then gets the
  // exception marker, and the first failure is freed.
  if (JS_IsException(error)) {
    JS_FreeValue(ctx, thrown);
    return error;
  }
  // This call takes ownership of `thrown` even if it fails, so it is not freed here. Without the
  // enumerable flag, "message" stays out of key listings, as on ordinary errors.
  JS_DefinePropertyValueStr(ctx, error, "message", thrown, JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
  return error;
}

JSValue read_received_message(const std::shared_ptr<qjs::Context>& context, Message& message) {
  JSContext* ctx = context->ctx;
  JSValue value = from_bytes(ctx, message);
  if (JS_IsException(value)) {
    // The value was never built, so no script can receive the ports that came with it; they have
    // to be disposed of here.
    discard_message_ports(ctx, message);
    return error_for_unreadable_message(ctx);
  }
  value = adopt_message_ports(context, value, message);
  if (JS_IsException(value)) return error_for_unreadable_message(ctx);
  return value;
}

// The message is taken by value because reading it needs a record it may modify.
void dispatchMessage(const std::shared_ptr<qjs::Context>& context, const qjs::Value& parent_port, Message message) {
  JSContext* ctx = context->ctx;
  qjs::Value value(ctx, read_received_message(context, message));
  dispatch_message_event(ctx, parent_port.get(), value.get(), false);
}

bool hasMessageListener(JSContext* ctx, JSValueConst parent_port) {
  if (!JS_IsObject(parent_port)) return false;
  qjs::Value onmessage(ctx, JS_GetPropertyStr(ctx, parent_port, "onmessage"));
  if (JS_IsException(onmessage.get())) {
    // Clears the pending exception so that it cannot surface in a later call. A throwing onmessage
    // getter counts as no handler, and the listeners are still checked.
    JS_FreeValue(ctx, JS_GetException(ctx));
  } else if (JS_IsFunction(ctx, onmessage.get())) {
    return true;
  }
  qjs::Value count_fn(ctx, JS_GetPropertyStr(ctx, parent_port, "listenerCount"));
  if (JS_IsException(count_fn.get())) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return false;
  }
  if (!JS_IsFunction(ctx, count_fn.get())) return false;
  qjs::Value name(ctx, JS_NewString(ctx, "message"));
  JSValueConst arg = name.get();
  // listenerCount is ordinary script that can be replaced, so a throw or a result that does not
  // convert to a number is answered with false.
  qjs::Value result(ctx, call_script(ctx, count_fn.get(), parent_port, 1, &arg));
  int32_t count = 0;
  if (JS_IsException(result.get()) || JS_ToInt32(ctx, &count, result.get()) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return false;
  }
  return count > 0;
}

}  // namespace NodeCompat::Qjs
