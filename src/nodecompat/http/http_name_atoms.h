#pragma once

// Property names the client reads and writes for every request, held as engine atoms once
// per context. Naming a property by its text makes the engine measure, hash and look the
// text up at every access; an options object alone is read for some seventy names.

#include <quickjs.h>

#include <string>
#include <type_traits>
#include <utility>

#include "engine/qjs.h"

namespace NodeCompat::Qjs {

// The atom of `name`, made on the context's first use of it. `name` must have static
// storage (a literal or a constant table): the cache is keyed by its address. The atom
// stays the context's until release_name_atoms; callers never free it.
JSAtom name_atom(JSContext* ctx, const char* name);

// get_property, read_string_option and a JS_SetPropertyStr that throws, through the cache.
qjs::Value get_named(JSContext* ctx, JSValueConst object, const char* name);
std::string read_named_string(JSContext* ctx, JSValueConst object, const char* name);
void set_named(JSContext* ctx, JSValueConst object, const char* name, JSValue value);
// define_data_property (enumerable, writable, configurable) through the cache.
void define_named(JSContext* ctx, JSValueConst object, const char* name, qjs::Value value);

// qjs::Value::set through the cache: the value converted as `set` converts it.
template <typename T>
void set_named_value(JSContext* ctx, const qjs::Value& object, const char* name, T&& value) {
  JSValue converted = qjs::js_traits<std::decay_t<T>>::wrap(ctx, std::forward<T>(value));
  if (JS_IsException(converted)) throw qjs::exception(ctx);
  set_named(ctx, object.get(), name, converted);
}

// Frees the context's atoms (with a null context, forgets every context's of the thread
// without freeing: their runtimes free them).
void release_name_atoms(JSContext* ctx);

}  // namespace NodeCompat::Qjs
