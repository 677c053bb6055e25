#pragma once

// The property names the http natives define, read and write on every request and
// response, as the engine's atoms. Each name's atom is made once per context rather than
// looked up from its text on every use, which measures, hashes and compares the text each
// time (an options object alone is read for some seventy names). The server's names are a
// fixed list; the client's are made on first use, keyed by the address of their text.

#include <quickjs.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "engine/qjs.h"

namespace NodeCompat::Qjs {

enum class HttpAtom : int {
  Read,
  Method,
  Url,
  HttpVersion,
  HttpVersionMajor,
  HttpVersionMinor,
  Complete,
  Aborted,
  Upgrade,
  Headers,
  HeadersDistinct,
  RawHeaders,
  Trailers,
  TrailersDistinct,
  RawTrailers,
  StatusCode,
  StatusMessage,
  HeadersSent,
  Finished,
  StrictContentLength,
  SendDate,
  Req,
  Res,
  Socket,
  Connection,
  Once,
  // The methods every server response carries, in the order they are defined on it.
  SetHeader,
  GetHeader,
  HasHeader,
  GetHeaderNames,
  GetRawHeaderNames,
  GetHeaders,
  RemoveHeader,
  AppendHeader,
  SetHeaders,
  AddTrailers,
  WriteContinue,
  WriteProcessing,
  WriteEarlyHints,
  ValidateWrite,
  ValidateEnd,
  Write,
  WriteHead,
  WriteHeader,
  FlushHeaders,
  Final,
  Destroy,
  Count
};

// The atoms of one context. They stay valid until the context's http state is released
// (cleanup_http_context), which frees them while the context still lives.
class HttpAtomTable {
 public:
  explicit HttpAtomTable(JSContext* ctx);
  ~HttpAtomTable();
  HttpAtomTable(const HttpAtomTable&) = delete;
  HttpAtomTable& operator=(const HttpAtomTable&) = delete;

  JSAtom operator[](HttpAtom name) const { return atoms_[static_cast<size_t>(name)]; }
  // The atom of `name`, made on first use. `name` must have static storage (a literal or a
  // constant table): it is keyed by its address.
  JSAtom named(const char* name);
  // Drops the atoms without freeing them, for a context that may be gone already: its
  // runtime frees them.
  void forget() { ctx_ = nullptr; }

 private:
  JSContext* ctx_;
  JSAtom atoms_[static_cast<size_t>(HttpAtom::Count)];
  std::unordered_map<const char*, JSAtom> named_;
};

// The context's table, made on first use; throws qjs::exception when an atom cannot be made.
HttpAtomTable& http_atoms(JSContext* ctx);

// The atom of `name` in the context's table (see HttpAtomTable::named); callers never free it.
inline JSAtom name_atom(JSContext* ctx, const char* name) { return http_atoms(ctx).named(name); }

// get_property, read_string_option and a JS_SetPropertyStr that throws, through the table.
qjs::Value get_named(JSContext* ctx, JSValueConst object, const char* name);
std::string read_named_string(JSContext* ctx, JSValueConst object, const char* name);
void set_named(JSContext* ctx, JSValueConst object, const char* name, JSValue value);
// define_data_property (enumerable, writable, configurable) through the table.
void define_named(JSContext* ctx, JSValueConst object, const char* name, qjs::Value value);
// The same, not enumerable: a field the classes keep out of a script's enumerations.
void define_hidden_named(JSContext* ctx, JSValueConst object, const char* name, qjs::Value value);

// qjs::Value::set through the table: the value converted as `set` converts it.
template <typename T>
void set_named_value(JSContext* ctx, const qjs::Value& object, const char* name, T&& value) {
  JSValue converted = qjs::js_traits<std::decay_t<T>>::wrap(ctx, std::forward<T>(value));
  if (JS_IsException(converted)) throw qjs::exception(ctx);
  set_named(ctx, object.get(), name, converted);
}

}  // namespace NodeCompat::Qjs
