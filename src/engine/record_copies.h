#pragma once

// Copies of plain records that share the record's shape.

#include <quickjs.h>

extern "C" {
// A new plain object with `record`'s prototype and own properties: the same names in the
// same order with the same attributes, each holding the record's value (copied shallowly;
// an accessor keeps the record's getter and setter).
// The copy takes the record's shape as it is rather than building one property by
// property: in this engine a shape no live object holds is made and freed again for every
// object built from a literal, which costs more than the object itself. Later changes to
// either object give it a shape of its own, as for any two objects that share one. The
// engine's exception value (a TypeError) unless `record` is an ordinary extensible object
// whose properties are all data or accessor properties and whose shape is shared.
JSValue qjs_copy_record(JSContext* ctx, JSValueConst record);

// The same copy, whose data properties named by `atoms` hold `values` (by index) instead of
// the record's, whatever their attributes: the copy is made with them, as if built so (a
// property that may not be written, such as a private id, is how it must start). A name
// that is not one of the record's data properties gives the exception value.
JSValue qjs_copy_record_with(JSContext* ctx, JSValueConst record, uint32_t count, const JSAtom* atoms,
                             const JSValueConst* values);

// A record made from `object`, an ordinary object of any shape: an object with its
// prototype and its own data and accessor properties in their order, with their attributes,
// built so that its shape is shared and it can be copied. A value that is an object but not
// a function is left undefined in the record: it belongs to the object it was made for.
// The engine's exception value (a TypeError) for anything else.
JSValue qjs_make_record(JSContext* ctx, JSValueConst object);
}
