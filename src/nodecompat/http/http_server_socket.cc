/*
 * Gives each server connection one script-visible Duplex socket and keeps it in the server
 * record's connection table, so later events on that connection get the same object. A lookup
 * compares generations as well as ids, because an id can pass to a newer connection; a mismatch
 * ends the old socket before a new one is built. The socket's methods hold ids and generations
 * rather than pointers, find the record again on each call and then forward to the manager.
 * Anything that can run script may change the tables, so records are looked up afresh after it.
 */
#include "nodecompat/http/http_server_socket.h"

#include <string>
#include <utility>

#include "engine/context.h"
#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/http/http_module.h"
#include "nodecompat/http/http_atoms.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_dispatch_steps.h"
#include "nodecompat/http/http_native_binding.h"
#include "nodecompat/http/http_socket_facade.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/http/http_server_options.h"
#include "nodecompat/http/http_shared_routines.h"

namespace NodeCompat::Qjs {

namespace {

using qjs::Value;
using AF = ArgumentFamily;

// The write and destroy natives return null whatever happens; their outcome reaches the stream
// only through the callback.
Value null_value(JSContext* ctx) { return Value(ctx, JS_NULL); }

// Reports a failed write through the stream's callback, deferred, so the callback never runs
// inside the _write call that failed.
void fail_later(const UpgradedCapture& cap, JSContext* ctx, const Value& callback, const std::string& message,
                const std::string& code, const std::string& label) {
  defer_completion_with_error(locked_context(cap.context), callback, new_coded_error_value(ctx, message, code), label);
}

// The connection is looked up on every write, so a socket built while the connection spoke HTTP
// switches to the upgraded path once an upgrade id is recorded. The second argument of _write is
// ignored.
Value make_raw_write(const UpgradedCapture& capture) {
  return make_native_function<AF::ThreeValues>(
      *locked_context(capture.context), capture,
      [](UpgradedCapture& cap, JSContext* ctx, Value chunk, Value, Value callback) -> Value {
        std::string bytes;
        // A chunk that can't be turned into bytes fails through the callback, before the
        // connection is looked up and before anything is sent.
        if (!value_to_bytes_text(ctx, chunk.get(), bytes)) {
          fail_later(cap, ctx, callback, "The chunk argument must be a string, Buffer, or Uint8Array",
                     "ERR_INVALID_ARG_TYPE", "http.raw._write.type");
          return null_value(ctx);
        }
        UpgradedSocketEntry* connection =
            find_upgraded_connection(cap.serverId, cap.connectionId, cap.connectionGeneration);
        if (!connection) {
          // Bytes written on the socket of a connection that speaks HTTP (or of a client
          // error) go straight to the peer; once the peer is gone they have nowhere to go
          // and are dropped, as a destroyed socket's would be.
          HttpMgr::WriteServerConnection(cap.serverId, cap.connectionId, cap.connectionGeneration, bytes, false);
          defer_completion(locked_context(cap.context), callback, "http.raw._write.connection");
          return null_value(ctx);
        }
        const int32_t upgraded = connection->upgradedSocketId;
        // Complete once the manager holds the bytes, not once they reach the peer.
        if (HttpMgr::WriteUpgradedSocket(upgraded, bytes)) {
          defer_completion(locked_context(cap.context), callback, "http.raw._write");
        } else {
          fail_later(cap, ctx, callback, "raw HTTP socket write failed", "ERR_STREAM_DESTROYED", "http.raw._write.error");
        }
        return null_value(ctx);
      },
      "_write");
}

// Picks the manager call from the record's present state. A record that is gone or belongs to
// another generation completes the callback without touching the manager, so a late destroy can't
// close a newer connection that reuses the id.
Value make_raw_destroy(const UpgradedCapture& capture) {
  return make_native_function<AF::TwoValues>(
      *locked_context(capture.context), capture,
      [](UpgradedCapture& cap, JSContext* ctx, Value error, Value callback) -> Value {
        auto shared = locked_context(cap.context);
        HttpServerEntry* server = find_server_record(cap.serverId);
        // A captured generation of 0 skips the comparison and matches whichever server holds the
        // id; the connection check below works the same way.
        if (!server || (cap.serverGeneration != 0 && cap.serverGeneration != server->generation)) {
          defer_completion(shared, callback, "http.socket._destroy.stale");
          return null_value(ctx);
        }
        auto found = server->connections.find(cap.connectionId);
        if (found == server->connections.end() ||
            (cap.connectionGeneration != 0 && cap.connectionGeneration != found->second.generation)) {
          defer_completion(shared, callback, "http.socket._destroy.missing");
          return null_value(ctx);
        }
        // After an upgrade the connection is known to the manager by its upgraded socket id, so
        // that id is the one to destroy; 0 means no upgrade was recorded.
        if (found->second.upgradedSocketId != 0) {
          HttpMgr::DestroyUpgradedSocket(found->second.upgradedSocketId);
        } else {
          HttpMgr::CloseServerConnection(cap.serverId, cap.connectionId, false, cap.connectionGeneration);
        }
        // Null and undefined both mean a plain destroy. Any other value is handed back to the
        // callback, which is how a stream learns to emit 'error'.
        if (error.isNullish()) {
          defer_completion(shared, callback, "http.socket._destroy");
        } else {
          defer_completion_with_error(shared, callback, error, "http.socket._destroy.error");
        }
        return null_value(ctx);
      },
      "_destroy");
}

// The connection's own inactivity time-out, kept by the manager beside the server's; its
// 'timeout' comes through the server's dispatch of the connection's time-out, which tells
// the request and the response first. With 0 the time-out and the callback are taken off.
Value make_connection_set_timeout(const UpgradedCapture& capture) {
  return make_native_function<AF::AllValues>(
      *locked_context(capture.context), capture,
      [](UpgradedCapture& cap, JSContext* ctx, qjs::rest<Value>& args) -> Value {
        const int32_t ms = socket_timeout_argument(ctx, args);
        HttpServerEntry* server = find_server_record(cap.serverId);
        if (!server) return Value(ctx, JS_UNDEFINED);
        auto found = server->connections.find(cap.connectionId);
        // The generation must match exactly here; unlike in _destroy, 0 is not a wildcard.
        if (found == server->connections.end() || found->second.generation != cap.connectionGeneration) {
          return Value(ctx, JS_UNDEFINED);
        }
        // Holds its own handle to the socket, since the property read and the listener calls below
        // can run script that changes the connection table; the iterator isn't used after this
        // line.
        const Value socket = found->second.socket;
        // A destroyed socket is still returned for chaining, but no time-out is set and no
        // listener changes.
        if (get_named(ctx, socket.get(), "destroyed").toBool()) return socket;
        HttpMgr::SetServerConnectionTimeout(cap.serverId, cap.connectionId, cap.connectionGeneration, ms);
        if (args.size() > 1 && args[1].isFunction()) {
          if (ms == 0) {
            Value name = new_string_value(ctx, "timeout");
            method_step(ctx, socket, "removeListener", {name.get(), args[1].get()});
          } else {
            attach_listener(ctx, socket.get(), "timeout", args[1].get(), true);
          }
        }
        return socket;
      },
      "setTimeout");
}

// Takes ownership of the result: an exception is reported as uncaught, anything else is freed.
// Nothing propagates, so a caller can go on to its next step after a failure.
void report_failure(JSContext* ctx, JSValue result) {
  if (JS_IsException(result)) {
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, result);
  }
}

// Prefers the response generation and falls back to the event's own when it is 0: 5 and 7 give 5,
// 0 and 7 give 7.
uint64_t upgraded_generation_of(const HttpEvent& event) {
  return event.responseGeneration ? event.responseGeneration : event.generation;
}

Value new_connection_socket(const std::shared_ptr<qjs::Context>& context, int32_t server_id, bool https,
                            const HttpEvent& event) {
  JSContext* ctx = context->ctx;
  Value socket = new_duplex(context);
  JSValueConst object = socket.get();
  set_socket_prototype(ctx, object);
  define_data_property(ctx, object, "encrypted", Value(ctx, JS_NewBool(ctx, https)));
  define_data_property(ctx, object, "remoteAddress", new_string_value(ctx, event.remoteAddress));
  define_data_property(ctx, object, "remotePort", Value(ctx, JS_NewInt32(ctx, event.remotePort)));
  define_data_property(ctx, object, "remoteFamily",
                       new_string_value(ctx, event.remoteAddress.find(':') != std::string::npos ? "IPv6" : "IPv4"));
  define_data_property(ctx, object, "connecting", Value(ctx, JS_FALSE));
  define_data_property(ctx, object, "pending", Value(ctx, JS_FALSE));
  UpgradedCapture capture{context, server_id, event.connectionId, event.connectionGeneration, 0};
  UpgradedCapture read_capture = capture;
  read_capture.context.reset();  // a read only resumes the manager's socket
  define_data_property(ctx, object, "_read", make_upgraded_socket_read(context, read_capture));
  define_data_property(ctx, object, "_write", make_raw_write(capture));
  define_data_property(ctx, object, "_final", make_upgraded_socket_final(capture));
  // Set only after _read, _write and _final have been made, so it reaches just the two methods
  // below; _destroy uses it to ignore a server that has since been replaced.
  capture.serverGeneration = event.serverGeneration;
  define_data_property(ctx, object, "_destroy", make_raw_destroy(capture));
  define_data_property(ctx, object, "setTimeout", make_connection_set_timeout(capture));
  apply_tls_info(context, object, event.tls);
  return socket;
}

}  // namespace

// Returns the recorded socket when the generation fits, otherwise builds and records one. The
// result is undefined when the server is gone, so callers must allow for that.
Value get_server_connection_socket(const std::shared_ptr<qjs::Context>& context, int32_t server_id,
                                   const HttpEvent& event, int32_t upgraded_socket_id) {
  JSContext* ctx = context->ctx;
  HttpServerEntry* server = find_server_record(server_id);
  if (!server) return Value(ctx, JS_UNDEFINED);
  if (auto found = server->connections.find(event.connectionId); found != server->connections.end()) {
    UpgradedSocketEntry& connection = found->second;
    // With generation 3 on record, an event carrying 3 or 0 gets the existing socket, while one
    // carrying 4 retires it.
    if (event.connectionGeneration == 0 || event.connectionGeneration == connection.generation) {
      // A call without an upgrade id leaves an upgrade already recorded in place.
      if (upgraded_socket_id != 0) {
        connection.upgradedSocketId = upgraded_socket_id;
        connection.upgradeToken = upgraded_generation_of(event);
      }
      return connection.socket;
    }
    // The id now names a newer connection: the facade of the old one ends here.
    Value stale = std::move(connection.socket);
    // The entry goes before the old socket is ended, so a _destroy run from there finds no record
    // and leaves the manager's newer connection alone. The socket was moved out first because
    // erasing invalidates the reference to the entry.
    server->connections.erase(found);
    report_failure(ctx, push_stream_end(ctx, stale.get()));
    report_failure(ctx, destroy_stream(ctx, stale.get(), JS_UNDEFINED));
    server = find_server_record(server_id);
    // Ending the old socket can run script that closes or replaces the server, so the record is
    // fetched and its generation checked again.
    if (!server || (event.serverGeneration != 0 && event.serverGeneration != server->generation)) {
      return Value(ctx, JS_UNDEFINED);
    }
  }
  Value socket = new_connection_socket(context, server_id, server->https, event);
  // Building ran script (the Duplex constructor): the record is looked up again.
  server = find_server_record(server_id);
  // If the server went away meanwhile, the caller still gets a usable object, but it is not
  // recorded.
  if (!server) return socket;
  UpgradedSocketEntry connection;
  connection.generation = event.connectionGeneration;
  connection.upgradedSocketId = upgraded_socket_id;
  connection.upgradeToken = upgraded_generation_of(event);
  connection.socket = socket;
  // Replaces any entry that script added under this id during the build, where a plain insert
  // would keep that one and leave the returned socket unrecorded.
  server->connections.insert_or_assign(event.connectionId, std::move(connection));
  return socket;
}

}  // namespace NodeCompat::Qjs
