#pragma once

// The cached prototypes of the http classes that native-made objects take.

#include <quickjs.h>

namespace NodeCompat::Qjs {

enum class HttpClassSlot : int { IncomingMessage = 2, ServerResponse = 5, Socket = 6 };

// Nothing when the context has no class cache yet or the slot is empty.
void give_class_prototype(JSContext* ctx, JSValueConst object, HttpClassSlot slot);

}  // namespace NodeCompat::Qjs
