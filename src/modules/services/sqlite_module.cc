/*
 * Gives scripts a SQLite interface: it checks their arguments strictly, passes them to the
 * context's storage service and builds script values from the answers. Each export runs inside a
 * wrapper that turns service failures into script errors with a numeric code. The main data path
 * is execute, where script texts are lent to the service as parameters and rows come back through
 * a sink that makes script objects directly. The texts and the sink must therefore outlive the
 * service call. Services live in a map by context, filled at installation and emptied at teardown.
 */
#include "modules/services/sqlite_module.h"

#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf.h"
#include "engine/qjs.h"
#include "modules/services/storage_service.h"

namespace {

using Yelt::Storage::Cell;
using Yelt::Storage::Parameter;
using Yelt::Storage::RowSink;
using Yelt::Storage::RunResult;
using Yelt::Storage::SqliteError;
using Yelt::Storage::StorageService;
using Args = qjs::rest<qjs::Value>;
using json = nlohmann::json;

// 2^53 - 1: up to here a double holds every whole number exactly, so a handle survives the trip
// through the script.
constexpr double kMaxSafeInteger = 9007199254740991.0;

// One service per context. Installation, calls and teardown all happen on the thread of
// the context concerned, so the map needs no lock.
std::map<JSContext*, std::unique_ptr<StorageService>>& services() {
  // Never freed on purpose of lifetime: no destructor runs for the map at program exit, so only
  // teardown destroys a service.
  static auto* map = new std::map<JSContext*, std::unique_ptr<StorageService>>;
  return *map;
}

StorageService& service_of(JSContext* ctx) {
  const auto it = services().find(ctx);
  if (it == services().end()) throw SqliteError(SQLITE_MISUSE, "plim:sqlite is not available in this context");
  return *it->second;
}

// The error object is handed to the engine by release, and the C++ exception then only unwinds to
// the caller. JS_SetPropertyStr takes over the value passed to it, even on failure, so the message
// and code need no freeing here.
[[noreturn]] void throw_script_error(JSContext* ctx, const char* message, int32_t code) {
  qjs::Value error = qjs::Value::checked(ctx, JS_NewError(ctx));
  if (JS_SetPropertyStr(ctx, error.get(), "message", JS_NewString(ctx, message)) < 0 ||
      JS_SetPropertyStr(ctx, error.get(), "code", JS_NewInt32(ctx, code)) < 0)
    throw qjs::exception(ctx);
  JS_Throw(ctx, error.release());
  throw qjs::exception(ctx);
}

// The export's whole work runs here, so its own failures become coded script errors; an
// engine exception already pending (a throwing getter) passes through untouched.
template <typename F>
auto guarded(F body) {
  return [body](qjs::Context& cx, Args args) -> qjs::Value {
    try {
      return body(cx, args);
    } catch (const SqliteError& e) {
      throw_script_error(cx.ctx, e.what(), e.code());
    } catch (const std::exception&) {
      // Other C++ failures, such as exhausted memory, get a fixed text and code 1, which is
      // SQLITE_ERROR.
      throw_script_error(cx.ctx, "SQLite operation failed", 1);
    }
  };
}

// A refused call says which argument was wrong and what it must be.
void require(bool ok, const std::string& detail, int code = SQLITE_MISUSE) {
  if (!ok) throw SqliteError(code, detail);
}

// Calling close() with nothing gives "close(handle) was given 0 arguments".
void require_count(const Args& args, bool ok, const char* signature) {
  require(ok, std::string(signature) + " was given " + std::to_string(args.size()) + " argument" +
                  (args.size() == 1 ? "" : "s"));
}

// The order matters: functions and arrays are objects too, so they are tested before the general
// object case. What is left at the end is taken to be a number.
const char* kind_of(JSContext* ctx, JSValueConst v) {
  if (JS_IsUndefined(v)) return "undefined";
  if (JS_IsNull(v)) return "null";
  if (JS_IsBool(v)) return "a boolean";
  if (JS_IsBigInt(v)) return "a BigInt";
  if (JS_IsSymbol(v)) return "a symbol";
  if (JS_IsFunction(ctx, v)) return "a function";
  if (JS_IsArray(v)) return "an array";
  if (JS_IsObject(v)) return "an object";
  if (JS_IsString(v)) return "a string";
  return "a number";
}

constexpr const char* kHandleShape = " must be the number that open() returned";

// Both bounds are inclusive. NaN and the infinities are refused by the finite test.
bool is_whole_in(double d, double low, double high) {
  return std::isfinite(d) && std::trunc(d) == d && d >= low && d <= high;
}

// Callers check JS_IsNumber first; without that, the engine would convert strings and could run an
// object's own valueOf.
double number_of(JSContext* ctx, const qjs::Value& v) {
  double d = 0;
  if (JS_ToFloat64(ctx, &d, v.get()) < 0) throw qjs::exception(ctx);
  return d;
}

std::string string_arg(const qjs::Value& v, const char* what) {
  require(v.isString(), std::string(what) + " must be a string");
  return v.as<std::string>();
}

// There are two refusals: a value that is no number is answered with its kind, and a number such
// as 0 or 1.5 with the allowed range.
uint64_t handle_arg(JSContext* ctx, const qjs::Value& v, const char* fn) {
  const std::string what = std::string(fn) + ": the handle (1st argument)" + kHandleShape;
  require(JS_IsNumber(v.get()), what + ", got " + kind_of(ctx, v.get()));
  const double d = number_of(ctx, v);
  require(is_whole_in(d, 1, kMaxSafeInteger), what + ", a whole number from 1");
  return static_cast<uint64_t>(d);
}

// Copies the recognised options into JSON for the service. Undefined counts as no options at all,
// while an array is refused although it is an object to the engine.
json options_arg(JSContext* ctx, const qjs::Value& v) {
  json options = json::object();
  if (v.isUndefined()) return options;
  require(v.isObject() && !JS_IsArray(v.get()),
          std::string("open: options (2nd argument) must be an object such as { readonly: true, busyTimeoutMs: "
                      "1000 }, got ") +
              kind_of(ctx, v.get()));
  JSPropertyEnum* names = nullptr;
  uint32_t count = 0;
  // Only the object's own enumerable string keys are listed, so inherited and symbol properties
  // are ignored and not refused.
  if (JS_GetOwnPropertyNames(ctx, &names, &count, v.get(), JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0)
    throw qjs::exception(ctx);
  // Frees the name list on every way out, as nearly each step of the loop can throw.
  struct Release {
    JSContext* ctx;
    JSPropertyEnum* names;
    uint32_t count;
    ~Release() { JS_FreePropertyEnum(ctx, names, count); }
  } release{ctx, names, count};
  for (uint32_t i = 0; i < count; ++i) {
    const char* raw_name = JS_AtomToCString(ctx, names[i].atom);
    if (!raw_name) throw qjs::exception(ctx);
    // Copied so that the engine's string can be freed before the next step that may throw.
    const std::string name(raw_name);
    JS_FreeCString(ctx, raw_name);
    const qjs::Value value = qjs::Value::checked(ctx, JS_GetProperty(ctx, v.get(), names[i].atom));
    if (name == "readonly") {
      require(JS_IsBool(value.get()), "open: options.readonly must be true or false");
      options[name] = static_cast<bool>(JS_ToBool(ctx, value.get()));
    } else if (name == "busyTimeoutMs") {
      constexpr const char* kShape = "open: options.busyTimeoutMs must be a whole number of milliseconds from 0 to 5000";
      // Tested before the conversion, so the string "1000" is refused and not read as a number.
      require(JS_IsNumber(value.get()), kShape);
      const double ms = number_of(ctx, value);
      require(is_whole_in(ms, 0, StorageService::kMaxBusyTimeoutMs), kShape);
      options[name] = static_cast<int64_t>(ms);
    } else {
      throw SqliteError(SQLITE_MISUSE, "open: an option named '" + name +
                                           "' does not exist (the options are readonly and busyTimeoutMs)");
    }
  }
  return options;
}

// A string argument's UTF-8 text, borrowed from the engine for the length of a call. A
// lone surrogate (a title cut through an emoji) is stored as U+FFFD, as every other text
// the program writes: the engine's form of it is no UTF-8, and another program reading the
// file would refuse the whole cell. Only a text that may hold one is copied to mend it.
class ScriptText {
 public:
  // Relies on size_ being declared before chars_. Members are initialised in declaration order, so
  // size_ is set to 0 first and then receives the length; the other way round, the length would be
  // wiped.
  ScriptText(JSContext* ctx, JSValueConst v) : ctx_(ctx), chars_(JS_ToCStringLen(ctx, &size_, v)) {
    if (!chars_) throw qjs::exception(ctx);
    // A surrogate's encoding begins with the byte ED, but so do ordinary characters from U+D000 to
    // U+D7FF, such as U+D55C (ED 95 9C). A hit therefore only means that the text needs the full
    // look.
    if (std::memchr(chars_, '\xED', size_)) {
      mended_.assign(chars_, size_);
      replace_lone_surrogates(mended_);
    }
  }
  ~ScriptText() { JS_FreeCString(ctx_, chars_); }
  ScriptText(const ScriptText&) = delete;
  ScriptText& operator=(const ScriptText&) = delete;
  // An empty mended_ means that no copy was made, since a copied text holds at least the ED
  // sequence or its replacement. The view is good only while this object lives.
  std::string_view view() const { return mended_.empty() ? std::string_view(chars_, size_) : mended_; }

 private:
  JSContext* ctx_;
  size_t size_ = 0;
  const char* chars_;
  std::string mended_;
};

// The parameter array bound straight from the script's values; the texts stay borrowed
// until the run is over.
struct ScriptParameters {
  std::vector<Parameter> values;
  // A deque because growing it at the end does not move the elements already there. The values
  // hold views into these texts, and ScriptText cannot be copied or moved.
  std::deque<ScriptText> texts;
};

// Fills both lists in step: each string gets a ScriptText that holds it and a value that views it.
// Missing elements read as undefined and are refused, as are booleans and BigInts.
void parameters_arg(JSContext* ctx, const qjs::Value& v, ScriptParameters& out) {
  require(JS_IsArray(v.get()),
          std::string("execute: parameters (3rd argument) must be an array of the values for the statement's ? "
                      "placeholders, [] when it has none, got ") +
              kind_of(ctx, v.get()));
  int64_t length = 0;
  if (JS_GetLength(ctx, v.get(), &length) < 0) throw qjs::exception(ctx);
  // Checked before the reserve below, so an array that merely claims a huge length, such as new
  // Array(1e9), costs no memory.
  require(length <= static_cast<int64_t>(StorageService::kMaxParameters),
          "execute: parameters holds " + std::to_string(length) + " values, at most 4096", SQLITE_RANGE);
  out.values.reserve(static_cast<size_t>(length));
  for (int64_t i = 0; i < length; ++i) {
    const qjs::Value e = qjs::Value::checked(ctx, JS_GetPropertyInt64(ctx, v.get(), i));
    if (JS_IsNumber(e.get())) {
      // Every script number is a double, so it binds as REAL even when whole.
      out.values.emplace_back(number_of(ctx, e));
    } else if (JS_IsNull(e.get())) {
      out.values.emplace_back(nullptr);
    } else if (e.isString()) {
      // The text is placed in the deque first and the view is taken from its final place there.
      // The engine value may go at the end of this round, since ScriptText keeps its own hold on
      // the characters.
      out.values.emplace_back(out.texts.emplace_back(ctx, e.get()).view());
    } else {
      throw SqliteError(SQLITE_MISMATCH, "execute: parameters[" + std::to_string(i) + "] is " +
                                             kind_of(ctx, e.get()) +
                                             "; a parameter must be a number, a string or null");
    }
  }
}

// Rows made straight from the column values: objects with the columns as properties in
// the order the service gives them (sorted by name); "all" gathers them and makes its
// array once, at its final length.
class ScriptRows : public RowSink {
 public:
  ScriptRows(JSContext* ctx, bool all) : ctx_(ctx), all_(all) {}
  // Frees the rows not handed over by take_result, which is what remains after a failed run, and
  // the column names in every case.
  ~ScriptRows() override {
    for (const JSValue row : rows_) JS_FreeValue(ctx_, row);
    for (const JSAtom atom : names_) JS_FreeAtom(ctx_, atom);
  }
  ScriptRows(const ScriptRows&) = delete;
  ScriptRows& operator=(const ScriptRows&) = delete;

  void row(std::span<const Cell* const> cells) override {
    // The columns and their order are the same for every row of a run.
    if (names_.empty()) {
      for (const Cell* cell : cells) {
        const JSAtom atom = JS_NewAtomLen(ctx_, cell->name.data(), cell->name.size());
        if (atom == JS_ATOM_NULL) throw qjs::exception(ctx_);
        names_.push_back(atom);
      }
    }
    qjs::Value row = qjs::Value::checked(ctx_, JS_NewObject(ctx_));
    for (size_t i = 0; i < cells.size(); ++i) {
      // JS_DefinePropertyValue takes over the value whether it succeeds or fails, so the cell's
      // value is not freed here.
      if (JS_DefinePropertyValue(ctx_, row.get(), names_[i], value_of(*cells[i]), JS_PROP_C_W_E) < 0)
        throw qjs::exception(ctx_);
    }
    // Outside "all" at most one row is kept, and a later row replaces the earlier one.
    if (!all_) {
      for (const JSValue kept : rows_) JS_FreeValue(ctx_, kept);
      rows_.clear();
    }
    // Released only after the push: if the vector cannot grow, row still owns the object and frees
    // it.
    rows_.push_back(row.get());
    row.release();
  }

  // The result: the array of rows for "all", else the row or null.
  qjs::Value take_result() {
    if (!all_) {
      JSValue row = rows_.empty() ? JS_NULL : rows_.back();
      // Cleared without freeing, because the reference now belongs to the returned value.
      rows_.clear();
      return qjs::Value(ctx_, row);
    }
    // The array takes the rows over, also when it fails.
    const JSValue array = JS_NewArrayFrom(ctx_, static_cast<int>(rows_.size()), rows_.data());
    rows_.clear();
    return qjs::Value::checked(ctx_, array);
  }

 private:
  // The caller owns the result. A Null cell leaves the switch and gives the script null.
  JSValue value_of(const Cell& cell) const {
    switch (cell.type) {
      case Cell::Type::Integer: return JS_NewInt64(ctx_, cell.integer);
      case Cell::Type::Real: return JS_NewFloat64(ctx_, cell.real);
      case Cell::Type::Text: return JS_NewStringLen(ctx_, cell.text.data(), cell.text.size());
      case Cell::Type::Null: break;
    }
    return JS_NULL;
  }

  JSContext* ctx_;
  bool all_;
  std::vector<JSValue> rows_;  // owned
  // Owned as well, in the same order as the cells of each row.
  std::vector<JSAtom> names_;
};

qjs::Value run_result(JSContext* ctx, const RunResult& run) {
  qjs::Value object = qjs::Value::checked(ctx, JS_NewObject(ctx));
  if (JS_SetPropertyStr(ctx, object.get(), "changes", JS_NewInt64(ctx, run.changes)) < 0 ||
      JS_SetPropertyStr(ctx, object.get(), "lastInsertRowid", JS_NewInt64(ctx, run.lastInsertRowid)) < 0)
    throw qjs::exception(ctx);
  return object;
}

qjs::Value null_value(JSContext* ctx) { return qjs::Value(ctx, JS_NULL); }

qjs::Value js_open(qjs::Context& cx, Args& args) {
  require_count(args, args.size() == 1 || args.size() == 2, "open(path, options?)");
  const json options = args.size() == 2 ? options_arg(cx.ctx, args[1]) : json::object();
  StorageService& service = service_of(cx.ctx);
  // Only the type is checked here; the text itself goes to the service unexamined.
  const std::string path = string_arg(args[0], "open: the path (1st argument), an absolute file path or ':memory:',");
  return qjs::Value(cx.ctx, JS_NewFloat64(cx.ctx, static_cast<double>(service.open(path, options))));
}

qjs::Value js_exec(qjs::Context& cx, Args& args) {
  require_count(args, args.size() == 2, "exec(handle, sql)");
  StorageService& service = service_of(cx.ctx);
  const std::string sql = string_arg(args[1], "exec: the SQL text (2nd argument)");
  service.exec(handle_arg(cx.ctx, args[0], "exec"), sql);
  return null_value(cx.ctx);
}

qjs::Value js_execute(qjs::Context& cx, Args& args) {
  require_count(args, args.size() == 4,
                "execute(handle, sql, parameters, mode), as in execute(db, 'SELECT * FROM t WHERE id = ?', [1], "
                "'get'),");
  StorageService& service = service_of(cx.ctx);
  const std::string mode = string_arg(args[3], "execute: the mode (4th argument), 'run', 'get' or 'all',");
  // Declared before the run so that the borrowed texts last until the service has finished with
  // them.
  ScriptParameters parameters;
  parameters_arg(cx.ctx, args[2], parameters);
  require(args[1].isString(), "execute: the SQL text (2nd argument) must be a string");
  const ScriptText sql(cx.ctx, args[1].get());
  // Checked last, so when several arguments are wrong, the mode, the parameters or the SQL text is
  // reported before the handle.
  const uint64_t handle = handle_arg(cx.ctx, args[0], "execute");
  // Only the exact word "all" collects every row; the mode itself is passed on to the service as
  // given.
  ScriptRows rows(cx.ctx, mode == "all");
  const RunResult run = service.execute(handle, sql.view(), parameters.values, mode, rows);
  // For "run" the sink's contents are not used, and its destructor frees anything it received.
  return mode == "run" ? run_result(cx.ctx, run) : rows.take_result();
}

qjs::Value js_close(qjs::Context& cx, Args& args) {
  require_count(args, args.size() == 1, "close(handle)");
  StorageService& service = service_of(cx.ctx);
  service.close(handle_arg(cx.ctx, args[0], "close"));
  return null_value(cx.ctx);
}

}  // namespace

void install_sqlite_module(std::shared_ptr<qjs::Context> context) {
  auto service = std::make_unique<StorageService>();
  // If the context already has a service, it stays with its open handles and the new one is
  // discarded.
  services().try_emplace(context->ctx, std::move(service));
  context->addModule("plim:sqlite")
      .function("open", guarded(js_open))
      .function("exec", guarded(js_exec))
      .function("execute", guarded(js_execute))
      .function("close", guarded(js_close));
}

// Destroys the service, so handles from this context stop working: later calls are refused with
// SQLITE_MISUSE. A context without a service is ignored.
void teardown_sqlite_module(JSContext* ctx) { services().erase(ctx); }
