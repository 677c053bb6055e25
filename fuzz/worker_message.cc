// The cross-context message record: a value graph built from the input by a small stack
// program (objects, arrays, buffers, views, maps, shared memory, accessors, read-only and
// hidden properties, names with NUL characters, long arrays without elements, shared
// identity and cycles) is written with a transfer list and read
// back in the same process, the only way a record is ever read. A refusal leaves the
// sender's buffers attached; a record written is always readable, and its transferred
// buffers are detached at the sender.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quickjs.h>

#include "engine/qjs.h"
#include "engine/qjs_context_host.h"
#include "fuzz_input.h"
#include "nodecompat/worker/message_serializer.h"

namespace {

using NodeCompat::Qjs::Message;

// The host installs the shared-memory functions that records rely on.
QjsContextHost& host() {
  static QjsContextHost* host = [] {
    auto* h = new QjsContextHost();
    QjsRuntimeOptions options;
    options.node_compat = false;
    options.label = "fuzz";
    if (!h->create(options)) __builtin_trap();
    return h;
  }();
  return *host;
}

JSValue one(JSContext*, JSValueConst, int, JSValueConst*) { return JS_NewInt32(nullptr, 1); }

class Builder {
 public:
  Builder(JSContext* ctx, plim_fuzz::FuzzInput& input) : ctx_(ctx), input_(input) {}
  ~Builder() {
    for (JSValue v : stack_) JS_FreeValue(ctx_, v);
    for (JSValueConst v : transfers_) JS_FreeValue(ctx_, v);
  }

  void run() {
    while (!input_.empty() && stack_.size() < 256) step(input_.take_byte());
  }

  JSValueConst root() const { return stack_.empty() ? JS_UNDEFINED : stack_.front(); }
  const std::vector<JSValueConst>& transfers() const { return transfers_; }

 private:
  void push(JSValue v) {
    if (JS_IsException(v)) {
      JS_FreeValue(ctx_, JS_GetException(ctx_));
      return;
    }
    stack_.push_back(v);
  }
  JSValueConst top() const { return stack_.empty() ? JS_UNDEFINED : stack_.back(); }

  // Names include one with a NUL inside, which must travel whole.
  std::string key() {
    static const std::string kKeys[] = {"payload", "a", "b", "0", "1", "length", "__proto__", "x.y",
                                        std::string("a\0b", 3)};
    const uint8_t b = input_.take_byte();
    return b < 9 ? kKeys[b] : "k" + std::to_string(b % 16);
  }

  JSAtom atom_of(const std::string& name) { return JS_NewAtomLen(ctx_, name.data(), name.size()); }

  JSValue construct(const char* name, int argc, JSValueConst* argv) {
    JSValue global = JS_GetGlobalObject(ctx_);
    JSValue ctor = JS_GetPropertyStr(ctx_, global, name);
    JSValue made = JS_CallConstructor(ctx_, ctor, argc, argv);
    JS_FreeValue(ctx_, ctor);
    JS_FreeValue(ctx_, global);
    return made;
  }

  void step(uint8_t op) {
    JSContext* c = ctx_;
    switch (op % 16) {
      case 0: push(JS_NewInt32(c, input_.take_byte())); break;
      case 1: {
        const auto bytes = input_.take(input_.take_byte() % 16);
        push(JS_NewStringLen(c, reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        break;
      }
      case 2: push(JS_NewObject(c)); break;
      case 3: push(JS_NewArray(c)); break;
      case 4: {
        JSValue length = JS_NewInt32(c, input_.take_byte() % 32);
        push(construct("ArrayBuffer", 1, &length));
        break;
      }
      case 5: {  // a view over the buffer on top (only a buffer: a number or a string there
                 // would make the builder, not the writer, spend the time)
        static const char* const kViews[] = {"Uint8Array", "Uint16Array", "Float64Array", "DataView"};
        JSValueConst buffer = top();
        const uint8_t view = input_.take_byte();
        if (JS_IsArrayBuffer(buffer)) push(construct(kViews[view % 4], 1, &buffer));
        break;
      }
      case 6: {
        JSValue length = JS_NewInt32(c, input_.take_byte() % 32);
        push(construct("SharedArrayBuffer", 1, &length));
        break;
      }
      case 7: push(construct(input_.take_byte() & 1 ? "Set" : "Map", 0, nullptr)); break;
      case 8: case 9: {  // stores the top into the value below it, as a property or a map entry
        if (stack_.size() < 2) break;
        JSValue value = stack_.back();
        stack_.pop_back();
        JSValueConst holder = top();
        const std::string name = key();
        if (op % 16 == 9) {
          int flags = JS_PROP_THROW;
          const uint8_t mode = input_.take_byte();
          if (mode & 1) flags |= JS_PROP_ENUMERABLE;
          if (mode & 2) flags |= JS_PROP_WRITABLE;
          if (mode & 4) flags |= JS_PROP_CONFIGURABLE;
          const JSAtom atom = atom_of(name);
          if (JS_DefinePropertyValue(c, holder, atom, value, flags) < 0) JS_FreeValue(c, JS_GetException(c));
          JS_FreeAtom(c, atom);
        } else {
          JSValue method = JS_GetPropertyStr(c, holder, "set");
          if (JS_IsFunction(c, method)) {
            JSValue args[2] = {JS_NewStringLen(c, name.data(), name.size()), value};
            JS_FreeValue(c, JS_Call(c, method, holder, 2, args));
            JS_FreeValue(c, args[0]);
            JS_FreeValue(c, value);
          } else {
            const JSAtom atom = atom_of(name);
            if (JS_SetProperty(c, holder, atom, value) < 0) JS_FreeValue(c, JS_GetException(c));
            JS_FreeAtom(c, atom);
          }
          JS_FreeValue(c, method);
        }
        break;
      }
      case 10: {  // the same value again: shared identity, or a cycle once stored
        if (stack_.empty()) break;
        push(JS_DupValue(c, stack_[input_.take_byte() % stack_.size()]));
        break;
      }
      case 11:  // the top goes into the transfer list (any value: the writer checks); the
                // list holds its own reference, since the top may be dropped later
        if (!stack_.empty()) transfers_.push_back(JS_DupValue(c, top()));
        break;
      case 12: {  // a getter on the top
        JSValue getter = JS_NewCFunction(c, one, "get", 0);
        const std::string name = key();
        JSAtom atom = atom_of(name);
        if (JS_DefinePropertyGetSet(c, top(), atom, getter, JS_UNDEFINED, JS_PROP_ENUMERABLE | JS_PROP_CONFIGURABLE) < 0)
          JS_FreeValue(c, JS_GetException(c));
        JS_FreeAtom(c, atom);
        break;
      }
      case 13: {  // detaches the top when it is a buffer
        if (JS_IsArrayBuffer(top())) JS_DetachArrayBuffer(c, top());
        break;
      }
      case 14: {
        JSValue target = JS_NewObject(c);
        JSValue handler = JS_NewObject(c);
        JSValue args[2] = {target, handler};
        push(construct("Proxy", 2, args));
        JS_FreeValue(c, target);
        JS_FreeValue(c, handler);
        break;
      }
      default:
        if (op & 0x80) {  // a long array with no elements (the engine writes each hole out)
          JSValue array = JS_NewArray(c);
          if (JS_SetPropertyStr(c, array, "length", JS_NewUint32(c, 65536)) < 0)
            JS_FreeValue(c, JS_GetException(c));
          push(array);
        } else {
          push(JS_NewFloat64(c, input_.take_byte() * 0.5));
        }
        break;
    }
  }

  JSContext* ctx_;
  plim_fuzz::FuzzInput& input_;
  std::vector<JSValue> stack_;
  std::vector<JSValueConst> transfers_;  // owned references
};

// Asked of the buffer itself: a script may have given it another prototype.
bool detached(JSContext* ctx, JSValueConst buffer) {
  size_t size = 0;
  if (JS_GetArrayBuffer(ctx, &size, buffer) || !JS_HasException(ctx)) return false;
  JS_FreeValue(ctx, JS_GetException(ctx));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JSContext* ctx = host().context->ctx;
  plim_fuzz::FuzzInput input(data, size);
  {
    Builder builder(ctx, input);
    builder.run();
    std::vector<bool> was_detached;
    for (JSValueConst t : builder.transfers()) was_detached.push_back(JS_IsArrayBuffer(t) && detached(ctx, t));

    std::optional<Message> message = NodeCompat::Qjs::to_bytes(ctx, builder.root(), builder.transfers(), {});
    if (!message) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      // A refused record detaches nothing.
      for (size_t i = 0; i < builder.transfers().size(); ++i)
        if (JS_IsArrayBuffer(builder.transfers()[i]) && detached(ctx, builder.transfers()[i]) != was_detached[i])
          __builtin_trap();
    } else {
      for (JSValueConst t : builder.transfers())
        if (!detached(ctx, t)) __builtin_trap();
      if (builder.transfers().empty()) {
        Message copy = message->copy_value();
        JSValue value = NodeCompat::Qjs::from_bytes(ctx, copy);
        if (JS_IsException(value)) __builtin_trap();
        JS_FreeValue(ctx, value);
      }
      JSValue value = NodeCompat::Qjs::from_bytes(ctx, *message);
      if (JS_IsException(value)) __builtin_trap();
      JS_FreeValue(ctx, value);
    }
  }
  static unsigned runs = 0;
  if (++runs % 64 == 0) JS_RunGC(JS_GetRuntime(ctx));
  return 0;
}
