#pragma once

#include <quickjs.h>

#include <memory>

#include "engine/value.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// The `events` builtin: the EventEmitter class, evaluated once per context from its
// embedded text and cached until cleanup_events_module.
qjs::Value build_events_module(const std::shared_ptr<qjs::Context>& context);
void cleanup_events_module(JSContext* ctx);
qjs::Value get_event_emitter_class(const std::shared_ptr<qjs::Context>& context);
// Gives `target`, an object that already has an emitter's own fields (a copy of an
// emitter), the fields a new EventEmitter made without options has: an empty listener
// table, no count, no listener limit of its own and the current capture default. Throws
// qjs::exception when a field cannot be set.
void renew_emitter(const std::shared_ptr<qjs::Context>& context, JSValueConst target);
// A new EventEmitter; throws qjs::exception when construction fails.
qjs::Value new_event_emitter(const std::shared_ptr<qjs::Context>& context);
// Links constructor.prototype to `base`.prototype and constructor to `base`; true when
// both links were set.
bool inherit_from(JSContext* ctx, JSValueConst constructor, JSValueConst base);
bool inherit_event_emitter(const std::shared_ptr<qjs::Context>& context, JSValueConst constructor);

// Calls target.emit(name, ...args) with `this` = target and returns the result, which
// the caller owns and which may be the exception marker (a null context or a target that
// is no object gives the marker without a new exception; an `emit` that is no function
// throws TypeError "target is not an EventEmitter").
JSValue emit_event(JSContext* ctx, JSValueConst target, const char* name, int argc, JSValueConst* argv);

}  // namespace NodeCompat::Qjs
