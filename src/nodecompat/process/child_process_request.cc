#include "nodecompat/process/child_process_request.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "engine/qjs.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/core/received_value.h"
#include "nodecompat/data/buffer_encoding.h"
#include "nodecompat/data/buffer_receiver.h"
#include "nodecompat/data/byte_view.h"

namespace NodeCompat::Qjs {

namespace {

qjs::Value property(JSContext* ctx, JSValueConst object, const char* name) {
  return qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, object, name));
}

// ToBoolean; a failed conversion counts as false.
bool truthy(JSContext* ctx, const qjs::Value& value) { return JS_ToBool(ctx, value.get()) > 0; }

// ToInt32; a failed conversion drops its exception and answers false.
bool to_int32(JSContext* ctx, const qjs::Value& value, int32_t* out) {
  if (JS_ToInt32(ctx, out, value.get()) == 0) return true;
  JS_FreeValue(ctx, JS_GetException(ctx));
  return false;
}

void read_env_object(JSContext* ctx, JSValueConst object, ChildProcess::SpawnOptions& options) {
  JSPropertyEnum* props = nullptr;
  uint32_t count = 0;
  if (JS_GetOwnPropertyNames(ctx, &props, &count, object, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) {
    throw qjs::exception(ctx);
  }
  std::unordered_map<std::string, std::string> env;
  std::optional<qjs::exception> failed;
  for (uint32_t i = 0; i < count && !failed; ++i) {
    // The name as a string with its length: a C string would end it at a NUL.
    JSValue name = JS_AtomToString(ctx, props[i].atom);
    JSValue value = JS_IsException(name) ? JS_EXCEPTION : JS_GetProperty(ctx, object, props[i].atom);
    if (JS_IsException(name) || JS_IsException(value)) {
      failed.emplace(ctx);
    } else if (!JS_IsUndefined(value)) {
      // An undefined value is how scripts take a variable out of a copied environment
      // ({...process.env, NAME: undefined}): the child must not get it at all.
      env[value_text(ctx, name)] = value_text(ctx, value);
    }
    JS_FreeValue(ctx, name);
    JS_FreeValue(ctx, value);
  }
  JS_FreePropertyEnum(ctx, props, count);
  if (failed) throw *failed;
  options.env = std::move(env);
}

[[noreturn]] void throw_null_bytes(JSContext* ctx, const std::string& subject, const char* accepted,
                                   const std::string& text) {
  throw_error_info(ctx, make_invalid_arg_value_error(subject + " must be " + accepted + " without null bytes. Received " +
                                                     inspected_string(text)));
  throw qjs::exception(ctx);
}

bool has_null(const std::string& text) { return text.find('\0') != std::string::npos; }

StdioDescriptorResolver descriptor_resolver = nullptr;

// The host's own copy of a descriptor a script gave as a stdio entry: 0, 1 and 2 are the
// host's standard streams, any other number is looked up by the resolver. A number that
// names no open file is refused as Node refuses it, with EBADF, before anything starts.
platform::FileHandle stdio_descriptor(JSContext* ctx, int32_t given) {
  platform::FileHandle copy;
  if (given >= 0 && given <= 2) {
    copy = platform::FileHandle(::fcntl(given, F_DUPFD_CLOEXEC, 3));
  } else if (descriptor_resolver) {
    copy = descriptor_resolver(ctx, given);
  }
  if (copy.valid()) return copy;
  throw_error_info(ctx, make_system_error("spawn EBADF", "EBADF", -EBADF, "spawn", "", std::nullopt));
  throw qjs::exception(ctx);
}

}  // namespace

void set_stdio_descriptor_resolver(StdioDescriptorResolver resolver) { descriptor_resolver = resolver; }

void refuse_null_bytes(JSContext* ctx, const SpawnRequest& request, LauncherForm form) {
  constexpr const char* kString = "a string";
  constexpr const char* kPath = "a string, Uint8Array, or URL";
  if (form == LauncherForm::Fork) {
    // fork's file is fixed; the module path is the first argument.
    if (!request.args.empty() && has_null(request.args[0])) {
      throw_null_bytes(ctx, "The argument 'modulePath'", kPath, request.args[0]);
    }
  } else if (has_null(request.file)) {
    throw_null_bytes(ctx, form == LauncherForm::Exec ? "The argument 'command'" : "The argument 'file'", kString,
                     request.file);
  }
  for (size_t i = form == LauncherForm::Fork ? 1 : 0; i < request.args.size(); ++i) {
    if (has_null(request.args[i])) {
      throw_null_bytes(ctx, "The argument 'args[" + std::to_string(i) + "]'", kString, request.args[i]);
    }
  }
  const ChildProcess::SpawnOptions& o = request.options;
  if (has_null(o.cwd)) throw_null_bytes(ctx, "The property 'options.cwd'", kPath, o.cwd);
  if (has_null(request.shellPath)) throw_null_bytes(ctx, "The property 'options.shell'", kString, request.shellPath);
  if (!o.env) return;
  for (const auto& [name, value] : *o.env) {
    const std::string subject = "The property 'options.env['" + name + "']'";
    if (has_null(name)) throw_null_bytes(ctx, subject, kString, name);
    if (has_null(value)) throw_null_bytes(ctx, subject, kString, value);
  }
}

std::vector<std::string> array_to_strings(JSContext* ctx, JSValueConst array) {
  int32_t length = 0;
  if (JS_ToInt32(ctx, &length, property(ctx, array, "length").get()) != 0) throw qjs::exception(ctx);
  std::vector<std::string> out;
  for (int32_t i = 0; i < length; ++i) {
    qjs::Value element = qjs::Value::checked(ctx, JS_GetPropertyUint32(ctx, array, static_cast<uint32_t>(i)));
    out.push_back(value_text(ctx, element.get()));
  }
  return out;
}

void parse_spawn_options(JSContext* ctx, JSValueConst value, SpawnRequest& request, bool allow_shell) {
  if (!JS_IsObject(value)) return;
  ChildProcess::SpawnOptions& o = request.options;
  if (qjs::Value cwd = property(ctx, value, "cwd"); cwd.isString()) o.cwd = value_text(ctx, cwd.get());
  if (qjs::Value env = property(ctx, value, "env"); env.isObject()) read_env_object(ctx, env.get(), o);
  if (qjs::Value hide = property(ctx, value, "windowsHide"); !hide.isUndefined()) o.windowsHide = truthy(ctx, hide);
  if (qjs::Value detached = property(ctx, value, "detached"); !detached.isUndefined()) {
    o.detached = truthy(ctx, detached);
  }
  // A string sets all three descriptors, an array each its own; any other entry (a missing
  // one included) leaves its descriptor a pipe.
  auto kind_of = [](const std::string& mode, ChildProcess::StdioKind current) {
    if (mode == "inherit") return ChildProcess::StdioKind::Inherit;
    if (mode == "ignore") return ChildProcess::StdioKind::Ignore;
    return current;
  };
  qjs::Value stdio = property(ctx, value, "stdio");
  if (stdio.isString()) {
    const std::string mode = value_text(ctx, stdio.get());
    for (ChildProcess::StdioKind& kind : o.stdio) kind = kind_of(mode, kind);
  } else if (JS_IsArray(stdio.get())) {
    int32_t length = 0;
    if (JS_ToInt32(ctx, &length, property(ctx, stdio.get(), "length").get()) != 0) throw qjs::exception(ctx);
    for (uint32_t fd = 0; fd < o.stdio.size() && static_cast<int32_t>(fd) < length; ++fd) {
      qjs::Value entry = qjs::Value::checked(ctx, JS_GetPropertyUint32(ctx, stdio.get(), fd));
      // A descriptor, given as a number or as an object with a numeric `fd` (a stream).
      qjs::Value number = entry.isObject() ? property(ctx, entry.get(), "fd") : entry;
      if (JS_IsNumber(number.get())) {
        int32_t given = -1;
        to_int32(ctx, number, &given);
        o.descriptors[fd] = std::make_shared<const platform::FileHandle>(stdio_descriptor(ctx, given));
        o.stdio[fd] = ChildProcess::StdioKind::Descriptor;
      } else {
        o.stdio[fd] = kind_of(value_text(ctx, entry.get()), o.stdio[fd]);
      }
    }
  }
  if (qjs::Value max = property(ctx, value, "maxBuffer"); !max.isUndefined()) {
    // A whole count of bytes; Infinity, as scripts write "no limit", and counts past 32
    // bits stand as they are instead of wrapping to the default.
    double n = 0;
    if (JS_ToFloat64(ctx, &n, max.get()) != 0) {
      JS_FreeValue(ctx, JS_GetException(ctx));
    } else if (n >= 1) {
      o.maxBuffer = n >= std::ldexp(1.0, 64) ? UINT64_MAX : static_cast<uint64_t>(n);
    }
  }
  if (qjs::Value encoding = property(ctx, value, "encoding"); encoding.isString()) {
    request.encoding = value_text(ctx, encoding.get());
  }
  if (qjs::Value timeout = property(ctx, value, "timeout"); !timeout.isUndefined()) {
    int32_t n = 0;
    o.timeout = to_int32(ctx, timeout, &n) ? n : 0;
  }
  if (!allow_shell) return;
  qjs::Value shell = property(ctx, value, "shell");
  if (shell.isString()) {
    request.shell = true;
    request.shellPath = value_text(ctx, shell.get());
  } else if (!shell.isUndefined()) {
    request.shell = truthy(ctx, shell);
  }
}

void read_sync_input(JSContext* ctx, JSValueConst value, SpawnRequest& request) {
  if (!JS_IsObject(value)) return;
  qjs::Value input = property(ctx, value, "input");
  // A falsy input (an empty text included) is no input.
  if (!truthy(ctx, input)) return;
  std::vector<uint8_t> bytes;
  if (input.isString()) {
    bytes = detail::encode_or_throw(ctx, input.get(), request.encoding);
  } else if (!(JS_GetTypedArrayType(input.get()) >= 0 || acquire_data_view_bytes(ctx, input.get())) ||
             !append_view_bytes(ctx, input.get(), &bytes)) {
    throw_error_info(ctx, make_invalid_arg_type_error(
                              "The \"options.stdio[0]\" property must be of type string or an instance of Buffer, "
                              "TypedArray, or DataView. Received " + received_value(input)));
    throw qjs::exception(ctx);
  }
  request.options.input.assign(bytes.begin(), bytes.end());
}

bool parse_spawn_arguments(JSContext* ctx, int argc, JSValueConst* argv, SpawnRequest& request) {
  if (argc == 0) return false;
  request.file = value_text(ctx, argv[0]);
  int options_index = 1;
  // A null or undefined list is an empty one: the options still follow it.
  if (argc >= 2 && (JS_IsArray(argv[1]) || JS_IsNull(argv[1]) || JS_IsUndefined(argv[1]))) {
    if (JS_IsArray(argv[1])) request.args = array_to_strings(ctx, argv[1]);
    options_index = 2;
  }
  if (argc > options_index) parse_spawn_options(ctx, argv[options_index], request, true);
  refuse_null_bytes(ctx, request, LauncherForm::Spawn);
  if (request.file.empty()) return false;
  if (is_powershell_command_call(request) && request.options.piped(0)) {
    request.options.stdio[0] = ChildProcess::StdioKind::Ignore;
  }
  if (request.shell) apply_shell(request);
  return true;
}

bool is_powershell_command_call(const SpawnRequest& request) {
  if (request.file.empty() || request.args.empty()) return false;
  std::string name = request.file.substr(request.file.find_last_of("/\\") + 1);
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) name.erase(0, 2);
  if (!is_valid_utf8(ByteSpan(reinterpret_cast<const uint8_t*>(name.data()), name.size()))) {
    throw std::runtime_error("Cannot convert UTF-8 to UTF-16");
  }
  to_lower_ascii(name);
  if (name != "powershell.exe" && name != "powershell") return false;
  bool no_exit = false;
  size_t command = request.args.size();
  for (size_t i = 0; i < request.args.size(); ++i) {
    std::string arg = request.args[i];
    to_lower_ascii(arg);
    if (arg == "-noexit") no_exit = true;
    if (arg == "-command") command = i;
  }
  if (no_exit || command + 1 >= request.args.size()) return false;
  std::string next = request.args[command + 1];
  return to_lower_ascii(next) != "-";
}

std::string quote_command_argument(const std::string& text) {
  if (text.find_first_of(" \t\"") == std::string::npos) return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string join_command_line(const std::string& file, const std::vector<std::string>& args) {
  // The file is the shell text itself, so "npm install" runs as a command line.
  std::string line = file;
  for (const std::string& arg : args) line += " " + quote_command_argument(arg);
  return line;
}

void apply_shell(SpawnRequest& request) {
  std::string command = request.shellCommandLine ? request.file : join_command_line(request.file, request.args);
  request.file = request.shellPath.empty() ? kDefaultShell : request.shellPath;
  request.args = {"-c", std::move(command)};
}

}  // namespace NodeCompat::Qjs
