// The natives of the process object: script functions over the platform's process calls
// with their argument rules, results and script errors.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "nodecompat/core/exit_control.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/data/buffer_encoding.h"
#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/data/byte_view.h"
#include "nodecompat/process/process_module.h"
#include "nodecompat/process/stdin_reader.h"
#include "platform/process/process_environment.h"
#include "platform/process/process_state.h"
#include "platform/process/process_stdio.h"
#include "platform/process/process_usage.h"
#include "platform/process/system_names.h"
#include "engine/qjs.h"

namespace NodeCompat::Qjs {

namespace {

using Args = qjs::rest<qjs::Value>;

constexpr const char* kChunkTypeError = "stdio chunk must be a string, Buffer, ArrayBuffer, or TypedArray";
constexpr const char* kReadSizeError = "stdio read size must be a positive integer";

qjs::Value null_result(JSContext* ctx) { return qjs::Value(ctx, JS_NULL); }

// JS_GetException takes the pending exception out of the context and hands over a reference;
// freeing that reference completes the discard, and the context is clear for the next error.
void drop_exception(JSContext* ctx) { JS_FreeValue(ctx, JS_GetException(ctx)); }

// Needs a script exception already pending in ctx: the C++ exception only unwinds the native
// frames, while the script error itself stays in the context.
[[noreturn]] void throw_pending(JSContext* ctx) { throw qjs::exception(ctx); }

[[noreturn]] void throw_type_error(JSContext* ctx, const char* message) {
  JS_ThrowTypeError(ctx, "%s", message);
  throw_pending(ctx);
}

[[noreturn]] void throw_range_error(JSContext* ctx, const char* message) {
  JS_ThrowRangeError(ctx, "%s", message);
  throw_pending(ctx);
}

// ToInt32 or ToInt64; empty (the exception dropped) when the conversion throws.
template <typename T>
std::optional<T> integer_or_none(JSContext* ctx, JSValueConst v) {
  // The script's own conversion rules apply, so a value need not be a number: "12" gives 12, 3.9
  // gives 3, and NaN or undefined gives 0. Only a conversion that throws, as for a Symbol or a
  // throwing valueOf, gives an empty result.
  T out = 0;
  int rc = 0;
  if constexpr (sizeof(T) == 4) {
    rc = JS_ToInt32(ctx, &out, v);
  } else {
    rc = JS_ToInt64(ctx, &out, v);
  }
  // The exception must go before returning, because callers either raise an error of their own or
  // carry on with a default.
  if (rc < 0) {
    drop_exception(ctx);
    return std::nullopt;
  }
  return out;
}
constexpr auto int32_or_none = integer_or_none<int32_t>;
constexpr auto int64_or_none = integer_or_none<int64_t>;

// The string of a script value; never throws (a failed conversion gives "").
std::string text(const qjs::Value& v) { return value_text(v.context(), v.get()); }

// An explicit undefined counts as absent, so umask(undefined) takes the same path as umask(); null
// counts as present.
bool present(const Args& args, size_t index) { return args.size() > index && !args[index].isUndefined(); }

// An integer that fits in 32 signed bits as an integer value, any other as a double.
JSValue number_value(JSContext* ctx, int64_t v) {
  // 2147483647 stays an integer and 2147483648 becomes a double, which holds whole numbers exactly
  // up to 2^53.
  if (v >= INT32_MIN && v <= INT32_MAX) return JS_NewInt32(ctx, static_cast<int32_t>(v));
  return JS_NewFloat64(ctx, static_cast<double>(v));
}

qjs::Value make_hrtime_pair(JSContext* ctx, const ClockReading& r) {
  qjs::Value pair = qjs::Value::checked(ctx, JS_NewArray(ctx));
  // JS_SetPropertyUint32 takes ownership of the element even when it fails, so only the array is
  // left to release, and its wrapper does that during the throw.
  if (JS_SetPropertyUint32(ctx, pair.get(), 0, number_value(ctx, r.seconds)) < 0 ||
      JS_SetPropertyUint32(ctx, pair.get(), 1, number_value(ctx, r.nanoseconds)) < 0) {
    throw_pending(ctx);
  }
  return pair;
}

// A new object with the figures as number properties, in the given order.
struct Figure {
  const char* name;
  double value;
};
qjs::Value figures_object(qjs::Context& c, std::initializer_list<Figure> figures) {
  qjs::Value out = c.newObject();
  for (const Figure& f : figures) out.set(f.name, f.value);
  return out;
}

// The engine's counters are signed; a negative one is shown as 0 so that a script never sees a
// negative size.
double non_negative(int64_t v) { return v < 0 ? 0.0 : static_cast<double>(v); }

// The figures differ in scope: rss covers the whole process, the others only the engine runtime
// this context belongs to. The same counter fills external and arrayBuffers, so adding the two
// counts those bytes twice. JS_ComputeMemoryUsage walks the runtime's objects, so the call gets
// slower as the heap grows.
qjs::Value memory_usage(qjs::Context& c) {
  JSMemoryUsage usage{};
  JS_ComputeMemoryUsage(JS_GetRuntime(c.ctx), &usage);
  return figures_object(c, {{"rss", static_cast<double>(resident_set_size())},
                            {"heapTotal", non_negative(usage.malloc_size)},
                            {"heapUsed", non_negative(usage.memory_used_size)},
                            {"external", non_negative(usage.binary_object_size)},
                            {"arrayBuffers", non_negative(usage.binary_object_size)}});
}

// Entries written as a literal 0 are placeholders and not measurements; they keep the keys present
// for scripts that read them. maxRSS is given in KiB, so 1048576 bytes are reported as 1024.
qjs::Value resource_usage_object(qjs::Context& c) {
  const ResourceUsage u = resource_usage();
  auto d = [](uint64_t v) { return static_cast<double>(v); };
  return figures_object(c, {{"userCPUTime", d(u.userMicros)},
                            {"systemCPUTime", d(u.systemMicros)},
                            {"maxRSS", d(u.residentBytes / 1024)},
                            {"sharedMemorySize", 0},
                            {"unsharedDataSize", 0},
                            {"unsharedStackSize", 0},
                            {"minorPageFault", 0},
                            {"majorPageFault", 0},
                            {"swappedOut", 0},
                            {"fsRead", d(u.readOperations)},
                            {"fsWrite", d(u.writeOperations)},
                            {"ipcSent", 0},
                            {"ipcReceived", 0},
                            {"signalsCount", 0},
                            {"voluntaryContextSwitches", 0},
                            {"involuntaryContextSwitches", 0}});
}

// Without arguments the result is the time since the start, otherwise the difference to the given
// reading. The test is on the argument count and not on present(), so hrtime(undefined) fails the
// tuple check with a TypeError.
qjs::Value native_hrtime(qjs::Context& c, const Args& args) {
  if (args.empty()) return make_hrtime_pair(c.ctx, elapsed_since_start());
  JSContext* ctx = c.ctx;
  constexpr const char* kTuple = "time must be a [seconds, nanoseconds] tuple";
  if (!is_array_value(ctx, args[0].get())) throw_type_error(ctx, kTuple);
  int64_t parts[2] = {0, 0};
  for (uint32_t i = 0; i < 2; ++i) {
    // Reading an element can run script, such as a getter, and so can converting it. Whatever
    // either throws is replaced by the tuple TypeError. An absent element reads as undefined and
    // converts to 0, so [5] is taken as [5, 0].
    JSValue element = JS_GetPropertyUint32(ctx, args[0].get(), i);
    const bool ok = !JS_IsException(element) && JS_ToInt64(ctx, &parts[i], element) == 0;
    // Freed before the result is examined, so the failure path does not leak the element.
    JS_FreeValue(ctx, element);
    if (!ok) {
      drop_exception(ctx);
      throw_type_error(ctx, kTuple);
    }
  }
  return make_hrtime_pair(ctx, hrtime_since(parts[0], parts[1]));
}

// A single count of nanoseconds: 2 s and 5 ns give 2000000005. A BigInt keeps it exact, where a
// double would begin to lose single nanoseconds past 2^53, after about 104 days.
qjs::Value hrtime_bigint(qjs::Context& c) {
  const ClockReading r = elapsed_since_start();
  return qjs::Value::checked(c.ctx, JS_NewBigInt64(c.ctx, r.seconds * 1'000'000'000 + r.nanoseconds));
}

// The mask stays empty when no argument is given, which set_umask receives as a distinct case from
// a mask of 0. The range is checked before the platform call, so a rejected value changes nothing;
// the upper bound 0777 is octal, 511 in decimal. The result is the previous mask.
qjs::Value native_umask(qjs::Context& c, const Args& args) {
  std::optional<int32_t> mask;
  if (present(args, 0)) {
    mask = int32_or_none(c.ctx, args[0].get());
    if (!mask || *mask < 0 || *mask > 0777) throw_range_error(c.ctx, "mask must be between 0 and 0o777");
  }
  std::error_code ec;
  const uint32_t previous = set_umask(mask, ec);
  if (ec) throw_process_system_error(c.ctx, "umask", ec, {});
  return c.newValue(previous);
}

// The signal travels as text in either form: a name is passed on as it is, and a number becomes
// its decimal digits, so 9 is sent as "9" and 0 as "0". Without a signal argument SIGTERM is used.
bool native_kill(qjs::Context& c, const qjs::Value& pid_value, const Args& rest) {
  JSContext* ctx = c.ctx;
  const std::optional<int32_t> pid = int32_or_none(ctx, pid_value.get());
  if (!pid) throw_type_error(ctx, "pid must be an integer");
  std::string name = "SIGTERM";
  if (present(rest, 0)) {
    if (JS_IsNumber(rest[0].get())) {
      name = std::to_string(int32_or_none(ctx, rest[0].get()).value_or(0));
    } else {
      name = text(rest[0]);
    }
  }
  std::error_code ec;
  // The pid is passed as the error's subject, so it shows in the message; the thrower leaves it
  // out of `path` for this syscall.
  if (!kill_by_signal_name(*pid, name, ec)) throw_process_system_error(ctx, "kill", ec, std::to_string(*pid));
  return true;
}

qjs::Value native_chdir(qjs::Context& c, const qjs::Value& directory) {
  // The working directory belongs to the whole process, so a change made by a worker would also
  // move every other thread's relative paths. The check comes before the argument is even
  // converted.
  if (is_worker_context(c.ctx)) {
    NodeErrorInfo info;
    info.message = "process.chdir() is not supported in workers";
    info.code = "ERR_WORKER_UNSUPPORTED_OPERATION";
    throw_error_info(c.ctx, info);
    throw_pending(c.ctx);
  }
  const std::string dir = text(directory);
  std::error_code ec;
  if (!change_dir(dir, ec)) throw_process_system_error(c.ctx, "chdir", ec, dir);
  return null_result(c.ctx);
}

qjs::Value write_fd(qjs::Context& c, const qjs::Value& fd_value, const qjs::Value& chunk, const Args& rest) {
  JSContext* ctx = c.ctx;
  int32_t fd = 0;
  // A conversion error reaches the script unchanged here, unlike in read_fd, which replaces it
  // with its own RangeError.
  if (JS_ToInt32(ctx, &fd, fd_value.get()) < 0) throw_pending(ctx);
  const std::string encoding = present(rest, 0) ? text(rest[0]) : "utf8";
  // The whole chunk is converted before anything is written, so a chunk of the wrong type or an
  // unknown encoding leaves the descriptor untouched.
  const std::vector<uint8_t> bytes = stdio_chunk_to_bytes(ctx, chunk.get(), encoding);
  std::error_code ec;
  if (!write_stdio(fd, bytes.data(), bytes.size(), ec)) throw_process_system_error(ctx, "write", ec, {});
  return null_result(ctx);
}

qjs::Value read_fd(const std::shared_ptr<qjs::Context>& context, const qjs::Value& fd_value,
                   const qjs::Value& size_value) {
  JSContext* ctx = context->ctx;
  const std::optional<int32_t> fd = int32_or_none(ctx, fd_value.get());
  const std::optional<int64_t> size = int64_or_none(ctx, size_value.get());
  // One message serves a bad descriptor and a bad size alike. A size of 0.5 truncates to 0 and is
  // refused, as NaN is. Past this check the size is positive, so the cast to unsigned below cannot
  // turn a negative number into a huge count.
  if (!fd || !size || *size <= 0) throw_range_error(ctx, kReadSizeError);
  std::error_code ec;
  std::optional<std::vector<uint8_t>> bytes = read_stdin(*fd, static_cast<uint64_t>(*size), ec);
  if (!bytes) throw_process_system_error(ctx, "read", ec, {});
  // An empty read is no failure: it becomes a zero-length buffer, which is how the end of the
  // input appears to the script.
  return make_buffer(context, *bytes);
}

// An exit code never stops an exit: undefined, or a value whose conversion throws, counts as 0,
// and "3" counts as 3.
int32_t exit_code_of(JSContext* ctx, const qjs::Value& code) { return int32_or_none(ctx, code.get()).value_or(0); }

// No path hands a value back to the script. A worker ends through process_exit, a refused exit
// becomes an InternalError the script can catch, and an accepted one unwinds the running script.
qjs::Value native_exit(qjs::Context& c, const qjs::Value& code_value) {
  JSContext* ctx = c.ctx;
  const int32_t code = exit_code_of(ctx, code_value);
  if (is_worker_context(ctx)) process_exit(ctx, code);  // ends the worker's script
  if (!exit_from_context(ctx, code)) {
    JS_ThrowInternalError(ctx, "process.exit is unavailable while this generation is preparing");
    throw_pending(ctx);
  }
  // The host quits later; until then nothing of this script may go on, or the code after
  // `process.exit()` would still write what the exit was meant to prevent.
  unwind_taken_exit(ctx, code);
}

}  // namespace

void throw_process_system_error(JSContext* ctx, const char* syscall, const std::error_code& ec,
                                const std::string& subject) {
  // Each errno keeps its own name; a code outside the errno table reads as EIO.
  std::string name = "EIO";
  // Maps a platform-specific code to its portable errno where the category knows one. If it knows
  // none, the condition stays outside the generic category and the name remains EIO.
  const std::error_condition condition = ec.default_error_condition();
  if (condition.category() == std::generic_category()) {
    if (auto known = errno_name(condition.value())) name = std::string(*known);
  }
  NodeErrorInfo info;
  // A failed chdir to /x with ENOENT reads "ENOENT: <text>, chdir '/x'"; with an empty subject the
  // quoted part is left off.
  info.message = name + ": " + errno_message(name) + ", " + syscall;
  if (!subject.empty()) info.message += " '" + subject + "'";
  info.code = name;
  info.errno_value = errno_from_code(name, condition.value());
  info.syscall = syscall;
  // The string_view makes this a comparison of characters; comparing the bare pointer with the
  // literal would compare addresses. For setenv and unsetenv the `path` is the variable's name.
  if (!subject.empty() && std::string_view(syscall) != "kill") info.path = subject;
  throw_error_info(ctx, info);
  throw_pending(ctx);
}

std::vector<uint8_t> stdio_chunk_to_bytes(JSContext* ctx, JSValueConst chunk, const std::string& encoding) {
  std::vector<uint8_t> bytes;
  // Byte sources are tried first. A false result has two meanings, an unsuitable type or an
  // exception raised on the way, and the check below tells them apart so that the TypeError at the
  // end does not replace the script's own error.
  if (append_js_bytes(ctx, chunk, &bytes)) return bytes;
  if (JS_HasException(ctx)) throw_pending(ctx);  // an element of an Array threw
  if (JS_IsString(chunk)) {
    size_t length = 0;
    // The length is taken along because a script string may contain NUL characters, at which a
    // plain C string would end.
    const char* s = JS_ToCStringLen(ctx, &length, chunk);
    if (!s) throw_pending(ctx);
    std::optional<std::vector<uint8_t>> encoded =
        encode_string_named(std::string_view(s, length), encoding.empty() ? "utf-8" : encoding);
    // The encoded bytes are a copy of their own, so the engine's string can go before the outcome
    // is tested, which frees it for an unknown encoding too.
    JS_FreeCString(ctx, s);
    if (encoded) return std::move(*encoded);
  }
  throw_type_error(ctx, kChunkTypeError);
}

qjs::Value build_process_natives(const std::shared_ptr<qjs::Context>& context) {
  qjs::Context& c = *context;
  // The script functions live in the context, so one that held it strongly would form a cycle and
  // keep it alive for good. Functions that need only the engine context receive it as a parameter;
  // readFd needs the shared pointer to build its buffer and therefore captures this weak one.
  std::weak_ptr<qjs::Context> weak = context;
  qjs::Value natives = c.newObject();
  natives.set("environmentKeys", c.newFunction(
                                     [](qjs::Context& cx) {
                                       std::vector<std::string> keys;
                                       for (auto& [name, value] : read_environment()) keys.push_back(name);
                                       return cx.newValue(keys);
                                     },
                                     "environmentKeys"));
  natives.set("getEnv", c.newFunction([](const qjs::Value& name) { return get_env(text(name)); }, "getEnv"));
  natives.set("setEnv", c.newFunction(
                            [](qjs::Context& cx, const qjs::Value& name, const qjs::Value& value) {
                              // The key is kept as a string because the error names it; the value
                              // is left out of the error. Since text() does not throw, a name or
                              // value that cannot be converted is passed on as an empty string.
                              const std::string key = text(name);
                              std::error_code ec;
                              if (!set_env(key, text(value), ec)) throw_process_system_error(cx.ctx, "setenv", ec, key);
                              return null_result(cx.ctx);
                            },
                            "setEnv"));
  natives.set("unsetEnv", c.newFunction(
                              [](qjs::Context& cx, const qjs::Value& name) {
                                const std::string key = text(name);
                                std::error_code ec;
                                if (!unset_env(key, ec)) throw_process_system_error(cx.ctx, "unsetenv", ec, key);
                                return null_result(cx.ctx);
                              },
                              "unsetEnv"));
  natives.set("cwd", c.newFunction([] { return current_dir(); }, "cwd"));
  natives.set("chdir", c.newFunction(&native_chdir, "chdir"));
  natives.set("getTitle", c.newFunction([] { return get_title(); }, "getTitle"));
  natives.set("setTitle", c.newFunction(
                              [](qjs::Context& cx, const qjs::Value& title) {
                                std::error_code ec;
                                if (!set_title(text(title), ec)) throw_process_system_error(cx.ctx, "settitle", ec, {});
                                return null_result(cx.ctx);
                              },
                              "setTitle"));
  natives.set("umask", c.newFunction(&native_umask, "umask"));
  natives.set("kill", c.newFunction(&native_kill, "kill"));
  // Ends the whole process at once, whichever context calls it, without running destructors or
  // exit handlers.
  natives.set("abort", c.newFunction([] { std::abort(); }, "abort"));
  // Milliseconds become fractional seconds: 1500 is reported as 1.5.
  natives.set("uptime", c.newFunction([] { return static_cast<double>(uptime_ms()) / 1000.0; }, "uptime"));
  natives.set("rss", c.newFunction([] { return static_cast<double>(resident_set_size()); }, "rss"));
  natives.set("memoryUsage", c.newFunction(&memory_usage, "memoryUsage"));
  natives.set("cpuUsage", c.newFunction(
                              [](qjs::Context& cx) {
                                const CpuUsage u = cpu_usage();
                                return figures_object(cx, {{"user", static_cast<double>(u.user)},
                                                           {"system", static_cast<double>(u.system)}});
                              },
                              "cpuUsage"));
  natives.set("resourceUsage", c.newFunction(&resource_usage_object, "resourceUsage"));
  natives.set("hrtime", c.newFunction(&native_hrtime, "hrtime"));
  natives.set("hrtimeBigInt", c.newFunction(&hrtime_bigint, "hrtimeBigInt"));
  natives.set("writeFd", c.newFunction(&write_fd, "writeFd"));
  // Reads on the calling thread, so timers and I/O of this context wait until the read returns;
  // stdinRead, added below, leaves the waiting to a reader thread.
  natives.set("readFd", c.newFunction(
                            [weak](qjs::Context& cx, const qjs::Value& fd, const qjs::Value& size) {
                              auto strong = weak.lock();
                              if (!strong) return null_result(cx.ctx);
                              return read_fd(strong, fd, size);
                            },
                            "readFd"));
  add_stdin_natives(context, natives);
  // Unlike exit, this returns the outcome of the request to the script and unwinds nothing, so the
  // caller goes on running after it. Both turn their argument into a code by the same rule.
  natives.set("beginExit", c.newFunction(
                               [](qjs::Context& cx, const qjs::Value& code) {
                                 return request_exit(cx.ctx, exit_code_of(cx.ctx, code));
                               },
                               "beginExit"));
  natives.set("exit", c.newFunction(&native_exit, "exit"));
  return natives;
}

}  // namespace NodeCompat::Qjs
