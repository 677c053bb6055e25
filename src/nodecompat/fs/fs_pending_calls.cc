/*
 * Keeps the script side of asynchronous fs calls: it files a callback or promise under the
 * request's id, holds the loop open with a handle, and gives the request to the pool. When the
 * loop drains, each finished request is matched to its record by id, turned into a script value or
 * error, and delivered. Synchronous calls execute the same kind of request on the spot and share
 * the conversion, but file no record. The records are kept per thread and per context, so a
 * request must be submitted, drained and cleaned up on its context's own thread.
 */
#include "nodecompat/fs/fs_pending_calls.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/qjs.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/core/script_gate.h"
#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/data/byte_view.h"
#include "nodecompat/fs/fs_errors.h"
#include "nodecompat/fs/fs_promises_module.h"
#include "nodecompat/fs/fs_stats.h"
#include "nodecompat/fs/fs_sync_functions.h"

namespace NodeCompat::Qjs {

namespace fs_internal {

namespace {

using PendingCalls = std::unordered_map<int32_t, qjs::Value>;

// A context runs on one thread only, so each thread keeps the calls of its own contexts.
std::unordered_map<JSContext*, PendingCalls>& pending_fs_calls() {
  // Outer key the context, inner key the request id. Being thread-local, the table needs no lock,
  // but a lookup from another thread would find nothing.
  thread_local std::unordered_map<JSContext*, PendingCalls> calls;
  return calls;
}

// Shared by the contexts of all threads, unlike the table of records, hence atomic.
std::atomic<uint32_t> fs_request_counter{0};

// Handles are keyed by a signed number. Ids end at 2^31-1, so the cast never yields a negative
// key.
int32_t key_of(uint32_t id) { return static_cast<int32_t>(id); }

void store_pending(JSContext* ctx, uint32_t id, qjs::Value record) {
  pending_fs_calls()[ctx][key_of(id)] = std::move(record);
}

// Moves the record out and removes its entry before the caller runs any script, so a request can
// be delivered once at most and a callback is free to change the table. The context's own entry
// goes with its last record.
bool take_pending_fs_call(JSContext* ctx, uint32_t id, qjs::Value* out) {
  if (!ctx || !out) return false;
  auto& calls = pending_fs_calls();
  auto found = calls.find(ctx);
  if (found == calls.end()) return false;
  auto entry = found->second.find(key_of(id));
  if (entry == found->second.end()) return false;
  *out = std::move(entry->second);
  found->second.erase(entry);
  if (found->second.empty()) calls.erase(found);
  return true;
}

// Records first, then the keep-alive, then the pool; a refusal undoes the first two so a
// context is never held open by a request that does not exist.
void record_and_submit(JSContext* ctx, FsRequest request, qjs::Value record) {
  // Read before the request is moved into the pool, because the undo path below still needs it.
  const uint32_t id = request.id;
  store_pending(ctx, id, std::move(record));
  register_handle(ctx, HandleKind::FsRequest, key_of(id), true, true);
  try {
    fs_pool().submit(std::move(request));
  } catch (...) {
    // Receives the record so that it is out of the table before it is freed, when this block ends.
    qjs::Value dropped;
    take_pending_fs_call(ctx, id, &dropped);
    release_handle(ctx, HandleKind::FsRequest, key_of(id));
    throw;
  }
}

// Integers in the int32 range stay integers and others become doubles: 2147483647 is made with
// JS_NewInt32, 2147483648 with JS_NewFloat64. Doubles hold whole numbers exactly up to 2^53.
qjs::Value number_value(JSContext* ctx, int64_t n) {
  if (n >= INT32_MIN && n <= INT32_MAX) return qjs::Value(ctx, JS_NewInt32(ctx, static_cast<int32_t>(n)));
  return qjs::Value(ctx, JS_NewFloat64(ctx, static_cast<double>(n)));
}

// A Buffer holding a copy of the bytes.
qjs::Value buffer_from(qjs::Context& context, const std::vector<uint8_t>& bytes) {
  MallocBytes memory;
  // An empty result skips the allocation, since malloc(0) may return null and would then look like
  // a lack of memory.
  if (!bytes.empty()) {
    memory.data = static_cast<uint8_t*>(std::malloc(bytes.size()));
    if (!memory.data) throw std::bad_alloc();
    std::memcpy(memory.data, bytes.data(), bytes.size());
    memory.size = bytes.size();
  }
  return buffer_over(context, std::move(memory));
}

// Copies what a read brought into the caller's own buffer at the recorded offset, when
// it still fits there.
void copy_into_caller_buffer(JSContext* ctx, const qjs::Value& record, const FsCompletion& done) {
  qjs::Value buffer = record["buffer"];
  if (buffer.isUndefined() || !done.bytes) return;
  int64_t offset = 0;
  if (JS_ToInt64(ctx, &offset, record["offset"].get()) < 0) throw qjs::exception(ctx);
  // The view is taken at delivery and not when the call was made, because script may have changed
  // the buffer while the request ran.
  auto view = acquire_byte_view(ctx, buffer.get());
  if (!view) return;
  const int64_t size = static_cast<int64_t>(view->size);
  // Comparing with `size - offset` avoids a sum that could overflow; the earlier tests guarantee
  // that it is not negative. With a view of 10 bytes and offset 4, up to 6 bytes are copied, while
  // 8 are not copied even in part.
  if (offset < 0 || offset > size || done.byte_count > size - offset) return;
  if (done.byte_count > 0) std::memcpy(view->data + offset, done.bytes->data(), static_cast<size_t>(done.byte_count));
}

// UTF-16LE bytes as a script string, unit for unit (an unpaired surrogate stays itself); a
// last odd byte is dropped.
qjs::Value utf16_text(qjs::Context& context, const uint8_t* data, size_t size) {
  std::vector<uint16_t> units(size / 2);
  for (size_t i = 0; i < units.size(); ++i) {
    // The low byte comes first: 0x3D 0xD8 gives the unit 0xD83D. Assembling the units by hand
    // makes the result independent of the machine's byte order and of the data's alignment.
    units[i] = static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  return qjs::Value::checked(context.ctx, JS_NewStringUTF16(context.ctx, units.data(), units.size()));
}

// Turns a successful completion into what script receives. It may move the bytes or the open file
// out of `done`, so it can be called only once for each completion. `record` is undefined for a
// synchronous call.
qjs::Value fs_completion_value(qjs::Context& context, FsCompletion& done, const qjs::Value& record) {
  JSContext* ctx = context.ctx;
  switch (done.kind) {
    case ReadFile:
    case ReadToEnd:
      // The order of these tests decides the form: UTF-16 text first, then other text, then a
      // Buffer. A null pointer is passed on only together with size 0.
      if (done.utf16_units) {
        if (done.file_bytes) return utf16_text(context, done.file_bytes->data, done.file_bytes->size);
        return utf16_text(context, done.bytes ? done.bytes->data() : nullptr, done.bytes ? done.bytes->size() : 0);
      }
      if (done.as_text) return context.newValue(done.text.value_or(std::string()));
      // The file's memory is handed over to the Buffer without a copy, unlike the vector below,
      // which `buffer_from` has to copy.
      if (done.file_bytes) return buffer_over(context, std::move(*done.file_bytes));
      return buffer_from(context, done.bytes.value_or(std::vector<uint8_t>()));
    case Realpath:
    case Mkdtemp:
    case Readlink:
      return name_value(context, done.text.value_or(std::string()), done.names_encoding);
    case Stat:
    case Lstat:
    case Fstat:
      return make_stats_object(context, done.stats.value_or(NativeStat()), done.bigint);
    case ReadDir: {
      qjs::Value array = qjs::Value::checked(ctx, JS_NewArray(ctx));
      uint32_t index = 0;
      auto push = [&](qjs::Value item) {
        // JS_SetPropertyUint32 takes over the value even when it fails, so the item is released to
        // it and must not be freed here.
        if (JS_SetPropertyUint32(ctx, array.get(), index++, item.release()) < 0) throw qjs::exception(ctx);
      };
      // Entries with file types win over plain names; with neither, the array stays empty.
      if (done.entries) {
        for (const NativeDirEntry& entry : *done.entries) {
          push(make_dirent_object(context, entry, done.dir_path, done.names_encoding));
        }
      } else if (done.names) {
        for (const std::string& name : *done.names) push(name_value(context, name, done.names_encoding));
      }
      return array;
    }
    case Mkdir:
      // A completion with text gives that string; one without gives undefined, not an empty
      // string.
      if (done.text) return context.newValue(*done.text);
      return qjs::Value(ctx, JS_UNDEFINED);
    case Open: {
      // Any flag string with an 'a' counts, so "a", "a+" and "ax" append, while "r+" and "w" do
      // not.
      const bool append = done.file_flags.find('a') != std::string::npos;
      // The number is assigned only now, on the script thread: until delivery the open file
      // travels inside the completion, and an open that is never delivered takes no place in the
      // table.
      const int32_t fd = add_descriptor(ctx, std::move(done.file), append);
      // The mark is put on the record by the promise form of open; without it the caller gets the
      // bare number.
      if (record.isObject() && record["fileHandle"].toBool()) return make_file_handle(context, fd);
      return qjs::Value(ctx, JS_NewInt32(ctx, fd));
    }
    case Read: {
      // Must come before the result is built, so that script finds the bytes in its buffer as soon
      // as it learns the count.
      copy_into_caller_buffer(ctx, record, done);
      qjs::Value result = context.newObject();
      result.set("bytesRead", number_value(ctx, done.byte_count));
      result.set("buffer", record["buffer"]);
      return result;
    }
    case Write:
    case WriteAtEnd: {
      // Whole-file writes settle with undefined; other writes report the count and give back the
      // value that the caller passed as data.
      if (record.isObject() && record["voidResult"].toBool()) return qjs::Value(ctx, JS_UNDEFINED);
      qjs::Value result = context.newObject();
      result.set("bytesWritten", number_value(ctx, done.byte_count));
      result.set("buffer", record.isObject() ? record["buffer"] : qjs::Value(ctx, JS_UNDEFINED));
      return result;
    }
    // Kinds that only succeed or fail, such as a rename, have no value to give.
    default:
      return qjs::Value(ctx, JS_UNDEFINED);
  }
}

// The error a failed completion hands its script.
qjs::Value completion_error(JSContext* ctx, const FsCompletion& done) {
  return qjs::Value::checked(ctx, new_fs_completion_error(ctx, done.error));
}

// The pending exception, or an Error with the text of a native failure, as a value.
qjs::Value error_in_flight(JSContext* ctx) {
  try {
    throw;
  } catch (const qjs::exception&) {
    return qjs::Value(ctx, JS_GetException(ctx));
  } catch (const std::exception& e) {
    // The text is passed as an argument to "%s", so a percent sign in it is not read as a format.
    JS_ThrowPlainError(ctx, "%s", e.what());
    return qjs::Value(ctx, JS_GetException(ctx));
  }
}

// Takes the arguments by value so that they stay owned for the whole call; `argv` merely borrows
// them.
void call_function(JSContext* ctx, const qjs::Value& fn, std::vector<qjs::Value> arguments) {
  std::vector<JSValueConst> argv;
  argv.reserve(arguments.size());
  for (const qjs::Value& argument : arguments) argv.push_back(argument.get());
  JSValue result = call_script(ctx, fn.get(), JS_UNDEFINED, static_cast<int>(argv.size()), argv.data());
  if (JS_IsException(result)) {
    // An exception from the callback is reported here and not thrown on, so that one failing
    // callback does not keep the drain from reaching the completions behind it.
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, result);
  }
}

// Settles one request in the form its record asks for. There are three shapes: a bare function, an
// object with `callback`, and an object with `resolve` and `reject`.
void deliver(qjs::Context& context, FsCompletion& done, const qjs::Value& record) {
  JSContext* ctx = context.ctx;
  qjs::Value error(ctx, JS_NULL);
  qjs::Value result(ctx, JS_UNDEFINED);
  if (done.failed()) {
    error = completion_error(ctx, done);
  } else {
    try {
      result = fs_completion_value(context, done, record);
    } catch (...) {
      // A request that succeeded can still fail while its value is being made. The waiting
      // callback or promise then gets that error, so it is not left unanswered.
      error = error_in_flight(ctx);
    }
  }
  const bool failed = !JS_IsNull(error.get());
  // A bare callback is a function and also an object, so it is excluded first; otherwise a
  // property named `resolve` on the user's function would make it look like a promise record.
  qjs::Value resolve = record.isObject() && !record.isFunction() ? record["resolve"] : qjs::Value(ctx, JS_UNDEFINED);
  if (!resolve.isUndefined()) {
    call_function(ctx, failed ? record["reject"] : resolve, {failed ? error : result});
    return;
  }
  qjs::Value callback = record;
  if (record.isObject() && !record.isFunction()) callback = record["callback"];
  if (record.isObject() && !record.isFunction() && record["voidResult"].toBool()) {
    // The callback gets one argument: null after success, the error otherwise.
    call_function(ctx, callback, {error});
  } else if (done.kind == Read || done.kind == Write || done.kind == WriteAtEnd) {
    qjs::Value buffer = record.isFunction() ? qjs::Value(ctx, JS_UNDEFINED) : record["buffer"];
    // Reads and writes pass three arguments: (null, 5, buffer) after 5 bytes, (error, 0, buffer)
    // after a failure.
    qjs::Value count = number_value(ctx, failed ? 0 : done.byte_count);
    call_function(ctx, callback, {error, count, buffer});
  } else {
    call_function(ctx, callback, {error, result});
  }
}

}  // namespace

// Counter 0 gives id 1, 2147483646 gives 2147483647, and the next one starts again at 1, so 0 is
// never an id. After such a wrap an old request may still hold a number, which is why ids pending
// in this context are skipped. The table does not change inside the loop, so one lookup of the
// context is enough.
uint32_t next_fs_request_id(JSContext* ctx) {
  auto& calls = pending_fs_calls();
  auto found = calls.find(ctx);
  for (;;) {
    const uint32_t id = fs_request_counter.fetch_add(1) % 0x7FFFFFFFu + 1;
    if (found == calls.end() || found->second.count(key_of(id)) == 0) return id;
  }
}

void submit_fs_callback_request(qjs::Context& context, FsRequest request, const qjs::Value& callback,
                                const qjs::Value& buffer, int64_t offset, bool void_result) {
  // With nothing else to remember, the callback itself is the record and no object is made.
  if (buffer.isUndefined() && !void_result) return record_and_submit(context.ctx, std::move(request), callback);
  qjs::Value record = context.newObject();
  record.set("callback", callback);
  // The record's reference keeps the caller's buffer alive until delivery, even if script drops
  // its own.
  record.set("buffer", buffer);
  record.set("offset", number_value(context.ctx, offset));
  if (void_result) record.set("voidResult", true);
  record_and_submit(context.ctx, std::move(request), std::move(record));
}

FsCompletion complete_fs_request_now(qjs::Context& context, FsRequest request, SyncErrorNames names) {
  FsCompletion done = execute_fs_request(std::move(request));
  if (!done.failed()) return done;
  const FsErrorFields& error = done.error;
  // Descriptor functions keep the code and syscall, leave out the path and add the fd. An error
  // with its own class, such as the RangeError for a file that is too large, carries none of these
  // and is thrown as it is. Neither throw returns.
  if (names == SyncErrorNames::by_descriptor && error.constructor_name.empty()) {
    throw_fs_error(context, error.code, error.syscall, std::nullopt, done.fd);
  }
  throw_fs_fields(context, error);
}

// Because the record is undefined, an open gives a descriptor number, not a FileHandle, and
// nothing is read from a caller's record.
qjs::Value run_fs_request_now(qjs::Context& context, FsRequest request, SyncErrorNames names) {
  FsCompletion done = complete_fs_request_now(context, std::move(request), names);
  return fs_completion_value(context, done, qjs::Value(context.ctx, JS_UNDEFINED));
}

qjs::Value submit_fs_promise_request(qjs::Context& context, FsRequest request, const qjs::Value& buffer,
                                     int64_t offset, bool void_result) {
  JSContext* ctx = context.ctx;
  JSValue functions[2];
  // `checked` throws before the two functions are read, as the engine fills them in only on
  // success. They are then wrapped at once, so a later failure frees them.
  qjs::Value promise = qjs::Value::checked(ctx, JS_NewPromiseCapability(ctx, functions));
  qjs::Value resolve(ctx, functions[0]);
  qjs::Value reject(ctx, functions[1]);
  qjs::Value record = context.newObject();
  record.set("resolve", resolve);
  record.set("reject", reject);
  if (!buffer.isUndefined()) {
    record.set("buffer", buffer);
    record.set("offset", number_value(ctx, offset));
  }
  if (void_result) record.set("voidResult", true);
  record_and_submit(ctx, std::move(request), std::move(record));
  return promise;
}

// The returned value refers to the same object as the table's entry, so a property set on it is
// seen at delivery.
qjs::Value pending_fs_record(JSContext* ctx, uint32_t id) {
  auto& calls = pending_fs_calls();
  if (auto found = calls.find(ctx); found != calls.end()) {
    if (auto entry = found->second.find(key_of(id)); entry != found->second.end()) return entry->second;
  }
  return qjs::Value(ctx, JS_UNDEFINED);
}

void drop_pending_fs_calls(JSContext* ctx) {
  auto& calls = pending_fs_calls();
  auto found = calls.find(ctx);
  if (found == calls.end()) return;
  // The table's keys are the handle keys, so each pending request gives up its own hold on the
  // loop.
  for (const auto& [id, record] : found->second) release_handle(ctx, HandleKind::FsRequest, id);
  // Moved out first: freeing the records must not find a half-erased table.
  PendingCalls dropped = std::move(found->second);
  calls.erase(found);
}

}  // namespace fs_internal

using namespace fs_internal;

int drain_fs_completions(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return 0;
  JSContext* ctx = context->ctx;
  // The finished requests are taken in one batch. Those that a callback submits during this drain
  // are left for a later one, so a chain of callbacks cannot keep the loop inside this function.
  std::vector<FsCompletion> completions = fs_pool().take_completions(ctx);
  int delivered = 0;
  for (FsCompletion& done : completions) {
    qjs::Value record;
    // A completion without a record has nobody to answer: its handle is released and it is not
    // counted.
    if (!take_pending_fs_call(ctx, done.id, &record)) {
      release_handle(ctx, HandleKind::FsRequest, key_of(done.id));
      continue;
    }
    deliver(*context, done, record);
    // Released only after delivery. A request that the callback submits has registered its own
    // handle by then, so the loop is not left without one between two chained calls.
    release_handle(ctx, HandleKind::FsRequest, key_of(done.id));
    ++delivered;
  }
  return delivered;
}

bool fs_has_pending_work(JSContext* ctx) { return ctx && fs_pool().has_completions(ctx); }

void cleanup_fs_context(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return;
  JSContext* ctx = context->ctx;
  // The pool forgets the context's requests before their records go, and the descriptors come
  // last. The cleanup callback set when `fs` was built also erases descriptors, so there may be
  // none left by then.
  fs_pool().cancel_owner(ctx);
  drop_pending_fs_calls(ctx);
  erase_descriptors(ctx);
}

void install_fs_loop_hooks() {
  LoopModuleHooks hooks;
  hooks.drain = &drain_fs_completions;
  hooks.has_pending_work = &fs_has_pending_work;
  hooks.cleanup = &cleanup_fs_context;
  set_loop_module_hooks(LoopModule::Fs, hooks);
}

}  // namespace NodeCompat::Qjs
