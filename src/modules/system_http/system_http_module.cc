/*
 * Exposes a `request(options)` function to script and carries finished transfers back to the
 * promises it returned. A call parses and bounds the options, submits them to the transport and
 * files the pending entry under its context in a per-thread table. The transport's callback does
 * no more than wake the context; the loop's drain hook later polls the table, takes the results
 * and calls the resolving functions on the script thread. Each entry is paired with a registered
 * loop handle, released when the entry is settled or when its context is cleaned up.
 */
#include "modules/system_http/system_http_module.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/qjs.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/core/script_gate.h"
#include "nodecompat/core/wake_registry.h"

namespace NodeCompat::Qjs {

namespace {

constexpr size_t kUrlLimit = 8192;
constexpr size_t kMethodLimit = 32;
constexpr size_t kBodyLimit = 1048576;
constexpr int64_t kTimeoutMax = 30000;
constexpr int64_t kMaxBytesMax = 4194304;
constexpr uint32_t kMaxHeaders = 128;
constexpr size_t kHeaderNameLimit = 256;
constexpr size_t kHeaderValueLimit = 16384;
constexpr size_t kHeaderTotalLimit = 65536;

using PendingTable = std::unordered_map<JSContext*, std::unordered_map<int32_t, PendingSystemHttpRequest>>;

// One table per script thread: only the thread that owns a context touches its entry.
PendingTable& pending_table() {
  thread_local PendingTable table;
  return table;
}

// Shared by the contexts of every thread, hence atomic. It is wider than the int32_t ids handed
// out, so running past 2147483647 is detected in system_http_request instead of wrapping to a
// negative or reused id.
std::atomic<int64_t> next_request_id{1};

// Call this only right after an engine call has failed, while its exception is still pending on
// the context.
[[noreturn]] void throw_pending(JSContext* ctx) { throw qjs::exception(ctx); }

// Owns a property read's result.
qjs::Value get_property(JSContext* ctx, JSValueConst object, const char* name) {
  return qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, object, name));
}

// Both the UTF-16 length and the UTF-8 size are bounded by `limit`.
std::string to_bounded_string(JSContext* ctx, JSValueConst value, size_t limit) {
  // Other types are refused, not converted: a conversion could run a script's own toString in the
  // middle of parsing.
  if (!JS_IsString(value)) throw std::invalid_argument("system HTTP expects string values");
  int64_t units = 0;
  if (JS_GetLength(ctx, value, &units) < 0) throw_pending(ctx);
  // A cheap first check, made before any UTF-8 copy exists. One UTF-16 unit can take up to three
  // UTF-8 bytes, so passing here does not prove that the encoded size fits.
  if (units < 0 || static_cast<uint64_t>(units) > limit) throw std::runtime_error("system HTTP string exceeds its limit");
  size_t bytes = 0;
  const char* text = JS_ToCStringLen2(ctx, &bytes, value, false);
  if (!text) throw_pending(ctx);
  std::string out(text, bytes);
  JS_FreeCString(ctx, text);
  // With a limit of 8192, 3000 euro signs pass the first check as 3000 units but are refused here
  // as 9000 bytes.
  if (out.size() > limit) throw std::runtime_error("system HTTP string exceeds its limit");
  return out;
}

std::string read_system_http_string(JSContext* ctx, JSValueConst options, const char* name, size_t limit,
                                    std::string fallback) {
  qjs::Value value = get_property(ctx, options, name);
  if (value.isUndefined()) return fallback;
  return to_bounded_string(ctx, value.get(), limit);
}

// Accepts whole numbers from 1 to `maximum`; only undefined selects the fallback, so null, 0, 1.5,
// NaN and "5" all throw. The type test comes before JS_ToFloat64, which would otherwise convert
// strings and objects. The final cast is exact because the maxima passed in are far below 2^53.
int64_t read_system_http_int(JSContext* ctx, JSValueConst options, const char* name, int64_t maximum,
                             int64_t fallback) {
  qjs::Value value = get_property(ctx, options, name);
  if (value.isUndefined()) return fallback;
  double number = 0;
  if (!JS_IsNumber(value.get()) || JS_ToFloat64(ctx, &number, value.get()) < 0 || !std::isfinite(number) ||
      std::trunc(number) != number || number < 1 || number > static_cast<double>(maximum)) {
    throw std::invalid_argument(std::string("invalid system HTTP ") + name);
  }
  return static_cast<int64_t>(number);
}

SystemHttp::HeaderList read_system_http_headers(JSContext* ctx, JSValueConst options) {
  SystemHttp::HeaderList out;
  qjs::Value headers = get_property(ctx, options, "headers");
  if (headers.isUndefined()) return out;
  if (!headers.isObject()) throw std::invalid_argument("system HTTP headers must be an object");
  JSPropertyEnum* names = nullptr;
  uint32_t count = 0;
  // Only the object's own enumerable string keys count as headers; inherited and symbol keys are
  // left out.
  if (JS_GetOwnPropertyNames(ctx, &names, &count, headers.get(), JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) {
    throw_pending(ctx);
  }
  // The engine allocated the name table, and everything below can throw, the count check included.
  // The guard therefore has to stand directly after the successful call.
  struct Names {
    JSContext* ctx;
    JSPropertyEnum* tab;
    uint32_t count;
    ~Names() { JS_FreePropertyEnum(ctx, tab, count); }
  } guard{ctx, names, count};
  if (count > kMaxHeaders) throw std::runtime_error("too many system HTTP headers");
  size_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    qjs::Value key = qjs::Value::checked(ctx, JS_AtomToString(ctx, names[i].atom));
    std::string name = to_bounded_string(ctx, key.get(), kHeaderNameLimit);
    // This read can run a getter, so it may throw a script exception; `checked` and the guard
    // cover that path.
    qjs::Value raw = qjs::Value::checked(ctx, JS_GetProperty(ctx, headers.get(), names[i].atom));
    // A key whose value is undefined is still sent on, with an empty value; null or a number
    // throws.
    std::string value = raw.isUndefined() ? std::string() : to_bounded_string(ctx, raw.get(), kHeaderValueLimit);
    // The sum covers names and values without separators. It is tested before the pair is stored,
    // and one round adds at most 256 + 16384 bytes, so it cannot overflow.
    total += name.size() + value.size();
    if (total > kHeaderTotalLimit) throw std::runtime_error("system HTTP headers exceed their limit");
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// Reads all options before anything is submitted, since property reads may run getters. A failure
// here leaves as an exception with no id, promise or handle created yet, unlike the refusals of
// submit_request, which arrive later as a rejected promise.
SystemHttp::RequestOptions parse_system_http_options(JSContext* ctx, JSValueConst options) {
  if (!JS_IsObject(options)) throw std::invalid_argument("system HTTP options must be an object");
  SystemHttp::RequestOptions out;
  out.url = read_system_http_string(ctx, options, "url", kUrlLimit, "");
  out.method = read_system_http_string(ctx, options, "method", kMethodLimit, "GET");
  out.body = read_system_http_string(ctx, options, "body", kBodyLimit, "");
  out.timeoutMs = static_cast<int32_t>(read_system_http_int(ctx, options, "timeoutMs", kTimeoutMax, 12000));
  out.maxBytes = static_cast<uint64_t>(read_system_http_int(ctx, options, "maxBytes", kMaxBytesMax, 1048576));
  out.headers = read_system_http_headers(ctx, options);
  return out;
}

qjs::Value system_http_request(qjs::Context& c, qjs::Value options) {
  JSContext* ctx = c.ctx;
  SystemHttp::RequestOptions parsed = parse_system_http_options(ctx, options.get());

  const int64_t taken = next_request_id.fetch_add(1);
  if (taken > std::numeric_limits<int32_t>::max()) throw std::runtime_error("system HTTP request IDs exhausted");
  const auto id = static_cast<int32_t>(taken);

  JSValue resolving[2];
  qjs::Value promise = qjs::Value::checked(ctx, JS_NewPromiseCapability(ctx, resolving));
  PendingSystemHttpRequest pending;
  pending.resolve = qjs::Value(ctx, resolving[0]);
  pending.reject = qjs::Value(ctx, resolving[1]);
  // The callback only wakes the context: the results are taken on its own thread.
  pending.request = SystemHttp::submit_request(std::move(parsed), [ctx] { NodeCompat::wake_context(ctx); });
  // For a refused request the callback has already run by now, before this entry exists. Nothing
  // is lost: the callback carries no result, and settle_ready finds the entry through is_ready().
  pending_table()[ctx][id] = std::move(pending);
  // Must be matched by one release_handle with the same kind and id, done in settle_ready or
  // release_system_http_owner.
  register_handle(ctx, HandleKind::SystemHttpRequest, id, true, true);
  return promise;
}

// Builds the value to settle with and sets `rejected` from errorCode alone. A response with status
// 404 and no error code therefore resolves the promise; a timeout gives an error object that
// carries the code and proxySource.
qjs::Value result_value(JSContext* ctx, const SystemHttp::Result& result, bool& rejected) {
  rejected = !result.errorCode.empty();
  if (rejected) {
    NodeErrorInfo info;
    info.message = result.errorMessage;
    info.code = result.errorCode;
    qjs::Value error = qjs::Value::checked(ctx, new_error_value(ctx, info));
    error.set("proxySource", result.proxySource);
    return error;
  }
  qjs::Value out = qjs::Value::checked(ctx, JS_NewObject(ctx));
  out.set("statusCode", result.statusCode);
  out.set("proxyUsed", result.proxyUsed);
  // The length is passed explicitly, so a NUL byte inside the body does not cut it short.
  out.set("body", qjs::Value::checked(ctx, JS_NewStringLen(ctx, result.body.data(), result.body.size())));
  out.set("proxySource", result.proxySource);
  // An array of [name, value] pairs, not an object, so repeated names and the list's order
  // survive.
  qjs::Value headers = qjs::Value::checked(ctx, JS_NewArray(ctx));
  uint32_t index = 0;
  for (const auto& [name, value] : result.headers) {
    qjs::Value pair = qjs::Value::checked(ctx, JS_NewArray(ctx));
    // JS_SetPropertyUint32 takes over the value it is given, even when it fails. That is why
    // `pair` is released into the last call and not freed here.
    if (JS_SetPropertyUint32(ctx, pair.get(), 0, JS_NewStringLen(ctx, name.data(), name.size())) < 0 ||
        JS_SetPropertyUint32(ctx, pair.get(), 1, JS_NewStringLen(ctx, value.data(), value.size())) < 0 ||
        JS_SetPropertyUint32(ctx, headers.get(), index++, pair.release()) < 0) {
      throw_pending(ctx);
    }
  }
  out.set("headers", headers);
  return out;
}

// Works in two passes: collect the ids that are ready, then settle them one by one. Requests that
// finish during the second pass wait for the next call.
int settle_ready(const std::shared_ptr<qjs::Context>& context) {
  JSContext* ctx = context->ctx;
  PendingTable& table = pending_table();
  auto entry = table.find(ctx);
  if (entry == table.end()) return 0;
  std::vector<int32_t> ready;
  for (const auto& [id, pending] : entry->second) {
    if (pending.request->is_ready()) ready.push_back(id);
  }
  std::sort(ready.begin(), ready.end());  // settled in the order they were made
  int settled = 0;
  for (int32_t id : ready) {
    // The settling call below may run script that starts new requests or drops this context's
    // entry, which can invalidate iterators. Both lookups are therefore repeated for each id.
    entry = table.find(ctx);
    if (entry == table.end()) break;
    auto found = entry->second.find(id);
    if (found == entry->second.end()) continue;
    // The entry leaves the table before any script runs, so a nested drain cannot settle it twice.
    PendingSystemHttpRequest pending = std::move(found->second);
    entry->second.erase(found);
    release_handle(ctx, HandleKind::SystemHttpRequest, id);
    const SystemHttp::Result result = pending.request->take_result();
    pending.request.reset();  // gives the transport its slot back

    bool rejected = false;
    qjs::Value value = result_value(ctx, result, rejected);
    const qjs::Value& settle = rejected ? pending.reject : pending.resolve;
    JSValueConst argument = value.get();
    JSValue returned = call_script(ctx, settle.get(), JS_UNDEFINED, 1, &argument);
    // An exception from one settling call is reported and the loop goes on, so it does not hold
    // back the remaining promises.
    if (JS_IsException(returned)) {
      report_uncaught_exception(ctx);
    } else {
      JS_FreeValue(ctx, returned);
    }
    ++settled;
  }
  // Looked up afresh for the same reason as in the loop; an emptied inner map is removed so that
  // finished contexts leave no key behind.
  entry = table.find(ctx);
  if (entry != table.end() && entry->second.empty()) table.erase(entry);
  return settled;
}

int dispatch_hook(const std::shared_ptr<qjs::Context>& context) { return dispatch_system_http_results(context); }
void cleanup_hook(const std::shared_ptr<qjs::Context>& context) { release_system_http_owner(context); }

}  // namespace

qjs::Value build_system_http_request(const std::shared_ptr<qjs::Context>& context) {
  qjs::Value module = context->newObject();
  module.set("request", context->newFunction(&system_http_request, "request", 1));
  return module;
}

// Taking the pointer by value keeps the context alive while settling runs script.
int dispatch_system_http_results(std::shared_ptr<qjs::Context> context) {
  if (!context) return 0;
  try {
    return settle_ready(context);
  } catch (const qjs::exception&) {
    // The engine could not build a result value; its exception goes the uncaught road.
    report_uncaught_exception(context->ctx);
    // The request being settled has already left the table; other ready ones stay there for the
    // next call.
    return 1;
  }
}

// Answers true only for finished requests waiting to be settled, not for those still in flight.
bool has_ready_system_http_results(JSContext* ctx) {
  PendingTable& table = pending_table();
  auto entry = table.find(ctx);
  if (entry == table.end()) return false;
  for (const auto& [id, pending] : entry->second) {
    if (pending.request->is_ready()) return true;
  }
  return false;
}

void release_system_http_owner(std::shared_ptr<qjs::Context> context) {
  PendingTable& table = pending_table();
  JSContext* only = context ? context->ctx : nullptr;
  for (auto entry = table.begin(); entry != table.end();) {
    if (only && entry->first != only) {
      ++entry;
      continue;
    }
    for (auto& [id, pending] : entry->second) {
      // Once cancel() returns, no completion callback is running on another thread or can start
      // later, so `ctx` is not woken after its release.
      pending.request->cancel();
      release_handle(entry->first, HandleKind::SystemHttpRequest, id);
    }
    // Erasing frees the stored resolve and reject functions, so the context must still exist at
    // this point.
    entry = table.erase(entry);
  }
}

void install_system_http_loop_hooks() {
  LoopModuleHooks hooks;
  hooks.drain = &dispatch_hook;
  hooks.has_pending_work = &has_ready_system_http_results;
  hooks.cleanup = &cleanup_hook;
  set_loop_module_hooks(LoopModule::SystemHttp, hooks);
}

}  // namespace NodeCompat::Qjs
