#pragma once

// Script objects that own a native object. The script object holds a shared reference
// to the native one and drops it in its finalizer, when the object is collected or its
// context released:
//
//   qjs::NativeClass<Counter>::define(ctx, "Counter");
//   qjs::NativeClass<Counter>::method(ctx, "add", [](Counter& self, int by) { return self.n += by; });
//   qjs::Value obj = qjs::NativeClass<Counter>::make(ctx, std::make_shared<Counter>());
//
// A method called on an object of another class throws the TypeError
// "Receiver is not a <name>". Native objects must not hold qjs::Values that lead back to
// their own script object: the engine does not see such references, so the pair would
// never be collected.

#include <quickjs.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "engine/context.h"
#include "engine/native_function.h"

namespace qjs {

template <typename T>
class NativeClass {
 public:
  static JSClassID id() {
    static const JSClassID class_id = allocate_class_id();
    return class_id;
  }

  // Registers the class on the context's runtime (once per runtime) and gives it a new,
  // empty prototype object in this context.
  static void define(Context& context, const char* name) {
    // Contexts on several threads define the same class under the same name; the name is
    // process-wide, so only the first definition writes it.
    static std::once_flag named;
    std::call_once(named, [name] { name_() = name; });
    ensure_registered(context.ctx);
    JSValue proto = JS_NewObject(context.ctx);
    if (JS_IsException(proto)) throw exception(context.ctx);
    JS_SetClassProto(context.ctx, id(), proto);
  }

  // Adds a method to the prototype; `f` takes `T&` first, then its script arguments.
  template <typename F>
  static void method(Context& context, const char* name, F&& f) {
    using Sig = detail::signature_of<std::decay_t<F>>;
    Value proto(context.ctx, JS_GetClassProto(context.ctx, id()));
    proto.set(name, context.newFunction(bind_method<typename Sig::result>(std::forward<F>(f),
                                                                           static_cast<typename Sig::args*>(nullptr)),
                                        name));
  }

  // A new script object of this class owning `object`.
  static Value make(Context& context, std::shared_ptr<T> object) {
    ensure_registered(context.ctx);
    Value obj = Value::checked(context.ctx, JS_NewObjectClass(context.ctx, static_cast<int>(id())));
    JS_SetOpaque(obj.get(), new std::shared_ptr<T>(std::move(object)));
    return obj;
  }

  // The native object of `v`; null when `v` is not an object of this class.
  static std::shared_ptr<T> get(JSValueConst v) {
    auto* holder = static_cast<std::shared_ptr<T>*>(JS_GetOpaque(v, id()));
    return holder ? *holder : nullptr;
  }

  static T& self(const This& receiver) {
    auto* holder = static_cast<std::shared_ptr<T>*>(JS_GetOpaque(receiver.value.get(), id()));
    if (!holder || !*holder) throw std::invalid_argument("Receiver is not a " + name_());
    return **holder;
  }

 private:
  static std::string& name_() {
    static std::string name = "NativeObject";
    return name;
  }

  static void finalize(JSRuntime*, JSValueConst v) { delete static_cast<std::shared_ptr<T>*>(JS_GetOpaque(v, id())); }

  static void ensure_registered(JSContext* ctx) {
    JSRuntime* rt = JS_GetRuntime(ctx);
    if (JS_IsRegisteredClass(rt, id())) return;
    JSClassDef def{};
    def.class_name = name_().c_str();
    def.finalizer = &finalize;
    if (JS_NewClass(rt, id(), &def) < 0) throw std::runtime_error("Cannot register class " + name_());
    register_class_name(id(), name_());
  }

  template <typename R, typename F, typename Self, typename... A>
  static auto bind_method(F&& f, std::tuple<Self, A...>*) {
    return [f = std::forward<F>(f)](This receiver, A... args) -> R {
      return f(self(receiver), std::forward<A>(args)...);
    };
  }
};

}  // namespace qjs
