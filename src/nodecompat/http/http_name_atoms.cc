/*
 * Caches property-name atoms per thread and per context, and does property reads and writes
 * through them. Each accessor asks name_atom, which finds or creates the context's table and makes
 * the atom on first use. release_name_atoms has to run while the context is still alive, because
 * it frees the atoms through it.
 */
#include "nodecompat/http/http_name_atoms.h"

#include <unordered_map>
#include <utility>

#include "nodecompat/http/http_script_values.h"

namespace NodeCompat::Qjs {

namespace {

using AtomTable = std::unordered_map<const char*, JSAtom>;

struct ThreadAtoms {
  std::unordered_map<JSContext*, AtomTable> tables;
  // The table of the context asked last: requests come from one context at a time.
  JSContext* lastContext = nullptr;
  // Points into `tables`; map elements do not move when other contexts are added, so only removal
  // makes it stale.
  AtomTable* lastTable = nullptr;
};

ThreadAtoms& thread_atoms() {
  thread_local ThreadAtoms atoms;
  return atoms;
}

AtomTable& table_of(JSContext* ctx) {
  ThreadAtoms& atoms = thread_atoms();
  if (atoms.lastContext != ctx) {
    atoms.lastTable = &atoms.tables[ctx];
    atoms.lastContext = ctx;
  }
  return *atoms.lastTable;
}

}  // namespace

JSAtom name_atom(JSContext* ctx, const char* name) {
  AtomTable& table = table_of(ctx);
  // Compares the pointer, not the characters, so equal text at two addresses gets two entries
  // holding the same atom.
  auto found = table.find(name);
  if (found != table.end()) return found->second;
  const JSAtom atom = JS_NewAtom(ctx, name);
  if (atom == JS_ATOM_NULL) throw qjs::exception(ctx);
  table.emplace(name, atom);
  return atom;
}

qjs::Value get_named(JSContext* ctx, JSValueConst object, const char* name) {
  return qjs::Value::checked(ctx, JS_GetProperty(ctx, object, name_atom(ctx, name)));
}

std::string read_named_string(JSContext* ctx, JSValueConst object, const char* name) {
  qjs::Value value = get_named(ctx, object, name);
  // A missing property or one of another type, such as 5, reads as an empty string without
  // conversion.
  if (!value.isString()) return {};
  return text_of(ctx, value.get());
}

void set_named(JSContext* ctx, JSValueConst object, const char* name, JSValue value) {
  if (JS_SetProperty(ctx, object, name_atom(ctx, name), value) < 0) throw qjs::exception(ctx);
}

void define_named(JSContext* ctx, JSValueConst object, const char* name, qjs::Value value) {
  if (JS_DefinePropertyValue(ctx, object, name_atom(ctx, name), value.release(), JS_PROP_C_W_E) < 0) {
    throw qjs::exception(ctx);
  }
}

void release_name_atoms(JSContext* ctx) {
  ThreadAtoms& atoms = thread_atoms();
  // The shortcut is dropped before any table is erased, or the next lookup could follow a dead
  // pointer.
  atoms.lastContext = nullptr;
  atoms.lastTable = nullptr;
  if (!ctx) {
    atoms.tables.clear();
    return;
  }
  auto found = atoms.tables.find(ctx);
  if (found == atoms.tables.end()) return;
  for (const auto& [name, atom] : found->second) JS_FreeAtom(ctx, atom);
  atoms.tables.erase(found);
}

}  // namespace NodeCompat::Qjs
