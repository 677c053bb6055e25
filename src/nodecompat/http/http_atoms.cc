/*
 * Keeps one table of engine atoms for each context in the thread's http tables, and reads, writes
 * and defines object properties through it. The helpers that take a text name go through name_atom
 * to http_atoms, which finds or builds the context's table, and then to named, which makes the
 * atom on first use. The table owns its atoms, so callers only borrow them. An engine failure
 * leaves as qjs::exception.
 */
#include "nodecompat/http/http_atoms.h"

#include <iterator>
#include <utility>

#include "engine/value.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_script_values.h"

namespace NodeCompat::Qjs {

namespace {

// Each position must match the HttpAtom enumerator of the same number: "_read" is 0 as Read is,
// "once" is 25 as Once is. The assertion below compares only the counts, so two swapped names
// would still compile and would reach the wrong property.
constexpr const char* kAtomNames[] = {
    "_read",       "method",      "url",          "httpVersion",   "httpVersionMajor", "httpVersionMinor",
    "complete",    "aborted",     "upgrade",      "headers",       "headersDistinct",  "rawHeaders",
    "trailers",    "trailersDistinct", "rawTrailers", "statusCode", "statusMessage",   "headersSent",
    "finished",    "strictContentLength", "sendDate", "req",         "res",              "socket",
    "connection",  "once",
    "setHeader",     "getHeader",       "hasHeader",      "getHeaderNames", "getRawHeaderNames", "getHeaders",
    "removeHeader",  "appendHeader",    "setHeaders",     "addTrailers",    "writeContinue",     "writeProcessing",
    "writeEarlyHints", "_validateWrite", "_validateEnd",  "_write",         "writeHead",         "writeHeader",
    "flushHeaders",  "_final",          "_destroy"};
static_assert(std::size(kAtomNames) == static_cast<size_t>(HttpAtom::Count));

}  // namespace

HttpAtomTable::HttpAtomTable(JSContext* ctx) : ctx_(ctx) {
  size_t made = 0;
  for (; made < std::size(kAtomNames); ++made) {
    atoms_[made] = JS_NewAtom(ctx, kAtomNames[made]);
    if (atoms_[made] == JS_ATOM_NULL) break;
  }
  // A constructor that throws gets no destructor call, so the atoms made so far are freed here. If
  // the name at index 3 fails, made is 3 and the atoms at 2, 1 and 0 are released.
  if (made == std::size(kAtomNames)) return;
  while (made > 0) JS_FreeAtom(ctx, atoms_[--made]);
  throw qjs::exception(ctx);
}

HttpAtomTable::~HttpAtomTable() {
  if (!ctx_) return;
  for (JSAtom atom : atoms_) JS_FreeAtom(ctx_, atom);
  for (const auto& [name, atom] : named_) JS_FreeAtom(ctx_, atom);
}

// The same text at two addresses gets two entries, each with its own reference to the atom, and
// the destructor frees both.
JSAtom HttpAtomTable::named(const char* name) {
  if (auto found = named_.find(name); found != named_.end()) return found->second;
  const JSAtom atom = JS_NewAtom(ctx_, name);
  if (atom == JS_ATOM_NULL) throw qjs::exception(ctx_);
  named_.emplace(name, atom);
  return atom;
}

HttpAtomTable& http_atoms(JSContext* ctx) {
  HttpThreadTables& tables = http_thread_tables();
  // Requests come from one context at a time: the table asked for last is kept at hand.
  if (tables.last_atoms_context == ctx && tables.last_atoms) return *tables.last_atoms;
  // A constructor that throws leaves no entry behind, so a later call tries again. The shortcut
  // set below is a bare pointer into this map: whatever erases the table must clear it too.
  auto found = tables.http_atoms.find(ctx);
  if (found == tables.http_atoms.end()) {
    found = tables.http_atoms.emplace(ctx, std::make_unique<HttpAtomTable>(ctx)).first;
  }
  tables.last_atoms_context = ctx;
  tables.last_atoms = found->second.get();
  return *found->second;
}

qjs::Value get_named(JSContext* ctx, JSValueConst object, const char* name) {
  return qjs::Value::checked(ctx, JS_GetProperty(ctx, object, name_atom(ctx, name)));
}

// A missing property and one that is not a string both read as empty text, without conversion; a
// getter that throws still throws here.
std::string read_named_string(JSContext* ctx, JSValueConst object, const char* name) {
  qjs::Value value = get_named(ctx, object, name);
  if (!value.isString()) return {};
  return text_of(ctx, value.get());
}

// The engine takes over the value even when the write fails, so the caller must not free it
// afterwards.
void set_named(JSContext* ctx, JSValueConst object, const char* name, JSValue value) {
  if (JS_SetProperty(ctx, object, name_atom(ctx, name), value) < 0) throw qjs::exception(ctx);
}

namespace {

void define_with_flags(JSContext* ctx, JSValueConst object, const char* name, qjs::Value value, int flags) {
  if (JS_DefinePropertyValue(ctx, object, name_atom(ctx, name), value.release(), flags) < 0) {
    throw qjs::exception(ctx);
  }
}

}  // namespace

// Defining creates an own property and runs no setter, unlike set_named, which follows the
// prototype chain.
void define_named(JSContext* ctx, JSValueConst object, const char* name, qjs::Value value) {
  define_with_flags(ctx, object, name, std::move(value), JS_PROP_C_W_E);
}

void define_hidden_named(JSContext* ctx, JSValueConst object, const char* name, qjs::Value value) {
  define_with_flags(ctx, object, name, std::move(value), JS_PROP_CONFIGURABLE | JS_PROP_WRITABLE);
}

}  // namespace NodeCompat::Qjs
