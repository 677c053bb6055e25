#pragma once

// Copies of plain records that share the record's shape.

#include <quickjs.h>

extern "C" {
// A new plain object with `record`'s prototype and own properties: the same names in the
// same order with the same attributes, each holding the record's value (copied shallowly).
// The copy takes the record's shape as it is rather than building one property by
// property: in this engine a shape no live object holds is made and freed again for every
// object built from a literal, which costs more than the object itself. Later changes to
// either object give it a shape of its own, as for any two objects that share one. The
// engine's exception value (a TypeError) unless `record` is an ordinary extensible object
// whose properties are all plain data properties and whose shape is shared.
JSValue qjs_copy_record(JSContext* ctx, JSValueConst record);
}
