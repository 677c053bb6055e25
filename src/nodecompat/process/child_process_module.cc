#include "nodecompat/process/child_process_module.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "common/utf.h"
#include "engine/qjs.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/native_emitter.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/core/script_gate.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/data/buffer_encoding.h"
#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/data/byte_view.h"
#include "nodecompat/process/child_process_request.h"
#include "platform/process/system_names.h"

namespace NodeCompat::Qjs {

namespace {

using ChildProcess::ChildProcessMgr;
using ChildProcess::ProcessEvent;
using ChildProcess::ProcessEventKind;
using Ctx = std::shared_ptr<qjs::Context>;
using Args = qjs::rest<qjs::Value>;

// The output a synchronous run or an exec keeps of each stream unless told otherwise.
constexpr uint64_t kExecMaxBuffer = 1048576;

struct ChildRecord {
  int32_t id = 0;
  int32_t pid = 0;
  qjs::Value child;
  qjs::Value stdoutStream;
  qjs::Value stderrStream;
  ListenerList exitListeners;
  ListenerList closeListeners;
  ListenerList errorListeners;
  ListenerList stdoutDataListeners;
  ListenerList stdoutEndListeners;
  ListenerList stderrDataListeners;
  ListenerList stderrEndListeners;
  // The child's stdin, a Writable whose writes and end go to the manager; the callbacks
  // of its writes and of its end, in order, until the manager reports each.
  qjs::Value stdinStream;
  std::deque<qjs::Value> stdinWriteCallbacks;
  std::deque<qjs::Value> stdinCloseCallbacks;
  // Output of stdout (0) and stderr (1) that came while its stream had no 'data'
  // listener, with the stream's end behind it when that came too. Each chunk keeps its
  // share of the child's output window, so the host stops reading the pipe and the child
  // waits, as a pipe nobody reads holds back its writer, until a listener takes it.
  std::deque<ProcessEvent> heldOutput[2];
  qjs::Value callback;
  bool collectOutput = false;
  std::string encoding;  // of the collected output, as SpawnRequest::encoding
  bool callbackCalled = false;
  bool errorSeen = false;
  bool killed = false;  // a kill() the manager accepted
  bool ended = false;  // the child has ended; its streams may still be read to their ends
  int32_t exitCode = 0;
  int32_t exitSignal = 0;  // the signal that ended the child, 0 when it exited
  std::string stdoutText;
  std::string stderrText;
  std::string lastError;
};

struct ChildProcessState {
  uint64_t ownerToken = 0;
  std::weak_ptr<qjs::Context> context;  // for the stream classes of the children's stdin
  std::map<int32_t, ChildRecord> records;
};

std::unordered_map<JSContext*, ChildProcessState>& states() {
  thread_local std::unordered_map<JSContext*, ChildProcessState> map;
  return map;
}

ChildProcessState* find_state(JSContext* ctx) {
  auto it = states().find(ctx);
  return it == states().end() ? nullptr : &it->second;
}

ChildProcessState& child_process_state_for(JSContext* ctx) {
  if (ChildProcessState* state = find_state(ctx)) return *state;
  const uint64_t token = ChildProcessMgr::NewOwnerToken();
  ChildProcessState& state = states()[ctx];
  state.ownerToken = token;
  return state;
}

ChildRecord* find_record(JSContext* ctx, int32_t id) {
  ChildProcessState* state = find_state(ctx);
  if (!state) return nullptr;
  auto it = state->records.find(id);
  return it == state->records.end() ? nullptr : &it->second;
}

ChildRecord& child_record_for(JSContext* ctx, int32_t id) {
  ChildRecord& record = child_process_state_for(ctx).records[id];
  record.id = id;
  return record;
}

qjs::Value null_value(JSContext* ctx) { return qjs::Value(ctx, JS_NULL); }

// A signal's name as scripts see it ("SIGTERM"), null for none or one without a name.
qjs::Value signal_value(JSContext* ctx, int signal) {
  for (const NamedNumber& row : signal_table()) {
    if (signal != 0 && row.number == signal) return qjs::Value(ctx, JS_NewString(ctx, row.name));
  }
  return null_value(ctx);
}

// An exit code as scripts see it: null for a child ended by a signal.
qjs::Value code_value(JSContext* ctx, int32_t code, int32_t signal) {
  return signal != 0 ? null_value(ctx) : qjs::Value(ctx, JS_NewInt32(ctx, code));
}

qjs::Value utf8_string(JSContext* ctx, const std::string& bytes) {
  return qjs::Value::checked(ctx, JS_NewStringLen(ctx, bytes.data(), bytes.size()));
}

// A child's collected output as its `encoding` option asks (see SpawnRequest): bytes that
// are not UTF-8, such as an image written to stdout, survive only as a Buffer.
qjs::Value output_value(JSContext* ctx, const std::string& bytes, const std::string& encoding) {
  if (encoding.empty()) return utf8_string(ctx, bytes);
  const std::optional<BufferEncoding> kind = encoding == "buffer" ? std::nullopt : parse_encoding(encoding);
  const ByteSpan span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!kind) return qjs::Value::checked(ctx, new_buffer_object(ctx, span.data(), span.size()));
  if (*kind == BufferEncoding::Utf8) return utf8_string(ctx, bytes);
  return utf8_string(ctx, decode_bytes(span, *kind).value_or(std::string()));
}

qjs::Value make_child_error(JSContext* ctx, const std::string& message, int32_t code) {
  qjs::Value error = qjs::Value::checked(ctx, JS_NewError(ctx));
  error.set("message", message);
  error.set("code", code);
  return error;
}

// `code` and "status" are null and "signal" names the signal for a child a signal ended.
qjs::Value make_exec_error(JSContext* ctx, const std::string& message, int32_t code, int32_t signal,
                           const std::string& out, const std::string& err, const std::string& encoding) {
  qjs::Value error = qjs::Value::checked(ctx, JS_NewError(ctx));
  error.set("message", message);
  error.set("code", code_value(ctx, code, signal));
  error.set("status", code_value(ctx, code, signal));
  error.set("signal", signal_value(ctx, signal));
  error.set("stdout", output_value(ctx, out, encoding));
  error.set("stderr", output_value(ctx, err, encoding));
  return error;
}

// The manager's failures that Node names by a code of their own, so a script can tell an
// output limit from a time limit: a synchronous run reports them as system errors
// (ENOBUFS, ETIMEDOUT), an asynchronous one an output limit as a RangeError. Any other
// failure keeps the numeric code it was made with.
qjs::Value with_node_code(JSContext* ctx, qjs::Value error, const std::string& message, bool sync) {
  const bool output = message == ChildProcess::kMaxBufferExceeded;
  if (!output && !(sync && message == ChildProcess::kTimedOut)) return error;
  if (!sync) {
    qjs::Value global(ctx, JS_GetGlobalObject(ctx));
    qjs::Value range_error = global["RangeError"];
    JSValue text = JS_NewString(ctx, message.c_str());
    JSValue constructed = JS_CallConstructor(ctx, range_error.get(), 1, &text);
    JS_FreeValue(ctx, text);
    qjs::Value made = qjs::Value::checked(ctx, constructed);
    // Whatever else the error carried (status, output) stays with it.
    for (const char* name : {"status", "signal", "stdout", "stderr"}) {
      if (qjs::Value value = error[name]; !value.isUndefined()) made.set(name, value);
    }
    made.set("code", "ERR_CHILD_PROCESS_STDIO_MAXBUFFER");
    return made;
  }
  error.set("code", output ? "ENOBUFS" : "ETIMEDOUT");
  error.set("errno", output ? -ENOBUFS : -ETIMEDOUT);
  return error;
}

// ---- child objects ----

// The listener list of a child event name, or null for a name the child does not emit.
ListenerList* child_list(ChildRecord& record, const std::string& event) {
  if (event == "exit") return &record.exitListeners;
  if (event == "close") return &record.closeListeners;
  if (event == "error") return &record.errorListeners;
  return nullptr;
}

ListenerList* stream_list(ChildRecord& record, int stream, const std::string& event) {
  if (event == "data") return stream == 0 ? &record.stdoutDataListeners : &record.stderrDataListeners;
  if (event == "end" || event == "close") return stream == 0 ? &record.stdoutEndListeners : &record.stderrEndListeners;
  return nullptr;
}

// stream -1 names the child object itself, 0 and 1 its stdout and stderr.
ListenerList* listener_list(ChildRecord& record, int stream, const std::string& event) {
  if (stream < 0) return child_list(record, event);
  return stream_list(record, stream, event);
}

// on/once/off of a child object or one of its streams. Adding creates the record (a
// listener added after the exit is stored and never called); removing only looks.
void add_listener_methods(qjs::Context& c, const qjs::Value& object, int32_t id, int stream) {
  auto adder = [id, stream](bool once) {
    return [id, stream, once](qjs::Context& cx, qjs::Value event, qjs::Value listener) {
      ChildRecord& record = child_record_for(cx.ctx, id);
      if (ListenerList* list = listener_list(record, stream, value_text(cx.ctx, event.get()))) {
        add_native_listener(*list, listener, once, false);
      }
      return null_value(cx.ctx);
    };
  };
  qjs::Value on = c.newFunction(adder(false), "on");
  qjs::Value off = c.newFunction(
      [id, stream](qjs::Context& cx, qjs::Value event, qjs::Value listener) {
        if (ChildRecord* record = find_record(cx.ctx, id)) {
          if (ListenerList* list = listener_list(*record, stream, value_text(cx.ctx, event.get()))) {
            remove_native_listener(*list, listener);
          }
        }
        return null_value(cx.ctx);
      },
      "off");
  object.set("on", on);
  object.set("once", c.newFunction(adder(true), "once"));
  object.set("off", off);
  object.set("addListener", on);
  object.set("removeListener", off);
}

// The bytes of a chunk the child's stdin stream hands over: a Buffer (the stream encodes
// strings in the encoding they were written with), or another view of bytes.
std::string stdin_bytes(JSContext* ctx, JSValueConst chunk) {
  std::vector<uint8_t> bytes;
  if (!append_view_bytes(ctx, chunk, &bytes)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    std::string text = value_text(ctx, chunk);
    replace_lone_surrogates(text);
    return text;
  }
  return std::string(bytes.begin(), bytes.end());
}

// The error of a failed write to or close of a child's stdin, as Node names a failed pipe
// write ("write EPIPE").
qjs::Value stdin_error(JSContext* ctx, int error) {
  const std::string code(errno_name(error).value_or("EIO"));
  return qjs::Value::checked(
      ctx, new_error_value(ctx, make_system_error("write " + code, code, -error, "write", "", std::nullopt)));
}

// Calls a stream's completion callback from a drain, with the error of `error` unless it
// is 0.
void complete_stdin(JSContext* ctx, const qjs::Value& callback, int error) {
  if (!callback.isFunction()) return;
  qjs::Value failure = error == 0 ? qjs::Value() : stdin_error(ctx, error);
  JSValue r = error == 0 ? call_write_callback(ctx, callback.get())
                         : call_write_callback_with_error(ctx, callback.get(), failure.get());
  if (JS_IsException(r)) {
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, r);
  }
}

// The same from within the stream's own call: the script is on the stack, and what the
// callback throws goes back to it.
void complete_stdin_now(JSContext* ctx, const qjs::Value& callback, const qjs::Value& error) {
  if (!callback.isFunction()) return;
  JSValueConst argv[1] = {error.get()};
  JSValue r = JS_Call(ctx, callback.get(), JS_UNDEFINED, error.isUndefined() ? 0 : 1, argv);
  if (JS_IsException(r)) throw qjs::exception(ctx);
  JS_FreeValue(ctx, r);
}

// Hands a chunk to the manager; its callback runs when the manager reports the chunk's
// end, or at once with EPIPE when the child or its stdin is gone.
void queue_stdin_chunk(JSContext* ctx, uint64_t owner, int32_t id, const std::string& bytes,
                       const qjs::Value& callback) {
  ChildRecord* record = find_record(ctx, id);
  // A child whose launch failed has no stdin: its writes fail once the failure is
  // delivered, after the stream is destroyed, so they add no 'error' of their own.
  if (record && record->pid == 0 && !record->errorSeen) {
    record->stdinWriteCallbacks.push_back(callback);
    return;
  }
  if (!record || !ChildProcessMgr::QueueStdin(owner, id, bytes)) {
    complete_stdin_now(ctx, callback, stdin_error(ctx, EPIPE));
    return;
  }
  record->stdinWriteCallbacks.push_back(callback);
}

// The child's stdin: a Writable whose chunks go to the manager's writer for the child's
// pipe. A write completes once the pipe took it; the stream's end closes the pipe after
// what is queued, and 'finish' follows once it is closed.
qjs::Value make_child_stdin(qjs::Context& c, uint64_t owner, int32_t id) {
  JSContext* ctx = c.ctx;
  std::shared_ptr<qjs::Context> context = child_process_state_for(ctx).context.lock();
  if (!context) throw std::runtime_error("child_process: the context is gone");
  qjs::Value writable = get_stream_class(context, StreamKind::Writable);
  qjs::Value options = c.newObject();
  options.set("write", c.newFunction(
                           [owner, id](qjs::Context& cx, qjs::Value chunk, qjs::Value, qjs::Value callback) {
                             queue_stdin_chunk(cx.ctx, owner, id, stdin_bytes(cx.ctx, chunk.get()), callback);
                             return null_value(cx.ctx);
                           },
                           "write"));
  options.set("writev", c.newFunction(
                            [owner, id](qjs::Context& cx, qjs::Value chunks, qjs::Value callback) {
                              std::string bytes;
                              int32_t length = 0;
                              qjs::Value count = chunks["length"];
                              if (JS_ToInt32(cx.ctx, &length, count.get()) != 0) throw qjs::exception(cx.ctx);
                              for (int32_t i = 0; i < length; ++i) {
                                qjs::Value entry = qjs::Value::checked(
                                    cx.ctx, JS_GetPropertyUint32(cx.ctx, chunks.get(), static_cast<uint32_t>(i)));
                                bytes += stdin_bytes(cx.ctx, entry["chunk"].get());
                              }
                              queue_stdin_chunk(cx.ctx, owner, id, bytes, callback);
                              return null_value(cx.ctx);
                            },
                            "writev"));
  options.set("final", c.newFunction(
                           [owner, id](qjs::Context& cx, qjs::Value callback) {
                             ChildRecord* record = find_record(cx.ctx, id);
                             if (record && ChildProcessMgr::CloseStdin(owner, id)) {
                               record->stdinCloseCallbacks.push_back(callback);
                             } else {
                               complete_stdin_now(cx.ctx, callback, {});  // nothing left to close
                             }
                             return null_value(cx.ctx);
                           },
                           "final"));
  options.set("destroy", c.newFunction(
                             [owner, id](qjs::Context& cx, qjs::Value error, qjs::Value callback) {
                               ChildProcessMgr::CloseStdin(owner, id);
                               complete_stdin_now(cx.ctx, callback,
                                                  error.isUndefined() ? null_value(cx.ctx) : error);
                               return null_value(cx.ctx);
                             },
                             "destroy"));
  JSValueConst argv[1] = {options.get()};
  return qjs::Value::checked(ctx, JS_CallConstructor(ctx, writable.get(), 1, argv));
}

// The signal a kill() asks for: SIGTERM without one, a known name or number as it stands,
// SIGKILL for anything else (every kill ends the child, whatever it asked for).
int kill_signal(JSContext* ctx, const qjs::Value& signal) {
  if (signal.isUndefined()) return SIGTERM;
  std::optional<int> number;
  if (signal.isString()) {
    const std::string name = value_text(ctx, signal.get());
    number = signal_number(name);
    if (!number) number = signal_number("SIG" + name);
  } else {
    int32_t n = 0;
    if (JS_ToInt32(ctx, &n, signal.get()) != 0) {
      JS_FreeValue(ctx, JS_GetException(ctx));
    } else {
      number = signal_number(std::to_string(n));
    }
  }
  return number && *number > 0 ? *number : SIGKILL;
}

qjs::Value make_child_stream_object(qjs::Context& c, int32_t id, int stream) {
  qjs::Value object = c.newObject();
  add_listener_methods(c, object, id, stream);
  return object;
}

qjs::Value make_child_process_object(qjs::Context& c, int32_t id, int32_t pid, const SpawnRequest& request) {
  JSContext* ctx = c.ctx;
  const uint64_t owner = child_process_state_for(ctx).ownerToken;
  qjs::Value child = c.newObject();
  child.set("pid", pid);
  child.set("killed", false);
  child.set("exitCode", null_value(ctx));
  child.set("signalCode", null_value(ctx));
  child.set("spawnfile", request.file);
  std::vector<std::string> spawnargs{request.file};
  spawnargs.insert(spawnargs.end(), request.args.begin(), request.args.end());
  child.set("spawnargs", spawnargs);

  qjs::Value stdin_object = make_child_stdin(c, owner, id);
  child.set("stdin", stdin_object);
  qjs::Value out = request.options.piped(1) ? make_child_stream_object(c, id, 0) : null_value(ctx);
  qjs::Value err = request.options.piped(2) ? make_child_stream_object(c, id, 1) : null_value(ctx);
  child.set("stdout", out);
  child.set("stderr", err);
  add_listener_methods(c, child, id, -1);
  child.set("kill", c.newFunction(
                        [owner, id](qjs::Context& cx, qjs::Value signal) {
                          const bool ok = ChildProcessMgr::Kill(owner, id, kill_signal(cx.ctx, signal));
                          if (ok) {
                            if (ChildRecord* record = find_record(cx.ctx, id)) {
                              record->killed = true;
                              if (record->child.isObject()) record->child.set("killed", true);
                            }
                          }
                          return ok;
                        },
                        "kill"));
  // Once the record is gone the child's handle is gone too: ref and unref then do
  // nothing rather than leave a handle that would keep the loop alive for ever.
  child.set("ref", c.newFunction(
                       [id](qjs::Context& cx) {
                         if (find_record(cx.ctx, id)) ref_handle(cx.ctx, HandleKind::ChildProcess, id);
                         return null_value(cx.ctx);
                       },
                       "ref"));
  child.set("unref", c.newFunction(
                         [id](qjs::Context& cx) {
                           if (find_record(cx.ctx, id)) unref_handle(cx.ctx, HandleKind::ChildProcess, id);
                           return null_value(cx.ctx);
                         },
                         "unref"));

  ChildRecord& record = child_record_for(ctx, id);
  record.child = child;
  record.pid = pid;
  record.stdoutStream = out;
  record.stderrStream = err;
  record.stdinStream = stdin_object;
  register_handle(ctx, HandleKind::ChildProcess, id, true, true);
  return child;
}

ChildProcess::SpawnResult start_child_process(JSContext* ctx, const SpawnRequest& request) {
  const uint64_t owner = child_process_state_for(ctx).ownerToken;
  return ChildProcessMgr::Spawn(owner, ctx, request.file, request.args, request.options);
}

qjs::Value start_async(qjs::Context& c, const SpawnRequest& request, bool collect, const qjs::Value& callback) {
  const ChildProcess::SpawnResult started = start_child_process(c.ctx, request);
  qjs::Value child = make_child_process_object(c, started.id, started.pid, request);
  if (collect) {
    ChildRecord& record = child_record_for(c.ctx, started.id);
    record.collectOutput = true;
    record.encoding = request.encoding;
    if (callback.isFunction()) record.callback = callback;
  }
  return child;
}

// ---- argument forms ----

bool is_plain_object(JSContext* ctx, JSValueConst value) { return JS_IsObject(value) && !JS_IsFunction(ctx, value); }

void force_exec_output(SpawnRequest& request) {
  request.options.stdio[1] = request.options.stdio[2] = ChildProcess::StdioKind::Pipe;
  if (request.options.maxBuffer == 0) request.options.maxBuffer = kExecMaxBuffer;
}

// exec and execSync (`sync`); *callback_index is where exec looks for its callback.
void parse_exec(JSContext* ctx, const Args& args, SpawnRequest& request, size_t* callback_index, bool sync) {
  request.file = value_text(ctx, args[0].get());
  request.shell = true;
  request.shellCommandLine = true;
  *callback_index = 1;
  if (args.size() >= 2 && is_plain_object(ctx, args[1].get())) {
    parse_spawn_options(ctx, args[1].get(), request, true);
    if (sync) read_sync_input(ctx, args[1].get(), request);
    *callback_index = 2;
  }
  refuse_null_bytes(ctx, request, LauncherForm::Exec);
  force_exec_output(request);
  if (request.shell) apply_shell(request);
}

// execFile and execFileSync (`sync`); answers the index after the options.
size_t parse_exec_file(JSContext* ctx, const Args& args, SpawnRequest& request, bool sync) {
  request.file = value_text(ctx, args[0].get());
  size_t next = 1;
  // A null or undefined list is an empty one: the options and callback still follow it.
  if (args.size() >= 2 && (JS_IsArray(args[1].get()) || args[1].isNullish())) {
    if (!args[1].isNullish()) request.args = array_to_strings(ctx, args[1].get());
    next = 2;
  }
  if (args.size() > next && is_plain_object(ctx, args[next].get())) {
    parse_spawn_options(ctx, args[next].get(), request, true);
    if (sync) read_sync_input(ctx, args[next].get(), request);
    ++next;
  }
  refuse_null_bytes(ctx, request, LauncherForm::Spawn);
  if (is_powershell_command_call(request) && request.options.piped(0)) {
    request.options.stdio[0] = ChildProcess::StdioKind::Ignore;
  }
  force_exec_output(request);
  return next;
}

std::vector<JSValueConst> raw(const Args& args) {
  std::vector<JSValueConst> out;
  for (const qjs::Value& v : args) out.push_back(v.get());
  return out;
}

qjs::Value js_spawn(qjs::Context& c, Args args) {
  SpawnRequest request;
  std::vector<JSValueConst> argv = raw(args);
  if (!parse_spawn_arguments(c.ctx, static_cast<int>(argv.size()), argv.data(), request)) return null_value(c.ctx);
  return start_async(c, request, false, {});
}

qjs::Value js_exec(qjs::Context& c, Args args) {
  if (args.empty()) return null_value(c.ctx);
  SpawnRequest request;
  size_t callback_index;
  parse_exec(c.ctx, args, request, &callback_index, false);
  qjs::Value callback = args.size() > callback_index ? args[callback_index] : qjs::Value();
  return start_async(c, request, true, callback);
}

qjs::Value js_exec_file(qjs::Context& c, Args args) {
  if (args.empty()) return null_value(c.ctx);
  SpawnRequest request;
  const size_t next = parse_exec_file(c.ctx, args, request, false);
  qjs::Value callback = args.size() > next ? args[next] : qjs::Value();
  return start_async(c, request, true, callback);
}

qjs::Value js_fork(qjs::Context& c, Args args) {
  if (args.empty()) return null_value(c.ctx);
  SpawnRequest request;
  request.file = "node";
  request.args.push_back(value_text(c.ctx, args[0].get()));
  size_t next = 1;
  if (args.size() >= 2 && JS_IsArray(args[1].get())) {
    for (std::string& text : array_to_strings(c.ctx, args[1].get())) request.args.push_back(std::move(text));
    next = 2;
  }
  if (args.size() > next && is_plain_object(c.ctx, args[next].get())) {
    parse_spawn_options(c.ctx, args[next].get(), request, true);
  }
  refuse_null_bytes(c.ctx, request, LauncherForm::Fork);
  return start_async(c, request, false, {});
}

// Runs the child to its end. Its output is then handed over in the request's encoding, so
// a name that is no encoding fails here, after the run, as the conversion of the output.
ChildProcess::SyncResult run_sync(JSContext* ctx, const SpawnRequest& request) {
  ChildProcess::SyncResult result = ChildProcessMgr::SpawnSync(request.file, request.args, request.options);
  const std::string& encoding = request.encoding;
  if (!encoding.empty() && encoding != "buffer" && !parse_encoding(encoding)) {
    NodeErrorInfo info = make_invalid_arg_type_error("Unknown encoding: " + encoding);
    info.code = "ERR_UNKNOWN_ENCODING";
    throw_error_info(ctx, info);
    throw qjs::exception(ctx);
  }
  return result;
}

qjs::Value js_spawn_sync(qjs::Context& c, Args args) {
  SpawnRequest request;
  std::vector<JSValueConst> argv = raw(args);
  if (!parse_spawn_arguments(c.ctx, static_cast<int>(argv.size()), argv.data(), request)) return null_value(c.ctx);
  // Bounded like execSync: a runaway writer would otherwise fill the host's memory while
  // the caller is blocked.
  if (request.options.maxBuffer == 0) request.options.maxBuffer = kExecMaxBuffer;
  JSContext* ctx = c.ctx;
  const ChildProcess::SyncResult result = run_sync(ctx, request);
  qjs::Value out = c.newObject();
  out.set("pid", result.pid);
  out.set("status", code_value(ctx, result.status, result.signal));
  qjs::Value stdout_text = output_value(ctx, result.stdout, request.encoding);
  qjs::Value stderr_text = output_value(ctx, result.stderr, request.encoding);
  out.set("stdout", stdout_text);
  out.set("stderr", stderr_text);
  out.set("signal", signal_value(ctx, result.signal));
  qjs::Value output = qjs::Value::checked(ctx, JS_NewArray(ctx));
  JS_SetPropertyUint32(ctx, output.get(), 0, JS_NULL);
  JS_SetPropertyUint32(ctx, output.get(), 1, qjs::Value(stdout_text).release());
  JS_SetPropertyUint32(ctx, output.get(), 2, qjs::Value(stderr_text).release());
  out.set("output", output);
  // A run ended by its time limit failed as surely as one ended by its output.
  std::string failure = result.error;
  if (failure.empty() && result.timedOut) failure = ChildProcess::kTimedOut;
  out.set("error", failure.empty() ? null_value(ctx)
                                   : with_node_code(ctx, make_child_error(ctx, failure, result.status), failure, true));
  return out;
}

[[noreturn]] void throw_exec_error(JSContext* ctx, const std::string& message, const ChildProcess::SyncResult& r,
                                  const std::string& encoding) {
  qjs::Value error = make_exec_error(ctx, message, r.status, r.signal, r.stdout, r.stderr, encoding);
  JS_Throw(ctx, with_node_code(ctx, std::move(error), message, true).release());
  throw qjs::exception(ctx);
}

qjs::Value finish_exec_sync(JSContext* ctx, const SpawnRequest& request) {
  const ChildProcess::SyncResult result = run_sync(ctx, request);
  const std::string& encoding = request.encoding;
  if (!result.error.empty()) throw_exec_error(ctx, result.error, result, encoding);
  if (result.timedOut) throw_exec_error(ctx, ChildProcess::kTimedOut, result, encoding);
  if (result.status != 0) throw_exec_error(ctx, "process exited with non-zero code", result, encoding);
  return output_value(ctx, result.stdout, encoding);
}

qjs::Value js_exec_sync(qjs::Context& c, Args args) {
  if (args.empty()) return null_value(c.ctx);
  SpawnRequest request;
  size_t callback_index;
  parse_exec(c.ctx, args, request, &callback_index, true);
  return finish_exec_sync(c.ctx, request);
}

qjs::Value js_exec_file_sync(qjs::Context& c, Args args) {
  if (args.empty()) return null_value(c.ctx);
  SpawnRequest request;
  parse_exec_file(c.ctx, args, request, true);
  return finish_exec_sync(c.ctx, request);
}

struct ExportDef {
  const char* name;
  qjs::Value (*fn)(qjs::Context&, Args);
};
constexpr ExportDef kExports[] = {{"spawn", &js_spawn},         {"execFile", &js_exec_file},
                                  {"exec", &js_exec},           {"spawnSync", &js_spawn_sync},
                                  {"execSync", &js_exec_sync},  {"execFileSync", &js_exec_file_sync},
                                  {"fork", &js_fork}};

template <typename Add>
void add_exports(const Ctx& context, Add add) {
  for (const ExportDef& def : kExports) add(def.name, context->newFunction(def.fn, def.name));
  add("ChildProcess", make_null_function(context));
}

// ---- delivery ----

void call_list(JSContext* ctx, ListenerList& list, std::vector<JSValueConst> argv) {
  call_native_listeners(ctx, list, static_cast<int>(argv.size()), argv.data(), JS_UNDEFINED);
}

void invoke_exec_callback(JSContext* ctx, ChildRecord& record, const qjs::Value& error) {
  if (record.callbackCalled || !record.callback.isFunction()) return;
  record.callbackCalled = true;
  qjs::Value callback = record.callback;
  qjs::Value out = output_value(ctx, record.stdoutText, record.encoding);
  qjs::Value err = output_value(ctx, record.stderrText, record.encoding);
  JSValueConst argv[3] = {error.isUndefined() ? JS_NULL : error.get(), out.get(), err.get()};
  JSValue r = call_script(ctx, callback.get(), JS_UNDEFINED, 3, argv);
  if (JS_IsException(r)) {
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, r);
  }
}

void forget_child(JSContext* ctx, ChildProcessState& state, int32_t id) {
  ChildProcessMgr::Remove(state.ownerToken, id);
  release_handle(ctx, HandleKind::ChildProcess, id);
  state.records.erase(id);
}

// At the exit, output nobody listened for is dropped as a stream that was never read is
// flushed, so its end still reaches the 'end' listeners of the stream.
void flush_unread_output(JSContext* ctx, ChildRecord& record) {
  for (int stream = 0; stream < 2; ++stream) {
    std::deque<ProcessEvent> held = std::move(record.heldOutput[stream]);
    record.heldOutput[stream].clear();
    const bool ended = std::any_of(held.begin(), held.end(), [](const ProcessEvent& e) {
      return e.kind == ProcessEventKind::StdoutEnd || e.kind == ProcessEventKind::StderrEnd;
    });
    held.clear();
    if (ended) call_list(ctx, stream == 0 ? record.stdoutEndListeners : record.stderrEndListeners, {});
  }
}

void hand_over_held(JSContext* ctx, int32_t id, bool listened);

void destroy_stdin(JSContext* ctx, const qjs::Value& stdin_stream) {
  if (!stdin_stream.isObject()) return;
  JSValue r = destroy_stream(ctx, stdin_stream.get(), JS_UNDEFINED);
  if (JS_IsException(r)) {
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, r);
  }
}

// The child has ended: its exit code or signal is known, while a descendant may still hold
// its output pipes. Output nobody listens to is flushed from now on; the stdin stream is
// destroyed, as the pipe it writes to has lost its reader.
void process_exit(JSContext* ctx, ChildRecord& record, const ProcessEvent& event) {
  const int32_t id = record.id;
  record.ended = true;
  record.exitCode = event.code;
  record.exitSignal = event.signal;
  qjs::Value code = code_value(ctx, event.code, event.signal);
  qjs::Value signal = signal_value(ctx, event.signal);
  if (record.child.isObject()) {
    record.child.set("exitCode", code);
    record.child.set("signalCode", signal);
    record.child.set("killed", record.errorSeen || record.killed);
  }
  qjs::Value stdin_stream = record.stdinStream;
  call_list(ctx, record.exitListeners, {code.get(), signal.get()});
  destroy_stdin(ctx, stdin_stream);
  hand_over_held(ctx, id, false);
}

// The child has ended and its pipes are closed: 'close', the exec callback, and the child
// is forgotten.
void process_close(JSContext* ctx, ChildProcessState& state, ChildRecord& record) {
  flush_unread_output(ctx, record);
  const int32_t code = record.exitCode;
  const int32_t signal = record.exitSignal;
  qjs::Value code_arg = code_value(ctx, code, signal);
  qjs::Value signal_arg = signal_value(ctx, signal);
  call_list(ctx, record.closeListeners, {code_arg.get(), signal_arg.get()});
  if (!record.callbackCalled) {
    if (!record.errorSeen && code == 0 && signal == 0) {
      invoke_exec_callback(ctx, record, qjs::Value());
    } else {
      const std::string message = record.errorSeen ? record.lastError : "process exited with non-zero code";
      qjs::Value error =
          make_exec_error(ctx, message, code, signal, record.stdoutText, record.stderrText, record.encoding);
      error.set("killed", record.errorSeen || record.killed);
      invoke_exec_callback(ctx, record, error);
    }
  }
  forget_child(ctx, state, record.id);
}

void process_error(JSContext* ctx, ChildProcessState& state, ChildRecord& record, const ProcessEvent& event) {
  record.errorSeen = true;
  record.lastError = event.data;
  call_list(ctx, record.errorListeners,
            {with_node_code(ctx, make_child_error(ctx, event.data, event.code), event.data, false).get()});
  invoke_exec_callback(ctx, record,
                       with_node_code(ctx, make_exec_error(ctx, event.data, event.code, 0, record.stdoutText,
                                                           record.stderrText, record.encoding),
                                      event.data, false));
  if (event.pid > 0) return;
  // The launch failed and no exit will follow: the writes made meanwhile fail, and "close"
  // still ends the child for those who wait for it.
  destroy_stdin(ctx, record.stdinStream);
  std::deque<qjs::Value> writes = std::move(record.stdinWriteCallbacks);
  record.stdinWriteCallbacks.clear();
  for (const qjs::Value& callback : writes) complete_stdin(ctx, callback, EPIPE);
  qjs::Value code = qjs::Value(ctx, JS_NewInt32(ctx, -1));
  call_list(ctx, record.closeListeners, {code.get(), JS_NULL});
  forget_child(ctx, state, record.id);
}

ListenerList& data_listeners(ChildRecord& record, int stream) {
  return stream == 0 ? record.stdoutDataListeners : record.stderrDataListeners;
}

// The output stream a data or end event belongs to, -1 for other events.
int output_stream(ProcessEventKind kind) {
  if (kind == ProcessEventKind::StdoutData || kind == ProcessEventKind::StdoutEnd) return 0;
  if (kind == ProcessEventKind::StderrData || kind == ProcessEventKind::StderrEnd) return 1;
  return -1;
}

// Whether output of the stream must wait: nobody takes it, or earlier output still waits.
// exec and execFile collect every byte for their callback, so theirs never waits. Once the
// child has ended, a stream nobody listens to is read to its end and its output dropped,
// as a stream never read is flushed at the exit: its Exit waits for that end.
bool holds_output(ChildRecord& record, int stream) {
  if (record.collectOutput) return false;
  if (data_listeners(record, stream).listeners.empty()) return !record.ended;
  return !record.heldOutput[stream].empty();
}

bool has_releasable_output(ChildRecord& record) {
  for (int stream = 0; stream < 2; ++stream) {
    if (!record.heldOutput[stream].empty() && !data_listeners(record, stream).listeners.empty()) return true;
  }
  return false;
}

void deliver_now(JSContext* ctx, ChildProcessState& state, ChildRecord& record, const ProcessEvent& event);

// Hands held output on, oldest first, while its stream has 'data' listeners (`listened`)
// or, once the child has ended, while it has none: its data then goes to nobody and its
// end to the 'end' listeners. A chunk leaves the window as it goes.
void hand_over_held(JSContext* ctx, int32_t id, bool listened) {
  for (int stream = 0; stream < 2; ++stream) {
    for (;;) {
      ChildProcessState* state = find_state(ctx);
      if (!state) return;
      auto it = state->records.find(id);
      if (it == state->records.end()) return;
      ChildRecord& record = it->second;
      std::deque<ProcessEvent>& held = record.heldOutput[stream];
      if (held.empty() || data_listeners(record, stream).listeners.empty() == listened) break;
      ProcessEvent event = std::move(held.front());
      held.pop_front();
      deliver_now(ctx, *state, record, event);
    }
  }
}

void release_held_output(JSContext* ctx, int32_t id) { hand_over_held(ctx, id, true); }

// Delivers one event; records may be erased by it, so the record is looked up afresh.
void deliver(JSContext* ctx, ProcessEvent& event) {
  // What a listener added meanwhile can take goes before the exit and the close.
  if (event.kind == ProcessEventKind::Exit || event.kind == ProcessEventKind::Closed) {
    release_held_output(ctx, event.id);
  }
  ChildProcessState* found = find_state(ctx);
  if (!found) return;
  ChildProcessState& state = *found;
  auto it = state.records.find(event.id);
  if (it == state.records.end()) return;
  ChildRecord& record = it->second;
  record.pid = event.pid;
  const int stream = output_stream(event.kind);
  if (stream >= 0 && holds_output(record, stream)) {
    record.heldOutput[stream].push_back(std::move(event));
    return;
  }
  deliver_now(ctx, state, record, event);
}

void deliver_now(JSContext* ctx, ChildProcessState& state, ChildRecord& record, const ProcessEvent& event) {
  switch (event.kind) {
    case ProcessEventKind::StdoutData:
    case ProcessEventKind::StderrData: {
      const bool out = event.kind == ProcessEventKind::StdoutData;
      if (record.collectOutput) (out ? record.stdoutText : record.stderrText) += event.data;
      qjs::Value chunk = qjs::Value::checked(
          ctx, new_buffer_object(ctx, reinterpret_cast<const uint8_t*>(event.data.data()), event.data.size()));
      call_list(ctx, out ? record.stdoutDataListeners : record.stderrDataListeners, {chunk.get()});
      break;
    }
    case ProcessEventKind::StdoutEnd:
      call_list(ctx, record.stdoutEndListeners, {});
      break;
    case ProcessEventKind::StderrEnd:
      call_list(ctx, record.stderrEndListeners, {});
      break;
    case ProcessEventKind::StdinWritten:
    case ProcessEventKind::StdinClosed: {
      std::deque<qjs::Value>& waiting =
          event.kind == ProcessEventKind::StdinWritten ? record.stdinWriteCallbacks : record.stdinCloseCallbacks;
      if (waiting.empty()) break;
      qjs::Value callback = std::move(waiting.front());
      waiting.pop_front();
      complete_stdin(ctx, callback, event.code);
      break;
    }
    case ProcessEventKind::Exit:
      process_exit(ctx, record, event);
      break;
    case ProcessEventKind::Closed:
      process_close(ctx, state, record);
      break;
    case ProcessEventKind::Error:
      process_error(ctx, state, record, event);
      break;
  }
}

}  // namespace

qjs::Value make_null_function(const std::shared_ptr<qjs::Context>& context) {
  return context->newFunction([](qjs::Context& c, Args) { return qjs::Value(c.ctx, JS_NULL); }, "ChildProcess");
}

void install_child_process_es_module(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return;
  child_process_state_for(context->ctx).context = context;
  qjs::Context::Module& module = context->addModule("child_process");
  add_exports(context, [&](const char* name, qjs::Value value) { module.add(name, std::move(value)); });
}

qjs::Value build_child_process_module(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return {};
  child_process_state_for(context->ctx).context = context;
  qjs::Value object = context->newObject();
  add_exports(context, [&](const char* name, const qjs::Value& value) { object.set(name, value); });
  return object;
}

int drain_child_process_events(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return 0;
  JSContext* ctx = context->ctx;
  ChildProcessState* state = find_state(ctx);
  if (!state) return 0;
  const uint64_t owner = state->ownerToken;
  int delivered = 0;
  // Output held for a listener that has come since.
  std::vector<int32_t> releasable;
  for (auto& [id, record] : state->records) {
    if (has_releasable_output(record)) releasable.push_back(id);
  }
  for (int32_t id : releasable) {
    release_held_output(ctx, id);
    ++delivered;
  }
  state = find_state(ctx);
  if (!state) return delivered;
  std::vector<ProcessEvent> batch = ChildProcessMgr::TakeEvents(owner);
  delivered += static_cast<int>(batch.size());
  // deliver looks the state up for each event: a listener may tear it down (process.exit
  // in a worker), and the events behind it then find none.
  for (ProcessEvent& event : batch) deliver(ctx, event);
  return delivered;
}

bool child_process_has_pending_work(JSContext* ctx) {
  ChildProcessState* state = find_state(ctx);
  if (!state) return false;
  for (auto& [id, record] : state->records) {
    if (has_releasable_output(record)) return true;
  }
  return ChildProcessMgr::HasEvents(state->ownerToken);
}

void cleanup_child_process_context(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return;
  auto it = states().find(context->ctx);
  if (it == states().end()) return;
  ChildProcessMgr::ReleaseOwner(it->second.ownerToken);
  // The records own script values: free them while the context still exists.
  std::map<int32_t, ChildRecord> records = std::move(it->second.records);
  states().erase(it);
  records.clear();
}

void install_child_process_loop_hooks() {
  LoopModuleHooks hooks;
  hooks.drain = &drain_child_process_events;
  hooks.has_pending_work = &child_process_has_pending_work;
  hooks.cleanup = &cleanup_child_process_context;
  set_loop_module_hooks(LoopModule::ChildProcess, hooks);
}

}  // namespace NodeCompat::Qjs
