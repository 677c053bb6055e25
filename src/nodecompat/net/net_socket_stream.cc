// The four stream natives of a socket (_read, _write, _final, _destroy) and its two
// closing methods: stream calls turned into NetMgr operations, with the completion
// callbacks kept until event delivery reports the work done.
#include <vector>

#include "engine/context.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/data/byte_view.h"
#include "nodecompat/net/net_bindings.h"
#include "nodecompat/net/net_mgr.h"

namespace NodeCompat::Qjs {

namespace {

// The chunk's bytes; false when the chunk carries none (a string or another non-object).
bool chunk_bytes(JSContext* ctx, JSValueConst chunk, std::string& out) {
  size_t size = 0;
  if (uint8_t* data = JS_GetUint8Array(ctx, &size, chunk)) {
    out.assign(reinterpret_cast<const char*>(data), size);
    return true;
  }
  if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
  std::vector<uint8_t> bytes;
  if (!append_js_bytes(ctx, chunk, &bytes)) {
    if (JS_HasException(ctx)) throw qjs::exception(ctx);
    return false;
  }
  out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return true;
}

qjs::Value callback_result(JSContext* ctx, JSValue result) { return qjs::Value::checked(ctx, result); }

int32_t accepting_server(int32_t id) {
  NetSocketBinding* binding = find_socket_binding(id);
  return binding ? binding->serverId : 0;
}

// A socket the script closes holds the loop until its close is delivered.
void mark_closing(JSContext* ctx, int32_t id) {
  NetSocketBinding* binding = find_socket_binding(id);
  if (!binding) return;
  binding->closing = 1;
  settle_socket_handle(ctx, *binding);
}

using Closer = void (*)(int32_t);

qjs::Value make_closer(const NetCtx& context, int32_t id, Closer close, const char* name) {
  return context->newFunction(
      [id, close](qjs::Context& c) -> qjs::Value {
        const int32_t server = accepting_server(id);
        close(id);
        mark_closing(c.ctx, id);
        check_server_close(net_context_of(c.ctx), server);
        return socket_object_by_id(c.ctx, id);
      },
      name, 0);
}

}  // namespace

qjs::Value make_socket_read_native(const NetCtx& context, int32_t id) {
  return context->newFunction(
      [id](qjs::Context& c) -> qjs::Value {
        // The stream asks for more after every chunk; a socket that is reading already
        // needs nothing of the manager, whose lock the net loop thread wants too.
        NetSocketBinding* binding = find_socket_binding(id);
        if (binding) binding->readAsked = 1;
        if (!binding || binding->mayBePaused) {
          NetMgr::Resume(id);
          if (binding) binding->mayBePaused = 0;
        }
        return qjs::Value(c.ctx, JS_NULL);
      },
      "read", 1);
}

qjs::Value make_socket_write_native(const NetCtx& context, int32_t id) {
  return context->newFunction(
      [id](qjs::Context& c, qjs::Value chunk, qjs::Value, qjs::Value callback) -> qjs::Value {
        JSContext* ctx = c.ctx;
        std::string bytes;
        if (!chunk_bytes(ctx, chunk.get(), bytes)) {
          qjs::Value error = error_value_of(
              ctx, make_invalid_arg_type_error("The chunk argument must be of type string, Buffer, or Uint8Array"));
          return callback_result(ctx, call_write_callback_with_error(ctx, callback.get(), error.get()));
        }
        const NetWriteResult result = NetMgr::Write(id, std::move(bytes));
        NetSocketBinding* refusing = result.accepted ? nullptr : find_socket_binding(id);
        if (refusing && connection_unclosed(*refusing)) {
          refusing->refusedWriteCallbacks.push_back(std::move(callback));
          return qjs::Value(ctx, JS_UNDEFINED);
        }
        if (!result.accepted) {
          NodeErrorInfo info;
          info.code = "ERR_SOCKET_CLOSED";
          info.message = "Socket is closed";
          qjs::Value error = error_value_of(ctx, info);
          return callback_result(ctx, call_write_callback_with_error(ctx, callback.get(), error.get()));
        }
        NetSocketBinding* binding = find_socket_binding(id);
        if (result.completedSync && binding && connect_undelivered(*binding)) {
          binding->earlyWriteCallbacks.push_back(std::move(callback));
          return qjs::Value(ctx, JS_UNDEFINED);
        }
        if (result.completedSync) return callback_result(ctx, call_write_callback(ctx, callback.get()));
        if (binding) {
          binding->writeCallbacks.emplace(result.writeId, std::move(callback));
          settle_socket_handle(ctx, *binding);
        }
        return qjs::Value(ctx, JS_UNDEFINED);
      },
      "write");
}

qjs::Value make_socket_final_native(const NetCtx& context, int32_t id) {
  return context->newFunction(
      [id](qjs::Context& c, qjs::Value callback) -> qjs::Value {
        JSContext* ctx = c.ctx;
        if (NetMgr::End(id) == 2) {
          // Never inside _final: the stream expects the callback on a later job.
          defer_call(net_context_of(ctx), make_native_task(net_context_of(ctx), [callback](JSContext* cx) {
                       JSValue r = call_write_callback(cx, callback.get());
                       if (JS_IsException(r)) {
                         report_uncaught_exception(cx);
                       } else {
                         JS_FreeValue(cx, r);
                       }
                     }));
        } else if (NetSocketBinding* binding = find_socket_binding(id)) {
          binding->finalCallbacks.push_back(std::move(callback));
          settle_socket_handle(ctx, *binding);
        }
        return qjs::Value(ctx, JS_UNDEFINED);
      },
      "final");
}

qjs::Value make_socket_destroy_native(const NetCtx& context, int32_t id) {
  // The stream's own callback is never called: 'error' comes from here and 'close' from
  // NetMgr's close event, so neither is emitted twice.
  return context->newFunction(
      [id](qjs::Context& c, qjs::Value error, qjs::Value) -> qjs::Value {
        JSContext* ctx = c.ctx;
        const NetCtx owner = net_context_of(ctx);
        NetSocketBinding* binding = find_socket_binding(id);
        if (binding && !error.isNullish()) {
          binding->errorValue = error;
          const qjs::Value socket = binding->socket;
          set_stream_states_property(ctx, socket, "errored", error.get());
          defer_call(owner, make_native_task(owner, [socket, error](JSContext* cx) {
                       emit_reported(cx, socket.get(), "error", {error.get()});
                     }));
        }
        const int32_t server = accepting_server(id);
        NetMgr::Destroy(id);
        mark_closing(ctx, id);
        check_server_close(owner, server);
        return qjs::Value(ctx, JS_UNDEFINED);
      },
      "destroy");
}

qjs::Value make_destroy_soon_native(const NetCtx& context, int32_t id) {
  return make_closer(context, id, &NetMgr::DestroySoon, "destroySoon");
}

qjs::Value make_reset_and_destroy_native(const NetCtx& context, int32_t id) {
  return make_closer(context, id, &NetMgr::ResetAndDestroy, "resetAndDestroy");
}

}  // namespace NodeCompat::Qjs
