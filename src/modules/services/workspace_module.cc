/*
 * Publishes the workspace service to scripts as the module plim:workspace. Installing creates one
 * service for the context and registers the exports, whose closures differ just in the name they
 * pass on. A call goes through guarded into dispatch, which looks up the context's service, checks
 * and converts the arguments, and turns the service's answer into script values. Bad arguments
 * leave as WorkspaceError with a detail text; after teardown a call finds no service and fails
 * with WORKSPACE_WRONG_OWNER.
 */
#include "modules/services/workspace_module.h"

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/qjs.h"
#include "modules/services/workspace_service.h"
#include "modules/services/service_errors.h"
#include "modules/services/service_json.h"

namespace {

using plim::services::json_from_script;
using plim::services::script_from_json;

using Yelt::Workspace::WorkspaceError;
using Yelt::Workspace::WorkspaceService;
using nlohmann::json;

// The one option writeAtomic accepts is short: with a 64-digit digest, compact JSON takes 85
// characters.
constexpr size_t kMaxOptionsText = 1024;

// One service per context. Installation, every call and teardown run on the context's
// own thread, so the map takes no lock.
std::map<JSContext*, std::unique_ptr<WorkspaceService>>& registry() {
  static std::map<JSContext*, std::unique_ptr<WorkspaceService>> services;
  return services;
}

[[noreturn]] void invalid(const std::string& detail) { throw WorkspaceError("WORKSPACE_INVALID_ARGUMENT", detail); }

// The signature each export is refused with when its argument count is wrong.
std::string usage(const std::string& name) {
  if (name == "openRoot") return "openRoot(path)";
  if (name == "closeRoot") return "closeRoot(handle)";
  if (name == "writeAtomic") return "writeAtomic(handle, path, data, { expectedDigest })";
  if (name == "list") return "list(handle, path, maxEntries)";
  // Any name not tested above gets the signature of read, so a new export needs its own line here.
  return "read(handle, path, maxBytes)";
}

void require_count(const std::vector<qjs::Value>& args, size_t count, const std::string& name) {
  // Surplus arguments are refused like missing ones: closeRoot with two gives "closeRoot(handle)
  // takes 1 argument, was given 2".
  if (args.size() != count)
    invalid(usage(name) + " takes " + std::to_string(count) + " argument" + (count == 1 ? "" : "s") + ", was given " +
            std::to_string(args.size()));
}

// An integral number from `low` to `high`; BigInts, strings and booleans are refused.
uint64_t whole_number(const qjs::Value& value, double low, double high, const std::string& what) {
  // Always throws, so d is set wherever it is read below. The bounds are printed as unsigned
  // integers and so must be whole and not negative.
  const auto refuse = [&] {
    invalid(what + " must be a whole number from " + std::to_string(static_cast<uint64_t>(low)) + " to " +
            std::to_string(static_cast<uint64_t>(high)));
  };
  double d;
  const int tag = JS_VALUE_GET_TAG(value.get());
  // The engine holds a number either as an int or as a double, so both forms are taken.
  if (tag == JS_TAG_INT) {
    d = JS_VALUE_GET_INT(value.get());
  } else if (JS_TAG_IS_FLOAT64(tag)) {
    d = JS_VALUE_GET_FLOAT64(value.get());
  } else {
    refuse();
  }
  // Range and wholeness are settled before the cast, which is undefined for a double outside
  // uint64_t. 2.5 fails because trunc gives 2.
  if (!std::isfinite(d) || d < low || d > high || std::trunc(d) != d) refuse();
  return static_cast<uint64_t>(d);
}

std::string string_argument(JSContext* ctx, const qjs::Value& value, const std::string& what) {
  if (!value.isString()) invalid(what + " must be a string");
  size_t length = 0;
  const char* chars = JS_ToCStringLen(ctx, &length, value.get());
  if (!chars) throw qjs::exception(ctx);
  // Built with the explicit length, so a NUL inside the script's string is kept instead of cutting
  // the text short.
  std::string text(chars, length);
  JS_FreeCString(ctx, chars);
  return text;
}

json options_json(JSContext* ctx, const qjs::Value& value) {
  // Just the conversion is judged here. An empty object that converts passes on and is refused by
  // writeAtomic, which checks the key and the digest's form.
  std::optional<json> parsed = json_from_script(ctx, value, kMaxOptionsText);
  if (!parsed)
    invalid("writeAtomic: the options (4th argument) must be { expectedDigest: <the digest read> } or "
            "{ expectedDigest: null } for a new file");
  return std::move(*parsed);
}

qjs::Value from_json(JSContext* ctx, const json& value) { return script_from_json(ctx, value, "<plim:workspace>"); }

// The bytes a Uint8Array views, in place (no other view or buffer kind is taken).
std::pair<const uint8_t*, size_t> uint8_bytes(JSContext* ctx, const qjs::Value& value) {
  // The limit is spelled out in this text while the check below uses kMaxContentBytes, so the two
  // must change together.
  constexpr const char* kShape = "writeAtomic: the data (3rd argument) must be a Uint8Array of at most 32 MiB";
  if (JS_GetTypedArrayType(value.get()) != JS_TYPED_ARRAY_UINT8) invalid(kShape);
  size_t offset = 0, length = 0, element = 0;
  qjs::Value buffer = qjs::Value::checked(ctx, JS_GetTypedArrayBuffer(ctx, value.get(), &offset, &length, &element));
  size_t size = 0;
  uint8_t* data = JS_GetArrayBuffer(ctx, &size, buffer.get());
  // A null result can leave an engine exception pending. It is dropped here, because the checks
  // below decide whether null is acceptable.
  if (!data) JS_FreeValue(ctx, JS_GetException(ctx));
  // Comparing offset first keeps size - offset from wrapping, as offset + length could. With size
  // 10 and offset 4, length 6 passes and 7 is refused.
  if (element != 1 || offset > size || length > size - offset) invalid(kShape);
  if (length > Yelt::Workspace::kMaxContentBytes || (!data && length != 0)) invalid(kShape);
  return {data ? data + offset : nullptr, length};
}

// Ends in a comma because string_argument appends " must be a string".
std::string path_shape(const char* name) {
  return std::string(name) + ": the path (2nd argument), relative to the root with / between its names,";
}

qjs::Value dispatch(qjs::Context& c, const std::vector<qjs::Value>& args, const std::string& name) {
  JSContext* ctx = c.ctx;
  const auto found = registry().find(ctx);
  if (found == registry().end()) throw WorkspaceError("WORKSPACE_WRONG_OWNER");
  WorkspaceService& service = *found->second;
  // Guards the args[0] read for the handle, which happens before the exact count is checked.
  if (args.empty()) invalid(usage(name) + " was given no arguments");

  if (name == "openRoot") {
    require_count(args, 1, name);
    return from_json(ctx, service.openRoot(string_argument(ctx, args[0], "openRoot: the path, an absolute folder,")));
  }
  const uint64_t handle = whole_number(args[0], 1, static_cast<double>(WorkspaceService::kMaxHandle),
                                       name + ": the handle (1st argument), the handle openRoot returned,");
  if (name == "closeRoot") {
    require_count(args, 1, name);
    service.closeRoot(handle);
    return qjs::Value();
  }
  if (name == "writeAtomic") {
    require_count(args, 4, name);
    const auto [data, size] = uint8_bytes(ctx, args[2]);
    const json options = options_json(ctx, args[3]);
    const std::string path = string_argument(ctx, args[1], path_shape("writeAtomic"));
    return from_json(ctx, service.writeAtomic(handle, path, data, size, options));
  }
  require_count(args, 3, name);
  if (name == "list") {
    const uint64_t max = whole_number(args[2], 1, static_cast<double>(WorkspaceService::kMaxListEntries),
                                      "list: maxEntries (3rd argument)");
    return from_json(ctx, service.list(handle, string_argument(ctx, args[1], path_shape("list")), max));
  }
  // Reached by every name without a branch above, so an export added without one would run as
  // read. Unlike list, a maximum of 0 is allowed.
  const uint64_t max = whole_number(args[2], 0, static_cast<double>(Yelt::Workspace::kMaxContentBytes),
                                    "read: maxBytes (3rd argument)");
  const Yelt::Workspace::ReadResult taken = service.read(handle, string_argument(ctx, args[1], path_shape("read")), max);
  qjs::Value out = from_json(ctx, taken.info);
  out.set("bytes", qjs::Value::checked(ctx, JS_NewUint8ArrayCopy(
                                                ctx, reinterpret_cast<const uint8_t*>(taken.bytes.data()),
                                                taken.bytes.size())));
  return out;
}

qjs::Value guarded(qjs::Context& c, const std::vector<qjs::Value>& args, const std::string& name) {
  return plim::services::call_guarded<WorkspaceError>(c, "WORKSPACE_IO_FAILED", [&] { return dispatch(c, args, name); },
                                                      JS_PROP_C_W_E);
}

}  // namespace

void install_workspace_module(std::shared_ptr<qjs::Context> context) {
  // A context that already has a service keeps it, along with its open roots.
  registry().try_emplace(context->ctx, std::make_unique<WorkspaceService>());
  qjs::Context::Module& module = context->addModule("plim:workspace");
  for (const char* name : {"openRoot", "closeRoot", "read", "list", "writeAtomic"}) {
    module.add(name, context->newFunction(
                         [export_name = std::string(name)](qjs::Context& c, qjs::rest<qjs::Value> args) {
                           return guarded(c, args, export_name);
                         },
                         name));
  }
}

// The key is a raw pointer: an entry left behind would be picked up by a later context created at
// the same address.
void teardown_workspace_module(JSContext* ctx) { registry().erase(ctx); }
