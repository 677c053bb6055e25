/*
 * Implements message ports for script and delivers the messages that arrive for ports and
 * broadcast channels. Sending checks the receiver, gathers the transfer list, builds a Message and
 * queues it. On the receiving side the loop calls drain_port_messages, which takes the context's
 * inbox, turns each record back into a value, adopts the ports it carries and dispatches a
 * "message" event to the target object. Errors on the sending side are thrown to the caller, while
 * those met during delivery are reported as uncaught, since no script call is waiting for them.
 */
#include "nodecompat/worker/message_port.h"

#include <utility>
#include <vector>

#include "engine/qjs.h"
#include "nodecompat/core/events_module.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/script_gate.h"
#include "nodecompat/worker/message_serializer.h"
#include "nodecompat/worker/port_transfer.h"
#include "nodecompat/worker/worker_context_state.h"
#include "nodecompat/worker/worker_port_registry.h"

namespace NodeCompat::Qjs {

namespace {

using Args = qjs::rest<qjs::Value>;

[[noreturn]] void throw_type_error(JSContext* ctx, const char* text) {
  JS_ThrowTypeError(ctx, "%s", text);
  throw qjs::exception(ctx);
}

// The port id of a receiver object of this context.
int32_t receiver_id(JSContext* ctx, const qjs::Value& port) {
  // An id of 0 means that the object is no port known to this context, so 0 can never be a usable
  // port id here.
  const int32_t id = find_port_id(ctx, port.get());
  if (id == 0) throw_type_error(ctx, "MessagePort method called on an invalid receiver");
  return id;
}

qjs::Value create_message_channel(qjs::Context& c) {
  JSContext* ctx = c.ctx;
  // The two ends have consecutive ids and only the first is returned: a result of 7 means that
  // port1 is 7 and port2 is 8.
  const int32_t id = register_port_pair(ctx);
  std::shared_ptr<qjs::Context> context = shared_context(ctx);
  qjs::Value pair = c.newObject();
  pair.set("port1", get_port_object(context, id));
  pair.set("port2", get_port_object(context, id + 1));
  return pair;
}

qjs::Value post_port_message(qjs::Context& c, Args args) {
  JSContext* ctx = c.ctx;
  if (args.size() < 2) throw_type_error(ctx, "MessagePort.postMessage requires a value");
  const int32_t id = receiver_id(ctx, args[0]);
  // A port that cannot post is refused before the transfer list is read and the message is built.
  // The test does not replace the result check of enqueue_port_message below: reading the list can
  // run script, through a getter on an element, and that script may close the port.
  if (!can_post(id, ctx)) throw_type_error(ctx, "MessagePort method called on an invalid receiver");
  // Owns the entries for the whole call. The list built from it further down holds borrowed
  // values, which stay valid only as long as this vector does.
  std::vector<qjs::Value> transfer;
  if (args.size() > 2 && !args[2].isUndefined()) {
    if (!JS_IsArray(args[2].get())) throw_type_error(ctx, "transferList must be an Array");
    int64_t length = 0;
    if (JS_GetLength(ctx, args[2].get(), &length) < 0) throw qjs::exception(ctx);
    for (int64_t i = 0; i < length; ++i) {
      transfer.push_back(qjs::Value::checked(ctx, JS_GetPropertyInt64(ctx, args[2].get(), i)));
    }
  }
  std::vector<JSValueConst> list;
  for (const qjs::Value& entry : transfer) {
    // Objects are compared by their heap pointer. Sending a port through itself would take away
    // the very end that has to send it.
    if (JS_IsObject(entry.get()) && JS_VALUE_GET_PTR(entry.get()) == JS_VALUE_GET_PTR(args[0].get()))
      throw_type_error(ctx, "postMessage: transferList contains the source MessagePort");
    list.push_back(entry.get());
  }
  std::optional<Message> message = build_port_message(shared_context(ctx), args[1].get(), list);
  if (!message) throw qjs::exception(ctx);
  if (!enqueue_port_message(id, ctx, std::move(*message)))
    throw_type_error(ctx, "MessagePort is closed, detached, or foreign");
  return qjs::Value(ctx, JS_NULL);
}

void close_port_native(qjs::Context& c, qjs::Value port) { close_port(receiver_id(c.ctx, port), c.ctx); }

void ref_port(qjs::Context& c, qjs::Value port) {
  const int32_t id = receiver_id(c.ctx, port);
  set_port_ref(id, c.ctx, true);
  ref_handle(c.ctx, HandleKind::MessagePort, id);
}

void unref_port(qjs::Context& c, qjs::Value port) {
  const int32_t id = receiver_id(c.ctx, port);
  set_port_ref(id, c.ctx, false);
  unref_handle(c.ctx, HandleKind::MessagePort, id);
}

bool has_ref_port(qjs::Context& c, qjs::Value port) { return port_has_ref(receiver_id(c.ctx, port), c.ctx); }

// Takes ownership of `result`: it is either freed or, when it marks an exception, the pending
// exception is reported. Handlers' return values are not used.
void report_if_thrown(JSContext* ctx, JSValue result) {
  if (JS_IsException(result)) {
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, result);
  }
}

void deliver_close(JSContext* ctx, int32_t port_id) {
  // The object is looked up before the event and forgotten after it, so the "close" listeners
  // still run on a live port. With no object left for the id there is nobody to tell.
  qjs::Value port = find_port_object(ctx, port_id);
  if (!port.isObject()) return;
  report_if_thrown(ctx, emit_script_event(ctx, port.get(), "close", 0, nullptr));
  forget_port_object(ctx, port_id);
}

void deliver_message(const std::shared_ptr<qjs::Context>& context, InboxEntry& entry) {
  JSContext* ctx = context->ctx;
  JSValue value = from_bytes(ctx, entry.message);
  // No port of the record has been adopted yet at this point, so they are discarded explicitly
  // before the error is reported.
  if (JS_IsException(value)) {
    discard_message_ports(ctx, entry.message);
    report_uncaught_exception(ctx);
    return;
  }
  // The value goes in and the result replaces it, because the message may itself be a port, in
  // which case there is no holder to put that port into.
  value = adopt_message_ports(context, value, entry.message);
  if (JS_IsException(value)) {
    report_uncaught_exception(ctx);
    return;
  }
  qjs::Value data(ctx, value);
  // The entry's kind chooses the table in which its target id is looked up. A target without an
  // object gets no event, and the value is simply dropped.
  const bool broadcast = entry.kind == InboxEntryKind::BroadcastMessage;
  qjs::Value target = broadcast ? find_broadcast_object(ctx, entry.target) : find_port_object(ctx, entry.target);
  if (target.isObject()) dispatch_message_event(ctx, target.get(), data.get(), broadcast);
}

}  // namespace

void add_message_port_natives(qjs::Context& c, const qjs::Value& native) {
  native.set("createMessageChannel", c.newFunction(&create_message_channel, "createMessageChannel"));
  native.set("postPort", c.newFunction(&post_port_message, "postPort"));
  native.set("closePort", c.newFunction(&close_port_native, "closePort"));
  native.set("refPort", c.newFunction(&ref_port, "refPort"));
  native.set("unrefPort", c.newFunction(&unref_port, "unrefPort"));
  native.set("hasRefPort", c.newFunction(&has_ref_port, "hasRefPort"));
}

void dispatch_message_event(JSContext* ctx, JSValueConst target, JSValueConst value, bool emit_event_object) {
  JSValue event = JS_NewObject(ctx);
  if (JS_IsException(event)) {
    report_uncaught_exception(ctx);
    return;
  }
  // Owns the event from here on, so the returns below need not free it; `event` stays usable as a
  // borrowed handle.
  qjs::Value held(ctx, event);
  // JS_SetPropertyStr consumes the value it is given even when it fails, hence the duplicates of
  // the borrowed `value` and `target`.
  if (JS_SetPropertyStr(ctx, event, "type", JS_NewString(ctx, "message")) < 0 ||
      JS_SetPropertyStr(ctx, event, "data", JS_DupValue(ctx, value)) < 0 ||
      JS_SetPropertyStr(ctx, event, "target", JS_DupValue(ctx, target)) < 0) {
    report_uncaught_exception(ctx);
    return;
  }
  // onmessage and the listeners receive one message: the microtask checkpoint follows both.
  const ScriptCallGroup delivery(ctx);
  JSValue onmessage = JS_GetPropertyStr(ctx, target, "onmessage");
  // A getter for onmessage that throws is reported, but the listeners still get the message.
  if (JS_IsException(onmessage)) {
    report_uncaught_exception(ctx);
  } else {
    if (JS_IsFunction(ctx, onmessage)) {
      JSValueConst argv[] = {event};
      report_if_thrown(ctx, call_script(ctx, onmessage, target, 1, argv));
    }
    JS_FreeValue(ctx, onmessage);
  }
  JSValueConst emitted[] = {emit_event_object ? event : value};
  report_if_thrown(ctx, emit_script_event(ctx, target, "message", 1, emitted));
}

int drain_port_messages(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return 0;
  JSContext* ctx = context->ctx;
  std::deque<InboxEntry> entries = take_inbox(ctx);
  int handled = 0;
  // The loop runs over a batch already taken from the inbox, so what handlers post meanwhile is
  // not in it and waits for a later call.
  for (InboxEntry& entry : entries) {
    // Counted before delivery, so an entry whose handler fails or whose target is gone counts as
    // handled too.
    ++handled;
    try {
      if (entry.kind == InboxEntryKind::PortClosed) {
        deliver_close(ctx, entry.target);
      } else {
        deliver_message(context, entry);
      }
    } catch (const qjs::exception&) {
      report_uncaught_exception(ctx);
    }
    // Each record goes here, in delivery order, with no lock held.
    Message done = std::move(entry.message);
  }
  return handled;
}

bool ports_have_pending_deliveries(JSContext* ctx) { return inbox_has_entries(ctx); }

void cleanup_worker_ports_context(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return;
  JSContext* ctx = context->ctx;
  erase_environment_data(ctx);
  remove_context(ctx);
  drop_port_tables(ctx);
}

}  // namespace NodeCompat::Qjs
