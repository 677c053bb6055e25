/*
 * Starts new http objects from a stored record of the first one of their kind. The records sit in
 * a per-thread table under engine context and kind; keep_http_record fills a slot once and
 * new_recorded_duplex copies from it. Until the slot is filled, callers get a fresh Duplex, and
 * `copied` tells them which of the two they hold.
 */
#include "nodecompat/http/http_object_records.h"

#include "engine/context.h"
#include "engine/record_copies.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/http/http_context_state.h"

namespace NodeCompat::Qjs {

namespace {

qjs::Value& record_slot(JSContext* ctx, HttpRecordKind kind) {
  return http_thread_tables().http_object_records[ctx].records[static_cast<size_t>(kind)];
}

}  // namespace

RecordValues::~RecordValues() {
  for (JSAtom atom : atoms_) JS_FreeAtom(ctx_, atom);
  for (JSValue value : values_) JS_FreeValue(ctx_, value);
}

void RecordValues::add(const qjs::Value& key, JSValue value) {
  if (key.isUndefined()) {
    // Ownership passed with the call, so a value that is not stored is freed here, as it is before
    // the throw below.
    JS_FreeValue(ctx_, value);
    return;
  }
  const JSAtom atom = JS_ValueToAtom(ctx_, key.get());
  if (atom == JS_ATOM_NULL) {
    JS_FreeValue(ctx_, value);
    throw qjs::exception(ctx_);
  }
  atoms_.push_back(atom);
  values_.push_back(value);
}

void RecordValues::add(JSAtom key, JSValue value) {
  // The destructor frees each stored atom, so a duplicate is kept and the caller's own reference
  // stays untouched.
  atoms_.push_back(JS_DupAtom(ctx_, key));
  values_.push_back(value);
}

qjs::Value new_recorded_duplex(const std::shared_ptr<qjs::Context>& context, HttpRecordKind kind,
                               const RecordValues& own, bool* copied) {
  JSContext* ctx = context->ctx;
  const qjs::Value& record = record_slot(ctx, kind);
  *copied = record.isObject();
  if (!*copied) return new_duplex(context);
  qjs::Value made =
      qjs::Value::checked(ctx, qjs_copy_record_with(ctx, record.get(), own.size(), own.atoms(), own.values()));
  renew_duplex(context, made.get());
  return made;
}

void keep_http_record(JSContext* ctx, HttpRecordKind kind, JSValueConst made) {
  qjs::Value& record = record_slot(ctx, kind);
  if (!record.isObject()) record = qjs::Value::checked(ctx, qjs_make_record(ctx, made));
}

}  // namespace NodeCompat::Qjs
