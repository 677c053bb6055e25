/*
 * Turns script calls on an HTTP or HTTPS server object into calls on HttpMgr. The build step
 * parses the options, creates the server in the manager, puts the native methods on a new event
 * emitter and stores a record in the thread's table; the methods then work from the server's id.
 * Those that need the record look it up when called instead of keeping a pointer, because script
 * running in between may change the table. Outcomes reach script as return values, through
 * listeners attached for events, or on queued microtasks.
 */
#include "nodecompat/http/http_server_object.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/context.h"
#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/core/events_module.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_module.h"
#include "nodecompat/http/http_native_binding.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/http/http_server_options.h"
#include "nodecompat/http/http_shared_routines.h"
#include "nodecompat/net/net_bindings.h"
#include "nodecompat/net/throw_node_error.h"

namespace NodeCompat::Qjs {

namespace {

using qjs::Value;
using AF = ArgumentFamily;

Value undefined_value(JSContext* ctx) { return Value(ctx, JS_UNDEFINED); }
Value null_value(JSContext* ctx) { return Value(ctx, JS_NULL); }
Value text_value(JSContext* ctx, const char* text) { return new_string_value(ctx, text); }

// Takes ownership of the value: JS_SetPropertyStr frees it on failure as well as on success, so it
// is released beforehand and must not be freed again here.
void set_property(JSContext* ctx, JSValueConst object, const char* name, Value value) {
  if (JS_SetPropertyStr(ctx, object, name, value.release()) < 0) throw qjs::exception(ctx);
}

// The initial values are what a bare listen() uses: port 0 on all IPv4 addresses and no callback.
struct ListenRequest {
  std::string host = "0.0.0.0";
  int32_t port = 0;
  Value callback;
};

// The last function among the arguments from `first` on.
Value last_function(const qjs::rest<Value>& args, size_t first) {
  // Later functions overwrite earlier ones, and anything that is not a function is passed over, so
  // a number between the port and the callback does no harm.
  Value found;
  for (size_t i = first; i < args.size(); ++i) {
    if (args[i].isFunction()) found = args[i];
  }
  return found;
}

ListenRequest read_listen_arguments(JSContext* ctx, const qjs::rest<Value>& args) {
  ListenRequest request;
  if (args.empty()) return request;
  const Value& first = args[0];
  // A string in first place is refused even if it looks like a port, as in listen('8080'); the
  // options form does accept a port given as a string.
  if (first.isString()) throw std::runtime_error("HTTP IPC listeners are not supported");
  if (first.isFunction()) {
    request.callback = first;
  } else if (first.isObject()) {
    Value port = get_property(ctx, first.get(), "port");
    if (port.isUndefined()) throw std::runtime_error("listen options require port");
    request.port = validate_listen_port(ctx, port.get(), "options.port");
    Value host = get_property(ctx, first.get(), "host");
    // A host of another type, or an empty one, leaves the default address in place.
    if (host.isString()) {
      std::string text = text_of(ctx, host.get());
      if (!text.empty()) request.host = std::move(text);
    }
    if (args.size() > 1 && args[1].isFunction()) request.callback = args[1];
  } else {
    request.port = validate_listen_port(ctx, first.get(), "port");
    size_t callback_from = 1;
    if (args.size() > 1 && args[1].isString()) {
      request.host = text_of(ctx, args[1].get());
      callback_from = 2;
    }
    request.callback = last_function(args, callback_from);
  }
  return request;
}

// Looks the server up again by id, for callers that have run script or manager code since their
// last lookup; a record that is gone gives undefined.
Value server_object_or_undefined(JSContext* ctx, int32_t id) {
  HttpServerEntry* entry = find_server_record(id);
  return entry ? entry->server : undefined_value(ctx);
}

// Reads the arguments, tells the manager about 'upgrade' listeners, starts listening, then copies
// the manager's new state into the record and onto the object before the result is turned into a
// return value or an exception.
Value make_listen(const std::shared_ptr<qjs::Context>& context, int32_t id) {
  return make_native_function<AF::AllValues>(
      *context, ObjectCapture{context, id},
      [](ObjectCapture& cap, JSContext* ctx, qjs::rest<Value>& args) -> Value {
        ListenRequest request = read_listen_arguments(ctx, args);
        // Checked after the arguments are read, since getters on the options object can run
        // script. Invalid arguments therefore throw even when the server's record is gone.
        if (!find_server_record(cap.id)) return undefined_value(ctx);
        // Done before the manager starts listening, so that it already knows about an 'upgrade'
        // listener when the first connection arrives.
        sync_upgrade_listeners(ctx, cap.id);
        const HttpListenResult result = HttpMgr::ListenServer(cap.id, request.host, request.port, {});
        ServerSnapshot snapshot = HttpMgr::GetServerSnapshot(cap.id);
        // The record is fetched afresh because counting the listeners above may have run script.
        // This update happens for every result, so a refused second listen() still leaves
        // `listening` equal to what the manager reports.
        if (HttpServerEntry* entry = find_server_record(cap.id); entry && snapshot.found) {
          entry->generation = snapshot.generation;
          // A closing server still counts as active, so its handle is registered as active until
          // the closing is over.
          entry->active = snapshot.listening || snapshot.closing;
          Value server = entry->server;
          register_handle_token(ctx, HandleKind::HttpServer, cap.id, entry->ref, entry->active, entry->generation);
          set_property(ctx, server.get(), "listening", Value(ctx, JS_NewBool(ctx, snapshot.listening)));
        }
        switch (result) {
          case HttpListenResult::AlreadyListening:
            throw_node_error(ctx, "Error", "ERR_SERVER_ALREADY_LISTEN", "Listen method has been called more than once");
          case HttpListenResult::Closing:
            throw_node_error(ctx, "Error", "ERR_SERVER_NOT_RUNNING", "Server is closing");
          case HttpListenResult::NotFound:
            throw_node_error(ctx, "Error", "ERR_SERVER_NOT_RUNNING", "Server is no longer available");
          case HttpListenResult::Failed:
            // The failure reaches the server's 'error' listeners as a queued event.
            return server_object_or_undefined(ctx, cap.id);
          case HttpListenResult::Ok:
            break;
        }
        Value server = server_object_or_undefined(ctx, cap.id);
        // Reached only on success, so a refused or failed listen() leaves no 'listening' listener
        // behind. Attaching it this late relies on the event being delivered after the manager
        // call has returned.
        if (!server.isUndefined() && request.callback.isFunction()) {
          attach_listener(ctx, server.get(), "listening", request.callback.get(), true);
        }
        return server;
      },
      "listen");
}

// Attaches the callback as a 'close' listener, asks the manager to close, and takes the listener
// off again when the manager answers 1 or 2. In that case the callback is queued with the
// not-running error instead, so it is never called from inside close() by this path.
Value make_close(const std::shared_ptr<qjs::Context>& context, int32_t id) {
  return make_native_function<AF::AllValues>(
      *context, ObjectCapture{context, id},
      [](ObjectCapture& cap, JSContext* ctx, qjs::rest<Value>& args) -> Value {
        HttpServerEntry* entry = find_server_record(cap.id);
        if (!entry) return undefined_value(ctx);
        // An own reference to the object, since attaching a listener may run script that changes
        // the table and leaves `entry` dangling.
        Value server = entry->server;
        Value callback = !args.empty() && args[0].isFunction() ? args[0] : Value();
        Value close_name = text_value(ctx, "close");
        // Attached before the manager is asked to close, so the event cannot come before its
        // listener.
        if (callback.isFunction()) attach_listener(ctx, server.get(), "close", callback.get(), true);
        const uint32_t result = HttpMgr::CloseServer(cap.id);
        if ((result == 1 || result == 2) && callback.isFunction()) {
          // As in the net module: the callback learns on a later job, and no 'close' listener stays.
          auto shared = locked_context(cap.context);
          call_method_reported(ctx, server, "removeListener", {close_name.get(), callback.get()});
          queue_microtask(shared, make_server_not_running_callback(shared, callback), "http.server.close.error");
        }
        return server;
      },
      "close");
}

// Needs only the id: the manager is asked on each call, and null is returned when it has no
// address to give.
Value make_address(const std::shared_ptr<qjs::Context>& context, int32_t id) {
  return make_native_function<AF::None>(
      *context, IdCapture{id},
      [](IdCapture& cap, JSContext* ctx) -> Value {
        ServerAddress address = HttpMgr::GetServerAddress(cap.id);
        if (!address.ok) return null_value(ctx);
        Value object = Value::checked(ctx, JS_NewObject(ctx));
        set_property(ctx, object.get(), "address", new_string_value(ctx, address.address));
        set_property(ctx, object.get(), "port", Value(ctx, JS_NewInt32(ctx, address.port)));
        set_property(ctx, object.get(), "family", new_string_value(ctx, address.family));
        return object;
      },
      "address");
}

// Stores and applies the timeout first and looks at the callback afterwards, so a call that throws
// for a bad callback has already changed the timeout. Called without arguments it passes undefined
// on to the conversion.
Value make_set_timeout(const std::shared_ptr<qjs::Context>& context, int32_t id) {
  return make_native_function<AF::AllValues>(
      *context, ObjectCapture{context, id},
      [](ObjectCapture& cap, JSContext* ctx, qjs::rest<Value>& args) -> Value {
        HttpServerEntry* entry = find_server_record(cap.id);
        if (!entry) return undefined_value(ctx);
        Value server = entry->server;
        Value msecs = args.empty() ? undefined_value(ctx) : args[0];
        // Keeps the value as the script gave it, in the same slot that
        // define_server_option_accessor fills at creation; the manager receives the converted
        // milliseconds.
        entry->optionValues["timeout"] = msecs;
        apply_server_option(cap.id, ServerOptionIndex::Timeout, server_option_milliseconds(ctx, msecs.get()));
        if (args.size() > 1) {
          // A falsy second argument such as null or 0 means no callback; a truthy one that is not
          // a function raises the TypeError.
          int truthy = JS_ToBool(ctx, args[1].get());
          if (truthy < 0) throw qjs::exception(ctx);
          if (truthy) {
            if (!args[1].isFunction()) {
              throw_node_error(ctx, "TypeError", "ERR_INVALID_ARG_TYPE", "The timeout callback must be a function");
            }
            attach_listener(ctx, server.get(), "timeout", args[1].get(), false);
          }
        }
        return server;
      },
      "setTimeout");
}

// Returns null in every case; the count travels only through the callback, and without a function
// nothing is counted or queued.
Value make_get_connections(const std::shared_ptr<qjs::Context>& context, int32_t id) {
  return make_native_function<AF::OneValue>(
      *context, ObjectCapture{context, id},
      [](ObjectCapture& cap, JSContext* ctx, Value callback) -> Value {
        if (!callback.isFunction()) return null_value(ctx);
        auto shared = locked_context(cap.context);
        // Counted now, delivered on a later job, never during the call.
        std::optional<uint64_t> count = HttpMgr::GetServerConnectionCount(cap.id);
        HeldCallbackCount held{BoundJsValue{shared, callback}, std::nullopt};
        // The count is passed to script as an int32, so a larger one is capped: 3000000000 would
        // arrive as 2147483647. A missing count stays empty and becomes the error in the job.
        if (count) held.count = static_cast<int32_t>(std::min<uint64_t>(*count, INT32_MAX));
        Value job = make_native_function<AF::AllValues>(
            *shared, std::move(held),
            [](HeldCallbackCount& h, JSContext* job_ctx, qjs::rest<Value>&) -> Value {
              // Exactly one of the two outcomes is built: (null, count) for a counted server, or
              // (error, 0) when the manager gave no count.
              Value error = h.count ? null_value(job_ctx)
                                    : new_coded_error_value(job_ctx, "Server is not running", "ERR_SERVER_NOT_RUNNING");
              Value number(job_ctx, JS_NewInt32(job_ctx, h.count.value_or(0)));
              call_reported(job_ctx, h.callback.value.get(), {error.get(), number.get()});
              return null_value(job_ctx);
            },
            "getConnections");
        queue_microtask(shared, job, "http.getConnections");
        return null_value(ctx);
      },
      "getConnections");
}

}  // namespace

// The order matters: options are parsed first, the manager then gives the id that the methods
// capture, and the record must be in the table before the option accessors are defined. The
// request listener is attached last, to a finished object.
Value build_http_server_object(const std::shared_ptr<qjs::Context>& context, const qjs::rest<Value>& args,
                               bool https) {
  JSContext* ctx = context->ctx;
  Value options = undefined_value(ctx);
  Value listener;
  // A function in first place is the listener and leaves the options undefined. Otherwise the
  // first argument is handed to the parser whatever its type, and a second argument that is not a
  // function is ignored.
  if (!args.empty() && args[0].isFunction()) {
    listener = args[0];
  } else {
    if (!args.empty()) options = args[0];
    if (args.size() > 1 && args[1].isFunction()) listener = args[1];
  }
  HttpServerOptions parsed = parse_server_options(ctx, options.get(), https);
  const int32_t id = HttpMgr::CreateServer(ctx, parsed);

  Value server = new_event_emitter(context);
  set_property(ctx, server.get(), "listening", Value(ctx, JS_FALSE));
  set_property(ctx, server.get(), "maxConnections", Value(ctx, JS_NewFloat64(ctx, INFINITY)));
  const ObjectCapture capture{context, id};
  auto method = [&](const char* name, Value function) { set_property(ctx, server.get(), name, std::move(function)); };
  method("listen", make_listen(context, id));
  method("address", make_address(context, id));
  method("close", make_close(context, id));
  method("closeIdleConnections", make_close_connections(capture, false));
  method("closeAllConnections", make_close_connections(capture, true));
  method("setTimeout", make_set_timeout(context, id));
  method("getConnections", make_get_connections(context, id));
  method("ref", make_server_ref(capture, true));
  method("unref", make_server_ref(capture, false));

  HttpServerEntry entry;
  entry.id = id;
  entry.generation = HttpMgr::GetServerSnapshot(id).generation;
  entry.owner = ctx;
  entry.https = https;
  entry.server = server;
  // Copied out because the record is moved into the table on the next line, while the handle token
  // below still needs the generation.
  const uint64_t generation = entry.generation;
  // Must come before the accessor loop: define_server_option_accessor looks the record up by id
  // and returns without defining anything when it finds none.
  http_thread_tables().http_servers.insert_or_assign(id, std::move(entry));

  // Values are held as double, the script's number type. Nothing is lost even for the 64-bit
  // maxRequestsPerSocket, because the parser reads it through an int32 range.
  const struct {
    const char* name;
    double value;
    ServerOptionIndex index;
  } accessors[] = {
      {"timeout", static_cast<double>(parsed.timeout), ServerOptionIndex::Timeout},
      {"requestTimeout", static_cast<double>(parsed.requestTimeout), ServerOptionIndex::RequestTimeout},
      {"headersTimeout", static_cast<double>(parsed.headersTimeout), ServerOptionIndex::HeadersTimeout},
      {"keepAliveTimeout", static_cast<double>(parsed.keepAliveTimeout), ServerOptionIndex::KeepAliveTimeout},
      {"keepAliveTimeoutBuffer", static_cast<double>(parsed.keepAliveTimeoutBuffer),
       ServerOptionIndex::KeepAliveTimeoutBuffer},
      {"maxRequestsPerSocket", static_cast<double>(parsed.maxRequestsPerSocket),
       ServerOptionIndex::MaxRequestsPerSocket},
  };
  for (const auto& accessor : accessors) {
    define_server_option_accessor(context, server.get(), id, accessor.name, accessor.value, accessor.index);
  }
  // Referenced but inactive until the server listens.
  register_handle_token(ctx, HandleKind::HttpServer, id, true, false, generation);
  if (listener.isFunction()) {
    attach_listener(ctx, server.get(), "request", listener.get(), false);
  }
  return server;
}

// Works in two passes: it first collects the ids, then visits each server, so that the table is
// not being iterated while script runs. An id of 0 selects all servers of the context.
void sync_upgrade_listeners(JSContext* ctx, int32_t id) {
  std::vector<int32_t> ids;
  for (const auto& [server_id, entry] : http_thread_tables().http_servers) {
    // The table belongs to the thread and its records name their owning context, so servers of
    // another context are left out.
    if (entry.owner == ctx && (id == 0 || server_id == id)) ids.push_back(server_id);
  }
  // Counting listeners may run script, which may change the table: each is looked up anew.
  for (int32_t server_id : ids) {
    HttpServerEntry* entry = find_server_record(server_id);
    if (!entry) continue;
    // Copied rather than referenced, so the emitter stays alive during the listener count even if
    // its record is erased meanwhile.
    const Value server = entry->server;
    const bool listened = has_listeners(ctx, server.get(), "upgrade");
    entry = find_server_record(server_id);
    // The record remembers what the manager was last told, so a turn without a change makes no
    // manager call.
    if (!entry || entry->upgradeListened == listened) continue;
    entry->upgradeListened = listened;
    HttpMgr::SetServerUpgradeListened(server_id, listened);
  }
}

}  // namespace NodeCompat::Qjs
