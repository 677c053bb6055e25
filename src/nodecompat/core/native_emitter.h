#pragma once

#include <quickjs.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/value.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

struct Listener {
  qjs::Value callback;
  bool once = false;
  uint64_t id = 0;
};

struct ListenerList {
  std::vector<Listener> listeners;  // calling order
  uint64_t next_id = 1;
};

// An emitter made by native code whose listeners are script functions; native code on
// the owning thread fires its events directly. Emitters live in a per-thread registry
// until their owner context's cleanup.
struct NativeEmitter {
  int32_t id = 0;
  JSContext* owner = nullptr;
  qjs::Value object;
  std::unordered_map<std::string, ListenerList> events;
  int32_t max_listeners = 10;
};

// Throws qjs::exception when the object cannot be made.
qjs::Value create_native_emitter(const std::shared_ptr<qjs::Context>& context, int32_t* out_id = nullptr);
NativeEmitter* find_native_emitter(int32_t id);
void emit_native_event(JSContext* ctx, int32_t emitter_id, const std::string& name, int argc, JSValueConst* argv);
void call_native_listeners(JSContext* ctx, ListenerList& list, int argc, JSValueConst* argv, JSValueConst this_val);
uint64_t add_native_listener(ListenerList& list, const qjs::Value& callback, bool once, bool prepend);
bool remove_native_listener(ListenerList& list, const qjs::Value& callback);
void destroy_native_listeners(ListenerList& list);
void cleanup_native_emitters(JSContext* ctx);

}  // namespace NodeCompat::Qjs
