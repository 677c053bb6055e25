/*
 * Defines globals as accessors that do their work on first use: a first read runs an installer, a
 * first assignment stores the script's value instead. define_lazy_globals makes one state array
 * per context, which the accessors share, and each accessor carries its row number in kLazyGlobals
 * as its magic value. lazy_get runs the row's installer and then settles that name together with
 * the others that use the same installer. Once settled, a name is a plain property, or for
 * `crypto` a getter that returns the stored value.
 */
#include "nodecompat/install/lazy_global.h"

#include <quickjs.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/qjs.h"
#include "nodecompat/core/small_builtins.h"
#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/data/url_classes.h"
#include "nodecompat/install/builtin_registry.h"
#include "nodecompat/install/node_compat_install.h"
#include "nodecompat/install/node_module_loader.h"
#include "nodecompat/install/text_codec.h"

namespace NodeCompat::Qjs {

namespace {

using Ctx = std::shared_ptr<qjs::Context>;

// What a first read does: installs the global (and maybe its siblings, which then stop
// being lazy) and gives its value.
using Installer = qjs::Value (*)(const Ctx& context, const char* name);

// A row's position is both the accessor's magic value and its index in the state array. Rows with
// the same `install` pointer are siblings: lazy_get finds them by comparing that pointer.
struct LazyGlobal {
  const char* name;
  bool enumerable;
  bool stays_getter;  // Node.js keeps `crypto` a getter without a setter
  Installer install;
};

// Reads back what an installer has just defined. lazy_get first replaces the accessor with a plain
// undefined, so this read does not start the installer again.
qjs::Value global_value(const Ctx& context, const char* name) { return context->global()[name]; }

qjs::Value install_buffer(const Ctx& context, const char* name) {
  ensure_global_buffer(context);
  return global_value(context, name);
}

qjs::Value install_text_codecs(const Ctx& context, const char* name) {
  install_text_codec_globals(context);
  return global_value(context, name);
}

qjs::Value install_url(const Ctx& context, const char* name) {
  install_url_globals(context->ctx);
  return global_value(context, name);
}

qjs::Value install_abort(const Ctx& context, const char* name) {
  install_abort_controller(context);
  return global_value(context, name);
}

// Unlike the other installers, this one defines no global itself: it returns the `webcrypto`
// property of the crypto module, and settle puts it in place.
qjs::Value install_crypto(const Ctx& context, const char*) {
  NodeModuleLoader* loader = find_module_loader(context->ctx);
  if (!loader) throw std::runtime_error("crypto: the context has no module loader");
  return loader->require("crypto", loader->module_root)["webcrypto"];
}

// The hook is called without a null check, because define_lazy_globals leaves these names out when
// it is not set.
qjs::Value install_websocket(const Ctx& context, const char* name) {
  node_layer_hooks().install_websocket_globals(context);
  return global_value(context, name);
}

const LazyGlobal kLazyGlobals[] = {
    {"Buffer", false, false, &install_buffer},
    {"TextEncoder", false, false, &install_text_codecs},
    {"TextDecoder", false, false, &install_text_codecs},
    {"URL", false, false, &install_url},
    {"URLSearchParams", false, false, &install_url},
    {"AbortController", false, false, &install_abort},
    {"AbortSignal", false, false, &install_abort},
    {"crypto", true, true, &install_crypto},
    {"Event", false, false, &install_websocket},
    {"EventTarget", false, false, &install_websocket},
    {"MessageEvent", false, false, &install_websocket},
    {"CloseEvent", false, false, &install_websocket},
    {"Blob", false, false, &install_websocket},
    {"WebSocket", false, false, &install_websocket},
};

constexpr int kCount = static_cast<int>(std::size(kLazyGlobals));

// A name that is not enumerable, such as `URL`, does not show up in Object.keys(globalThis), but a
// script can still overwrite or delete it.
int data_flags(const LazyGlobal& global) {
  return JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE | (global.enumerable ? JS_PROP_ENUMERABLE : 0);
}

// The accessors of one context share a state array: element i is true while global i is
// still the lazy accessor (neither read nor assigned).
bool pending(JSContext* ctx, JSValueConst state, int index) {
  // An element that was never set reads as undefined and so counts as not pending; a failed
  // conversion (-1) does too.
  JSValue flag = JS_GetPropertyUint32(ctx, state, static_cast<uint32_t>(index));
  const bool result = JS_ToBool(ctx, flag) > 0;
  JS_FreeValue(ctx, flag);
  return result;
}

void set_pending(JSContext* ctx, JSValueConst state, int index, bool value) {
  JS_SetPropertyUint32(ctx, state, static_cast<uint32_t>(index), JS_NewBool(ctx, value));
}

JSValue lazy_get(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv, int magic, JSValueConst* data);
JSValue lazy_set(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv, int magic, JSValueConst* data);

// The HAS flags tell the engine which parts of the property to change. With HAS_SET and an
// undefined setter, an existing setter is removed. The property stays configurable, so that
// define_lazy and settle can redefine it later.
void define_accessor(JSContext* ctx, JSValueConst target, const LazyGlobal& global, JSValueConst getter,
                     JSValueConst setter) {
  const JSAtom atom = JS_NewAtom(ctx, global.name);
  const int flags = JS_PROP_HAS_GET | JS_PROP_HAS_SET | JS_PROP_HAS_CONFIGURABLE | JS_PROP_CONFIGURABLE |
                    JS_PROP_HAS_ENUMERABLE | (global.enumerable ? JS_PROP_ENUMERABLE : 0);
  const int defined = JS_DefineProperty(ctx, target, atom, JS_UNDEFINED, getter, setter, flags);
  JS_FreeAtom(ctx, atom);
  if (defined < 0) throw qjs::exception(ctx);
}

// Used both for the first definition and to restore a name after a failed install. Each function
// made here keeps its own reference to the state array. The flag is set last, so it is true only
// once the accessor is in place.
void define_lazy(JSContext* ctx, JSValueConst target, JSValueConst state, int index) {
  const LazyGlobal& global = kLazyGlobals[index];
  qjs::Value getter = qjs::Value::checked(ctx, JS_NewCFunctionData(ctx, &lazy_get, 0, index, 1, &state));
  qjs::Value setter(ctx, JS_UNDEFINED);
  // Without a setter, assigning to the name throws in strict code and is ignored otherwise.
  if (!global.stays_getter) setter = qjs::Value::checked(ctx, JS_NewCFunctionData(ctx, &lazy_set, 1, index, 1, &state));
  define_accessor(ctx, target, global, getter.get(), setter.get());
  set_pending(ctx, state, index, true);
}

// The engine takes ownership of a returned value, so a new reference is handed out and the stored
// one stays with the function.
JSValue cached_get(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValueConst* data) {
  return JS_DupValue(ctx, data[0]);
}

// Gives global `index` its final form with `value`.
void settle(JSContext* ctx, JSValueConst target, JSValueConst state, int index, JSValueConst value) {
  const LazyGlobal& global = kLazyGlobals[index];
  // From here the sibling handling in lazy_get no longer treats the name as lazy.
  set_pending(ctx, state, index, false);
  if (global.stays_getter) {
    qjs::Value getter = qjs::Value::checked(ctx, JS_NewCFunctionData(ctx, &cached_get, 0, 0, 1, &value));
    define_accessor(ctx, target, global, getter.get(), JS_UNDEFINED);
  } else if (JS_DefinePropertyValueStr(ctx, target, global.name, JS_DupValue(ctx, value), data_flags(global)) < 0) {
    throw qjs::exception(ctx);
  }
}

// Example: a script reads `TextEncoder` while `TextDecoder` is still lazy. Both become a plain
// undefined, install_text_codecs runs once, and both are settled with what it defined. Had the
// script assigned `TextDecoder` earlier, that value would be saved before the installer runs and
// put back after it.
JSValue lazy_get(JSContext* ctx, JSValueConst, int, JSValueConst*, int magic, JSValueConst* data) {
  const LazyGlobal& global = kLazyGlobals[magic];
  const JSValueConst state = data[0];
  qjs::Value target(ctx, JS_GetGlobalObject(ctx));
  try {
    // The engine passes only a raw JSContext, while installers need the shared context pointer;
    // the loader holds it.
    NodeModuleLoader* loader = find_module_loader(ctx);
    if (!loader) throw std::runtime_error(std::string(global.name) + ": the context has no module loader");
    // An installer may define the globals that share it. Those a script has assigned
    // already keep the assigned value; the others still lazy are settled with what the
    // installer defined.
    std::vector<std::pair<int, qjs::Value>> assigned;
    std::vector<int> lazy_siblings;
    for (int i = 0; i < kCount; ++i) {
      if (i == magic || kLazyGlobals[i].install != global.install) continue;
      if (pending(ctx, state, i))
        lazy_siblings.push_back(i);
      else
        assigned.emplace_back(i, qjs::Value(ctx, JS_GetPropertyStr(ctx, target.get(), kLazyGlobals[i].name)));
    }
    // While the installer runs, the name and its lazy siblings read as not yet defined:
    // installers look for an existing global first, and must not come back here.
    for (int i : lazy_siblings) {
      set_pending(ctx, state, i, false);
      if (JS_DefinePropertyValueStr(ctx, target.get(), kLazyGlobals[i].name, JS_UNDEFINED,
                                    data_flags(kLazyGlobals[i])) < 0)
        throw qjs::exception(ctx);
    }
    set_pending(ctx, state, magic, false);
    if (JS_DefinePropertyValueStr(ctx, target.get(), global.name, JS_UNDEFINED, data_flags(global)) < 0)
      throw qjs::exception(ctx);
    qjs::Value value;
    try {
      value = global.install(loader->context, global.name);
    } catch (...) {
      // A later read tries again.
      define_lazy(ctx, target.get(), state, magic);
      // The siblings were made plain undefined above, so they need their accessors back too;
      // otherwise they would stay undefined although nothing was installed.
      for (int i : lazy_siblings) define_lazy(ctx, target.get(), state, i);
      throw;
    }
    // The name is defined again even if the installer has just done so, which gives it the
    // property flags of its table row.
    settle(ctx, target.get(), state, magic, value.get());
    // The installer may have overwritten these, so the saved values are written back.
    for (const auto& [i, kept] : assigned) settle(ctx, target.get(), state, i, kept.get());
    for (int i : lazy_siblings) {
      qjs::Value sibling(ctx, JS_GetPropertyStr(ctx, target.get(), kLazyGlobals[i].name));
      // A sibling that the installer did not define as a function is left as it is. It is no
      // longer lazy, so reading it does not run the installer again.
      if (sibling.isFunction()) settle(ctx, target.get(), state, i, sibling.get());
    }
    // Passes this reference to the engine; the settled property holds one of its own.
    return value.release();
  } catch (...) {
    // A C++ exception must not unwind through the engine's C code, so it is turned into a script
    // exception here.
    return qjs::detail::js_exception_from_current(ctx);
  }
}

// Defines a data property instead of setting one, since a normal set on the global would call this
// setter again. After `Buffer = 1` the name is an ordinary property and its installer does not run
// for it.
JSValue lazy_set(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv, int magic, JSValueConst* data) {
  const LazyGlobal& global = kLazyGlobals[magic];
  qjs::Value target(ctx, JS_IsObject(this_val) ? JS_DupValue(ctx, this_val) : JS_GetGlobalObject(ctx));
  const JSValue value = argc > 0 ? JS_DupValue(ctx, argv[0]) : JS_UNDEFINED;
  // The engine takes over `value` even when the call fails, so it is not freed here. The pending
  // flag is cleared only after success.
  if (JS_DefinePropertyValueStr(ctx, target.get(), global.name, value, data_flags(global)) < 0) return JS_EXCEPTION;
  set_pending(ctx, data[0], magic, false);
  return JS_UNDEFINED;
}

}  // namespace

// Whether `crypto` and the WebSocket group exist is decided once, here: a builder or hook set
// later does not add the names to this context.
void define_lazy_globals(const Ctx& context) {
  if (!context) return;
  JSContext* ctx = context->ctx;
  qjs::Value target = context->global();
  // This handle ends with the function; the accessors' own references keep the array alive.
  qjs::Value state = qjs::Value::checked(ctx, JS_NewArray(ctx));
  for (int i = 0; i < kCount; ++i) {
    if (std::string_view(kLazyGlobals[i].name) == "crypto" && !has_builtin_builder("crypto")) continue;
    if (kLazyGlobals[i].install == &install_websocket && !node_layer_hooks().install_websocket_globals) continue;
    define_lazy(ctx, target.get(), state.get(), i);
  }
}

}  // namespace NodeCompat::Qjs
