/*
 * Exposes a process service to scripts as a module whose exports share one path: the function made
 * at installation calls guarded, which calls dispatch, which picks the operation by export name.
 * Dispatch checks the arguments, finds the calling context's service in a map shared by the
 * contexts, and turns the result back into a script value. Failures travel as C++ exceptions and
 * become script errors at the guard. A context must be installed before its exports can find a
 * service; teardown takes it out of the map again.
 */
#include "modules/services/process_module.h"

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/qjs.h"
#include "modules/services/process_service.h"
#include "modules/services/service_errors.h"
#include "modules/services/service_json.h"

namespace {

using plim::services::json_from_script;
using plim::services::script_from_json;

using Yelt::Process::ProcessError;
using Yelt::Process::ProcessService;
using nlohmann::json;

constexpr size_t kMaxJsonText = 1048576;
// A double because it is compared with script numbers; it bounds one write's bytes and read's
// maxBytes.
constexpr double kMaxIo = 65536;

// One service per context. Installation, every call and teardown run on the context's
// own thread, so the map takes no lock; whatever is left in it goes at program exit.
std::map<JSContext*, std::unique_ptr<ProcessService>>& registry() {
  static std::map<JSContext*, std::unique_ptr<ProcessService>> services;
  return services;
}

[[noreturn]] void invalid(const std::string& detail) { throw ProcessError("PROCESS_INVALID_ARGUMENT", detail); }

// The signature each export is refused with when its arguments do not fit it.
std::string usage(const std::string& name) {
  if (name == "spawn") return "spawn({ argv, cwd, env })";
  if (name == "write") return "write(handle, bytes)";
  if (name == "read") return "read(handle, 'stdout' or 'stderr', maxBytes?)";
  if (name == "terminate") return "terminate(handle, { graceMs, forceMs }?)";
  return name + "(handle)";
}

[[noreturn]] void wrong_count(const std::vector<qjs::Value>& args, const std::string& name) {
  invalid(usage(name) + " was given " + std::to_string(args.size()) + " argument" + (args.size() == 1 ? "" : "s"));
}

// A positive integral number up to `high`; BigInts, strings and booleans are refused.
uint64_t whole_number(const qjs::Value& value, double high, const std::string& what) {
  // Leaves by exception, so d is set whenever the range test below is reached.
  const auto refuse = [&] {
    invalid(what + " must be a whole number from 1 to " + std::to_string(static_cast<uint64_t>(high)));
  };
  double d;
  const int tag = JS_VALUE_GET_TAG(value.get());
  // The engine may hold the same number as an int or as a double, so both tags are accepted; there
  // is no conversion, so "5" is refused.
  if (tag == JS_TAG_INT) {
    d = JS_VALUE_GET_INT(value.get());
  } else if (JS_TAG_IS_FLOAT64(tag)) {
    d = JS_VALUE_GET_FLOAT64(value.get());
  } else {
    refuse();
  }
  // The finite test comes first and the range is checked before the cast, so the cast cannot
  // overflow. 2.5 is refused because trunc gives 2, and NaN because it is not finite.
  if (!std::isfinite(d) || d < 1 || d > high || std::trunc(d) != d) refuse();
  return static_cast<uint64_t>(d);
}

// An empty answer covers a value with no JSON form, too long a text and too deep a nesting. A
// number or an array still passes here and is refused later, by the service's check that the
// options are an object.
json to_json(JSContext* ctx, const qjs::Value& value, const char* what) {
  std::optional<json> parsed = json_from_script(ctx, value, kMaxJsonText);
  if (!parsed) invalid(std::string(what) + " must be an object that JSON can carry");
  return std::move(*parsed);
}

qjs::Value from_json(JSContext* ctx, const json& value) { return script_from_json(ctx, value, "<plim:process>"); }

// The bytes of a Uint8Array, in place. A detached buffer passes only as no bytes at all.
std::pair<const uint8_t*, size_t> uint8_bytes(JSContext* ctx, const qjs::Value& value) {
  constexpr const char* kShape = "write: the bytes (2nd argument) must be a Uint8Array of at most 65536 bytes";
  if (JS_GetTypedArrayType(value.get()) != JS_TYPED_ARRAY_UINT8) invalid(kShape);
  size_t offset = 0, length = 0;
  JSValue buffer = JS_GetTypedArrayBuffer(ctx, value.get(), &offset, &length, nullptr);
  if (JS_IsException(buffer)) {  // its buffer was detached: the view has no bytes left
    // Taking the pending exception clears it from the context; left there, it could surface in a
    // later engine call.
    JS_FreeValue(ctx, JS_GetException(ctx));
    return {nullptr, 0};
  }
  qjs::Value owned(ctx, buffer);
  if (length > kMaxIo) invalid(kShape);
  size_t size = 0;
  uint8_t* data = JS_GetArrayBuffer(ctx, &size, owned.get());
  if (!data) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    if (length != 0) invalid(kShape);
    return {nullptr, 0};
  }
  // Written as a subtraction so that offset + length cannot wrap around; the first test keeps size
  // - offset from going below zero. With size 16 and offset 10, a length up to 6 passes.
  if (offset > size || length > size - offset) invalid(kShape);
  return {data + offset, length};
}

// The count is checked before an argument is read, since args[0] and its neighbours are indexed
// directly. The handle is parsed once for all operations except spawn, which has none yet.
qjs::Value dispatch(qjs::Context& c, const std::vector<qjs::Value>& args, const std::string& name) {
  JSContext* ctx = c.ctx;
  if (args.empty()) wrong_count(args, name);
  const auto found = registry().find(ctx);
  if (found == registry().end()) throw ProcessError("PROCESS_WRONG_OWNER");
  ProcessService& service = *found->second;

  if (name == "spawn") {
    if (args.size() != 1) wrong_count(args, name);
    const uint64_t handle = service.spawn(to_json(ctx, args[0], "spawn: the options (1st argument)"));
    // The cast to double is exact because the service hands out no handle above 2^53 - 1.
    return qjs::Value(ctx, JS_NewFloat64(ctx, static_cast<double>(handle)));
  }
  const uint64_t handle = whole_number(args[0], static_cast<double>(ProcessService::kMaxHandle),
                                       name + ": the handle (1st argument), the number spawn returned,");
  if (name == "write") {
    if (args.size() != 2) wrong_count(args, name);
    // The pointer goes straight into the script's own buffer, so no script code may run between
    // this line and the write.
    const auto [data, size] = uint8_bytes(ctx, args[1]);
    const uint64_t accepted = service.write(handle, data, size);
    return qjs::Value(ctx, JS_NewFloat64(ctx, static_cast<double>(accepted)));
  }
  if (name == "read") {
    if (args.size() != 2 && args.size() != 3) wrong_count(args, name);
    if (!args[1].isString()) invalid("read: the stream (2nd argument) must be 'stdout' or 'stderr'");
    const uint64_t max = args.size() == 3 ? whole_number(args[2], kMaxIo, "read: maxBytes (3rd argument)") : 65536;
    const std::string stream = args[1].toString();
    const Yelt::Process::ReadResult taken = service.read(handle, stream, max);
    qjs::Value out = c.newObject();
    out.set("eof", taken.eof);
    out.set("failed", taken.failed);
    out.set("bytes", qjs::Value::checked(ctx, JS_NewUint8ArrayCopy(ctx, reinterpret_cast<const uint8_t*>(
                                                                            taken.bytes.data()),
                                                                        taken.bytes.size())));
    return out;
  }
  if (name == "terminate") {
    if (args.size() > 2) wrong_count(args, name);
    // Without a second argument the service gets an empty object and applies its own default
    // times.
    const json options = args.size() == 2 ? to_json(ctx, args[1], "terminate: the options (2nd argument)") : json::object();
    return from_json(ctx, service.terminate(handle, options));
  }
  if (args.size() == 1) {
    if (name == "status") return from_json(ctx, service.status(handle));
    if (name == "closeStdin") {
      service.closeStdin(handle);
    } else {
      // Of the installed names only close can get here; a new export with one argument needs its
      // own branch above, or it would close the child.
      service.close(handle);
    }
    return qjs::Value();
  }
  // Reached by status, closeStdin and close when they are given more than one argument.
  wrong_count(args, name);
}

// A ProcessError keeps its own code and detail. Anything else, such as an exception thrown by a
// getter while the options are stringified, reaches the script as PROCESS_OPERATION_FAILED.
qjs::Value guarded(qjs::Context& c, const std::vector<qjs::Value>& args, const std::string& name) {
  return plim::services::call_guarded<ProcessError>(c, "PROCESS_OPERATION_FAILED", [&] { return dispatch(c, args, name); });
}

}  // namespace

void install_process_module(std::shared_ptr<qjs::Context> context) {
  // A second installation for the same context keeps the service already there, along with its
  // children and handles.
  registry().try_emplace(context->ctx, std::make_unique<ProcessService>());
  qjs::Context::Module& module = context->addModule("plim:process");
  for (const char* name : {"spawn", "write", "closeStdin", "read", "status", "terminate", "close"}) {
    module.add(name, context->newFunction(
                         [export_name = std::string(name)](qjs::Context& c, qjs::rest<qjs::Value> args) {
                           return guarded(c, args, export_name);
                         },
                         name));
  }
}

// Erasing runs the service's destructor, which kills and waits for remaining children, so this
// call can block for a while. A context without a service is ignored.
void teardown_process_module(JSContext* ctx) { registry().erase(ctx); }
