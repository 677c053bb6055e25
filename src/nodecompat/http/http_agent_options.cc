/*
 * Converts between script values and the native records of an HTTP agent. parse_agent_options
 * reads an options object into HttpAgentOptions, filling in defaults and throwing on values it
 * refuses; make_agent_snapshot_object goes the other way and builds a plain script object from an
 * HttpAgentSnapshot. Both use the same encodings, so a change to the scheduling numbers or the "no
 * limit" value must be made on both sides.
 */
#include "nodecompat/http/http_agent_options.h"

#include <string>

#include "nodecompat/core/node_error_info.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/net/throw_node_error.h"

namespace NodeCompat::Qjs {

namespace {

// Stored in an int64_t option this becomes -1; the snapshot's cast back to uint64_t turns -1 into
// UINT64_MAX again.
constexpr uint64_t kNoLimit = UINT64_MAX;

// Only undefined selects the fallback. Anything else is converted as a number first, so null gives
// 0 and 1.5 gives 1, and the range is checked on the result.
int32_t read_milliseconds(JSContext* ctx, JSValueConst options, const char* name, int32_t fallback) {
  qjs::Value value = get_property(ctx, options, name);
  if (value.isUndefined()) return fallback;
  int64_t ms = 0;
  bool converted = JS_ToInt64Ext(ctx, &ms, value.get()) == 0;
  if (!converted) JS_FreeValue(ctx, JS_GetException(ctx));  // the RangeError takes its place
  // 2147483647 is the largest int32_t, so the cast at the end loses nothing.
  if (!converted || ms < 0 || ms > 2147483647) {
    throw_node_error(ctx, make_out_of_range_error(std::string(name) + " must be a non-negative integer"));
  }
  return static_cast<int32_t>(ms);
}

// A double is exact only up to 2^53; larger counts are rounded, so UINT64_MAX reaches the script
// as 18446744073709551616.
qjs::Value unsigned_number(JSContext* ctx, uint64_t count) {
  return qjs::Value(ctx, JS_NewFloat64(ctx, static_cast<double>(count)));
}

// QuickJS takes over the value even when setting the property fails, so it is released in either
// case and must not be freed here again.
void set(JSContext* ctx, JSValueConst object, const char* name, qjs::Value value) {
  if (JS_SetPropertyStr(ctx, object, name, value.release()) < 0) throw qjs::exception(ctx);
}

}  // namespace

HttpAgentOptions parse_agent_options(JSContext* ctx, JSValueConst options) {
  HttpAgentOptions out;
  qjs::Value keep_alive = get_property(ctx, options, "keepAlive");
  // JS_ToBool follows script truthiness, so a non-empty string enables it too. The comparison with
  // 1 keeps its error result, -1, from counting as true.
  out.keepAlive = !keep_alive.isUndefined() && JS_ToBool(ctx, keep_alive.get()) == 1;
  out.maxSockets = static_cast<int64_t>(read_positive_integer_option(ctx, options, "maxSockets", kNoLimit));
  out.maxTotalSockets = static_cast<int64_t>(read_positive_integer_option(ctx, options, "maxTotalSockets", kNoLimit));
  out.maxFreeSockets = static_cast<int64_t>(read_positive_integer_option(ctx, options, "maxFreeSockets", 256));
  out.keepAliveMsecs = read_milliseconds(ctx, options, "keepAliveMsecs", 1000);
  out.timeout = read_milliseconds(ctx, options, "timeout", 0);
  out.agentKeepAliveTimeoutBuffer = read_milliseconds(ctx, options, "agentKeepAliveTimeoutBuffer", 1000);
  std::string scheduling = read_string_option(ctx, options, "scheduling");
  if (scheduling.empty() || scheduling == "lifo") {
    // 1 stands for "lifo" and 0 for "fifo", which is how the snapshot reads the field back. An
    // empty string selects "lifo".
    out.scheduling = 1;
  } else if (scheduling == "fifo") {
    out.scheduling = 0;
  } else {
    NodeErrorInfo info = make_invalid_arg_value_error("scheduling must be 'fifo' or 'lifo'");
    info.constructor_name = "TypeError";
    throw_node_error(ctx, info);
  }
  return out;
}

qjs::Value make_agent_snapshot_object(JSContext* ctx, const HttpAgentSnapshot& snapshot) {
  qjs::Value object = qjs::Value::checked(ctx, JS_NewObject(ctx));
  // A borrowed handle, valid while `object` lives. If a later step throws, `object` frees the
  // partly built result.
  JSValueConst o = object.get();
  set(ctx, o, "id", qjs::Value(ctx, JS_NewInt32(ctx, snapshot.id)));
  set(ctx, o, "generation", unsigned_number(ctx, snapshot.generation));
  set(ctx, o, "destroyed", qjs::Value(ctx, JS_NewBool(ctx, snapshot.destroyed)));
  set(ctx, o, "keepAlive", qjs::Value(ctx, JS_NewBool(ctx, snapshot.keepAlive)));
  set(ctx, o, "scheduling", new_string_value(ctx, snapshot.scheduling ? "lifo" : "fifo"));
  set(ctx, o, "maxSockets", unsigned_number(ctx, static_cast<uint64_t>(snapshot.maxSockets)));
  set(ctx, o, "maxTotalSockets", unsigned_number(ctx, static_cast<uint64_t>(snapshot.maxTotalSockets)));
  set(ctx, o, "maxFreeSockets", unsigned_number(ctx, static_cast<uint64_t>(snapshot.maxFreeSockets)));
  set(ctx, o, "activeSockets", unsigned_number(ctx, snapshot.activeSockets));
  set(ctx, o, "freeSockets", unsigned_number(ctx, snapshot.freeSockets));
  set(ctx, o, "totalSockets", unsigned_number(ctx, snapshot.totalSockets));
  set(ctx, o, "queuedRequests", unsigned_number(ctx, snapshot.queuedRequests));
  set(ctx, o, "originCount", unsigned_number(ctx, snapshot.originCount));
  set(ctx, o, "timeout", qjs::Value(ctx, JS_NewInt32(ctx, snapshot.timeout)));
  set(ctx, o, "keepAliveMsecs", qjs::Value(ctx, JS_NewInt32(ctx, snapshot.keepAliveMsecs)));
  qjs::Value origins = new_array_value(ctx);
  uint32_t index = 0;
  for (const HttpAgentOriginCounts& counts : snapshot.origins) {
    qjs::Value origin = qjs::Value::checked(ctx, JS_NewObject(ctx));
    set(ctx, origin.get(), "origin", new_string_value(ctx, counts.origin));
    set(ctx, origin.get(), "activeSockets", unsigned_number(ctx, counts.activeSockets));
    set(ctx, origin.get(), "freeSockets", unsigned_number(ctx, counts.freeSockets));
    set(ctx, origin.get(), "totalSockets", unsigned_number(ctx, counts.totalSockets));
    // The index grows by one per record, so the array has no gaps and keeps the snapshot's order.
    // As in set, the call takes ownership of the released value.
    if (JS_SetPropertyUint32(ctx, origins.get(), index++, origin.release()) < 0) throw qjs::exception(ctx);
  }
  set(ctx, o, "origins", std::move(origins));
  return object;
}

}  // namespace NodeCompat::Qjs
