#pragma once

// Reads of an ordinary object's own properties that take no property descriptor.

#include <quickjs.h>

extern "C" {
// What `object` holds under `atom` as an own property, when it is an ordinary object: 1
// for a data property (its value, duplicated, in `*value` unless `value` is null), 2 for an
// accessor (nothing is called), 0 for none. -1 when the answer needs the general path
// (JS_GetOwnProperty): a value that is no object, or an object with exotic behaviour such
// as a proxy or an array. Nothing runs and no exception is raised. A descriptor read
// duplicates the value, the getter and the setter and fills a record; a native that asks
// every event whether an emitter is ready asks several times an event.
int qjs_own_value(JSContext* ctx, JSValueConst object, JSAtom atom, JSValue* value);
}
