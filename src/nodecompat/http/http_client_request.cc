/*
 * Builds the request objects that `request` and `get` return and ties each one to a native request
 * held by the manager. Arguments are normalized first, then the manager creates the request and
 * supplies its id and generation, and the script object is built around those two numbers. The
 * per-thread table entry links the id back to the object, so it has to exist before the abort
 * signal or a custom lookup is attached. The connection starts in a microtask after the current
 * job. A failure on the way destroys the native request before the exception reaches the script.
 */
#include "nodecompat/http/http_client_request.h"

#include <utility>

#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_deferred_completions.h"
#include "nodecompat/http/http_dispatch_steps.h"
#include "nodecompat/http/http_header_rules.h"
#include "nodecompat/http/http_atoms.h"
#include "nodecompat/http/http_layout_keepers.h"
#include "nodecompat/http/http_request_arguments.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/net/throw_node_error.h"

namespace NodeCompat::Qjs {

namespace {

using qjs::Value;
using AF = ArgumentFamily;

void set_value(JSContext* ctx, const Value& object, const char* name, JSValue value) {
  set_named(ctx, object.get(), name, value);
}

void set_text(JSContext* ctx, const Value& object, const char* name, const std::string& text) {
  set_value(ctx, object, name, JS_NewStringLen(ctx, text.data(), text.size()));
}

// A request whose headers carry Expect sends its head at once, so a peer that answers
// 100 Continue hears the request before the script writes its body.
// The layouts of a stream's two states, taken from the first request's stream as it was
// just made: every stream of the context builds its states the same way.
void keep_stream_layouts(JSContext* ctx, const Value& stream) {
  // The writable layout is kept last, so finding it means the readable one was taken too.
  if (layout_kept(ctx, HttpLayout::WritableState)) return;
  keep_layout(ctx, HttpLayout::ReadableState, get_named(ctx, stream.get(), "_readableState").get());
  keep_layout(ctx, HttpLayout::WritableState, get_named(ctx, stream.get(), "_writableState").get());
}

// The comparison is exact, so it relies on the entry keys being in lower case already.
bool expects_continue(const HeaderEntryList& entries) {
  for (const auto& [key, record] : entries) {
    if (key == "expect") return true;
  }
  return false;
}

HttpRequestEntry make_request_entry(JSContext* ctx, int32_t id, uint64_t generation, const Value& request,
                                    NormalizedRequest& normalized, std::string_view protocol) {
  HttpRequestEntry entry;
  entry.id = id;
  entry.generation = generation;
  entry.owner = ctx;
  entry.request = request;
  if (normalized.callback.isFunction()) entry.callback = normalized.callback;
  // A repeated key keeps its first place in headerNames while its last record wins: a=1, b=2, a=3
  // gives the names a, b with a=3. The records are moved out, so normalized.headerEntries keeps
  // usable keys only.
  for (auto& [key, record] : normalized.headerEntries) {
    if (!entry.headers.count(key)) entry.headerNames.push_back(key);
    entry.headers[key] = std::move(record);
  }
  entry.joinDuplicateHeaders = normalized.joinDuplicateHeaders;
  // The protocol is compared with its trailing colon.
  entry.https = protocol == "https:";
  return entry;
}

Value start_client_request(ModuleCapture& cap, JSContext* ctx, qjs::rest<Value>& args, bool get) {
  std::shared_ptr<qjs::Context> context = locked_context(cap.context);
  const std::string word = http_module_word(cap.protocol) + (get ? ".get" : ".request");
  NormalizedRequest normalized = normalize_request_arguments(context, args, cap.protocol);
  // This runs after normalization, so it overrides a method given in the arguments.
  if (get) normalized.options.method = "GET";
  if (normalized.options.url.empty()) throw_node_error(ctx, "Error", "", word + " requires a url");
  // An agentId of -1 means the arguments chose no agent, and the module's default one is used.
  if (normalized.options.agentId == -1) normalized.options.agentId = cap.defaultAgentId;

  const int32_t id = HttpMgr::CreateRequest(normalized.options, ctx);
  if (id == 0) throw_node_error(ctx, "Error", "", word + " failed");
  std::optional<HttpRequestInfo> info = HttpMgr::GetRequestInfo(id, ctx);
  if (!info) {
    HttpMgr::DestroyRequest(id);
    throw_node_error(ctx, "Error", "", word + " snapshot failed");
  }
  const uint64_t generation = info->generation;
  Value request;
  try {
    // The table has no entry for the request yet, so if building the object throws, the manager's
    // request is the one thing to undo.
    request = new_client_request_object(context, id, generation, normalized.options);
    // With the configurable flag alone the key is neither writable nor enumerable, so it does not
    // show up when a script lists the request's properties.
    if (JS_DefinePropertyValue(ctx, request.get(), name_atom(ctx, "__nodeHttpOriginKey"),
                               JS_NewStringLen(ctx, info->poolKey.data(), info->poolKey.size()),
                               JS_PROP_CONFIGURABLE) < 0) {
      throw qjs::exception(ctx);
    }
  } catch (...) {
    HttpMgr::DestroyRequest(id);
    throw;
  }

  const bool flush_now = expects_continue(normalized.headerEntries);
  http_thread_tables().http_client_requests[id] =
      make_request_entry(ctx, id, generation, request, normalized, cap.protocol);
  register_handle_token(ctx, HandleKind::HttpClientRequest, id, true, true, generation);
  try {
    // abort_request_on_signal finds the request through the table and does nothing without an
    // entry, which is why the signal is attached after the entry is stored.
    attach_request_abort_signal(context, id, normalized.signal);
    if (normalized.lookup.isFunction()) start_request_lookup(context, id, generation, normalized.options, normalized.lookup);
  } catch (const qjs::exception&) {
    // Nothing of the request may stay behind; the script still gets the same exception.
    Value pending = Value(ctx, JS_GetException(ctx));
    HttpMgr::DestroyRequest(id);
    take_client_request_record(ctx, id, std::nullopt, true);
    // JS_GetException took the exception out of the context, so the clean-up ran with none
    // pending; JS_Throw takes over the reference and makes the same value pending again.
    JS_Throw(ctx, pending.release());
    throw;
  }
  // The flag follows the manager's answer: if the flush is refused, headersSent stays false.
  if (flush_now && HttpMgr::FlushRequestHeaders(id)) set_value(ctx, request, "headersSent", JS_TRUE);
  // The request takes its connection now, not with its first write: a request whose body
  // is to be written once it has a socket would otherwise wait for ever. After this job,
  // so that the script's own settings of this job come first.
  queue_microtask(context,
                  context->newFunction(
                      [id, weak = std::weak_ptr<qjs::Context>(context)](qjs::Context& c) -> Value {
                        // The job captures the id and a weak context, so waiting in the queue
                        // keeps neither the request object nor the context alive.
                        HttpMgr::StartRequest(id);
                        if (auto held = weak.lock()) emit_request_socket(held, id);
                        return Value(c.ctx, JS_UNDEFINED);
                      },
                      "start", 0),
                  "http.request.start");
  if (!get) return request;

  Value signal = normalized.signal;
  // A request whose signal is already aborted is returned without being ended.
  if (signal.isObject() && get_named(ctx, signal.get(), "aborted").toBool()) return request;
  Value end = get_named(ctx, request.get(), "end");
  Value::checked(ctx, JS_Call(ctx, end.get(), request.get(), 0, nullptr));
  return request;
}

}  // namespace

Value new_client_request_object(const std::shared_ptr<qjs::Context>& context, int32_t request_id,
                                uint64_t generation, const HttpRequestOptions& options) {
  JSContext* ctx = context->ctx;
  Value request = new_duplex(context);
  keep_stream_layouts(ctx, request);
  const KeyedMethodSet& natives = client_request_method_set(context);
  // The loop in install_client_request_natives stops before index kRequestRead, so `_read` has to
  // be set here.
  set_value(ctx, request, "_read", JS_DupValue(ctx, natives.methods[kRequestRead].get()));
  set_value(ctx, request, "headersSent", JS_FALSE);
  set_value(ctx, request, "finished", JS_FALSE);
  set_value(ctx, request, "aborted", JS_FALSE);
  set_text(ctx, request, "method", options.method);
  set_value(ctx, request, "reusedSocket", JS_FALSE);
  set_value(ctx, request, "socket", JS_NULL);
  set_value(ctx, request, "connection", JS_NULL);
  RequestUrlParts parts = split_request_url(options.url);
  if (parts.valid) {
    set_text(ctx, request, "protocol", parts.protocol);
    set_text(ctx, request, "host", parts.hostname);
    // A port below 1 counts as not given: "https:" then yields 443 and other protocols 80, while
    // 8080 stays 8080. If the url does not split, protocol, host, port and path are not set at
    // all.
    int32_t port = parts.port >= 1 ? parts.port : (parts.protocol == "https:" ? 443 : 80);
    set_value(ctx, request, "port", JS_NewInt32(ctx, port));
    set_text(ctx, request, "path", parts.path);
  }
  install_client_request_natives(ctx, request.get(), natives, request_id, generation);
  return request;
}

void abort_request_on_signal(const std::shared_ptr<qjs::Context>& context, int32_t request_id) {
  JSContext* ctx = context->ctx;
  HttpRequestEntry* entry = find_client_request_record(request_id);
  if (!entry) return;
  Value request = entry->request;  // destroying the stream takes the entry out
  set_value(ctx, request, "aborted", JS_TRUE);
  HttpMgr::DestroyRequest(request_id);
  Value error = Value::checked(ctx, new_error_value(ctx, make_abort_error("The operation was aborted")));
  // No script call is waiting for a result here, so an exception from the destroy is reported as
  // uncaught instead of being thrown on.
  JSValue result = destroy_stream(ctx, request.get(), error.get());
  if (JS_IsException(result)) {
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, result);
  }
}

Value make_client_request_native(const ModuleCapture& capture, bool get) {
  return make_native_function<AF::AllValues>(
      *locked_context(capture.context), capture,
      [get](ModuleCapture& cap, JSContext* ctx, qjs::rest<Value>& args) { return start_client_request(cap, ctx, args, get); },
      get ? "get" : "request");
}

}  // namespace NodeCompat::Qjs
