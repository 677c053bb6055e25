#include "nodecompat/http/http_layout_keepers.h"

#include <unordered_map>
#include <vector>

#include "engine/value.h"

namespace NodeCompat::Qjs {

namespace {

struct LayoutKeepers {
  bool made[static_cast<int>(HttpLayout::Count)] = {};
  std::vector<qjs::Value> keepers;
};

// Keyed by context; a context's keepers are released with its other http state. The
// context asked for last is kept at hand: requests come from one context at a time.
thread_local std::unordered_map<JSContext*, LayoutKeepers> keepers_by_context;
thread_local JSContext* last_context = nullptr;
thread_local LayoutKeepers* last_keepers = nullptr;

LayoutKeepers& keepers_of(JSContext* ctx) {
  if (ctx != last_context || !last_keepers) {
    last_keepers = &keepers_by_context[ctx];
    last_context = ctx;
  }
  return *last_keepers;
}

struct Step {
  JSAtom atom;
  int flags;
};

// The model's string-keyed data properties in the order they were added, up to its
// first accessor; empty when it has symbol keys or cannot be read without running script.
std::vector<Step> layout_steps(JSContext* ctx, JSValueConst model) {
  std::vector<Step> steps;
  JSPropertyEnum* names = nullptr;
  uint32_t count = 0;
  if (JS_GetOwnPropertyNames(ctx, &names, &count, model, JS_GPN_STRING_MASK | JS_GPN_SYMBOL_MASK) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return steps;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const JSAtom atom = names[i].atom;
    qjs::Value key(ctx, JS_AtomToValue(ctx, atom));
    if (JS_IsSymbol(key.get())) {
      steps.clear();
      break;
    }
    JSPropertyDescriptor desc;
    const int found = JS_GetOwnProperty(ctx, &desc, model, atom);
    if (found < 0) JS_FreeValue(ctx, JS_GetException(ctx));
    if (found <= 0) break;
    JS_FreeValue(ctx, desc.value);
    JS_FreeValue(ctx, desc.getter);
    JS_FreeValue(ctx, desc.setter);
    if (desc.flags & JS_PROP_GETSET) break;
    steps.push_back({JS_DupAtom(ctx, atom), desc.flags & JS_PROP_C_W_E});
  }
  JS_FreePropertyEnum(ctx, names, count);
  return steps;
}

}  // namespace

void keep_layout(JSContext* ctx, HttpLayout layout, JSValueConst model) {
  LayoutKeepers& kept = keepers_of(ctx);
  bool& made = kept.made[static_cast<int>(layout)];
  if (made || !JS_IsObject(model)) return;
  made = true;
  const std::vector<Step> steps = layout_steps(ctx, model);
  qjs::Value proto(ctx, JS_GetPrototype(ctx, model));
  // Keeper k takes the layouts of keepers 1..k-1 on its way, and adds step k's of its own.
  for (size_t k = 1; k <= steps.size() && !JS_IsException(proto.get()); ++k) {
    qjs::Value keeper(ctx, JS_NewObjectProto(ctx, proto.get()));
    if (JS_IsException(keeper.get())) break;
    bool whole = true;
    for (size_t i = 0; i < k && whole; ++i) {
      whole = JS_DefinePropertyValue(ctx, keeper.get(), steps[i].atom, JS_UNDEFINED, steps[i].flags) >= 0;
    }
    if (!whole) break;
    kept.keepers.push_back(std::move(keeper));
  }
  if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
  for (const Step& step : steps) JS_FreeAtom(ctx, step.atom);
}

bool layout_kept(JSContext* ctx, HttpLayout layout) { return keepers_of(ctx).made[static_cast<int>(layout)]; }

void release_layout_keepers(JSContext* ctx) {
  last_context = nullptr;
  last_keepers = nullptr;
  if (ctx) {
    keepers_by_context.erase(ctx);
  } else {
    keepers_by_context.clear();
  }
}

}  // namespace NodeCompat::Qjs
