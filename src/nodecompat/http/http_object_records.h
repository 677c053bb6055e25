#pragma once

// Native-made http objects started from their kind's record. Each request makes an
// IncomingMessage and a ServerResponse, Duplex streams of some forty own properties; built
// up one property at a time, each makes and frees shapes of its own in this engine (after
// its prototype is set, every property reshapes it). The first pair a context links is
// kept as records with shared shapes, and every later request and response starts as a
// copy of its record: the same properties in the same order, holding the record's
// functions and primitive values, given its own listener table and stream states; the
// builder and the link give it the rest.

#include <quickjs.h>

#include <memory>
#include <vector>

#include "engine/value.h"
#include "nodecompat/http/http_records.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// Values a copy takes in place of its record's, by property key: the object's own ids,
// which may not be written once it is made.
class RecordValues {
 public:
  explicit RecordValues(JSContext* ctx) : ctx_(ctx) {
    atoms_.reserve(kTypical);
    values_.reserve(kTypical);
  }
  ~RecordValues();
  RecordValues(const RecordValues&) = delete;
  RecordValues& operator=(const RecordValues&) = delete;
  // Takes `value`; an undefined key adds nothing.
  void add(const qjs::Value& key, JSValue value);
  // Takes `value`.
  void add(JSAtom key, JSValue value);
  uint32_t size() const { return static_cast<uint32_t>(atoms_.size()); }
  const JSAtom* atoms() const { return atoms_.data(); }
  const JSValueConst* values() const { return values_.data(); }

 private:
  // Room for every field a builder adds, so that adding them does not grow the lists.
  static constexpr size_t kTypical = 16;
  JSContext* ctx_;
  std::vector<JSAtom> atoms_;
  std::vector<JSValue> values_;
};

// A Duplex for a new object of `kind`: a copy of the context's record of the kind holding
// `own`, renewed as a Duplex (*copied true), or a new Duplex while the
// context has no record of the kind (*copied false). A copy holds every value its builder
// defines the same for each object of the kind; the builder defines the rest again.
qjs::Value new_recorded_duplex(const std::shared_ptr<qjs::Context>& context, HttpRecordKind kind,
                               const RecordValues& own, bool* copied);

// Keeps `made`, an object of `kind` just built and linked, as the context's record of the
// kind when there is none yet. Its object values other than functions are left out
// of the record: each object has its own.
void keep_http_record(JSContext* ctx, HttpRecordKind kind, JSValueConst made);

}  // namespace NodeCompat::Qjs
