/*
 * Exposes native URL and query-list records to script as the global URL and URLSearchParams
 * classes. A URL object owns one record, which its accessors read and edit in place. Reading
 * searchParams parses the current search text into a new URLSearchParams object that holds a
 * reference to the URL, and a change to that object's list is serialized back into the URL's
 * search. A URLSearchParams built by script has no such owner and stands alone. Class registration
 * comes first, then the prototypes, and the globals are set last, each only where no function of
 * that name exists yet.
 */
#include "nodecompat/data/url_classes.h"

#include <string>
#include <string_view>

#include "nodecompat/data/buffer_natives.h"
#include "nodecompat/data/byte_view.h"
#include "engine/class_registration.h"
#include "engine/context.h"

namespace NodeCompat::Qjs {

namespace {

using detail::guarded;
using detail::guarded_magic;
using detail::throw_type_error;

// Both ids stay 0 until ensure_url_classes registers the classes on this thread. Receiver checks
// and finalizers depend on them to find the right native record.
thread_local JSClassID url_class_id = 0;
thread_local JSClassID search_params_class_id = 0;

void url_finalizer(JSRuntime*, JSValueConst value) { delete static_cast<UrlRecord*>(JS_GetOpaque(value, url_class_id)); }

void search_params_finalizer(JSRuntime* rt, JSValueConst value) {
  auto* state = static_cast<UrlSearchParamsState*>(JS_GetOpaque(value, search_params_class_id));
  // The opaque pointer is attached after the object is created, so it can still be null here.
  if (!state) return;
  // Gives back the reference taken in new_search_params_object. A finalizer gets only the runtime,
  // hence the RT variant; for an undefined owner it does nothing.
  JS_FreeValueRT(rt, state->owner);
  delete state;
}

// Tells the cycle collector about the reference to the URL. If script stores the object on its own
// URL, as in u.p = u.searchParams, the two keep each other alive, and without this mark the
// collector could not see the cycle.
void search_params_mark(JSRuntime* rt, JSValueConst value, JS_MarkFunc* mark) {
  auto* state = static_cast<UrlSearchParamsState*>(JS_GetOpaque(value, search_params_class_id));
  if (state) JS_MarkValue(rt, state->owner, mark);
}

// The reference points into the receiver's record, so it is valid only while that object is alive.
UrlRecord& url_of(JSContext* ctx, JSValueConst this_val) {
  auto* record = static_cast<UrlRecord*>(JS_GetOpaque2(ctx, this_val, url_class_id));
  if (!record) throw qjs::exception(ctx);  // the engine's "URL object expected"
  return *record;
}

UrlSearchParamsState& params_of(JSContext* ctx, JSValueConst this_val) {
  auto* state = static_cast<UrlSearchParamsState*>(JS_GetOpaque2(ctx, this_val, search_params_class_id));
  if (!state) throw qjs::exception(ctx);
  return *state;
}

// Passes the length along, so text with embedded NUL characters is kept whole.
JSValue new_text(JSContext* ctx, const std::string& text) { return JS_NewStringLen(ctx, text.data(), text.size()); }

// Argument i as text; a missing argument is the empty text.
std::string arg_text(JSContext* ctx, int argc, JSValueConst* argv, int i) {
  return i < argc ? value_text(ctx, argv[i]) : std::string();
}

// The engine's string conversion, passing its exception on.
std::string strict_text(JSContext* ctx, JSValueConst value) {
  size_t size = 0;
  const char* text = JS_ToCStringLen(ctx, &size, value);
  if (!text) throw qjs::exception(ctx);
  std::string out(text, size);
  JS_FreeCString(ctx, text);
  return out;
}

// ---- URL ------------------------------------------------------------------------------

enum UrlField { kHref, kProtocol, kUsername, kPassword, kHostname, kPort, kHost, kPathname, kSearch, kHash, kOrigin };

// One function serves the readable fields, with `field` chosen at compile time by the getter
// template. href, host and origin are computed from the record on each read; the others return
// stored text. kOrigin lands in the default case.
JSValue url_get(JSContext* ctx, JSValueConst this_val, int, JSValueConst*, int field) {
  const UrlRecord& url = url_of(ctx, this_val);
  switch (field) {
    case kHref: return new_text(ctx, serialize_url(url));
    case kProtocol: return new_text(ctx, url.protocol);
    case kUsername: return new_text(ctx, url.username);
    case kPassword: return new_text(ctx, url.password);
    case kHostname: return new_text(ctx, url.hostname);
    case kPort: return new_text(ctx, url.port);
    case kHost: return new_text(ctx, url_host(url));
    case kPathname: return new_text(ctx, url.pathname);
    case kSearch: return new_text(ctx, url.search);
    case kHash: return new_text(ctx, url.hash);
    default: return new_text(ctx, url_origin(url));
  }
}

// Shape of the engine's getter/setter entry points: (ctx, this) and (ctx, this, value).
template <int Field>
JSValue url_getter(JSContext* ctx, JSValueConst this_val) {
  return guarded_magic<url_get>(ctx, this_val, 0, nullptr, Field);
}

// Non-empty text goes through split_host_port, which fills hostname and port when it succeeds.
// Otherwise the whole text becomes the hostname and the old port is cleared, so a port from the
// previous host cannot survive; empty text clears both.
void set_host(UrlRecord& url, const std::string& text) {
  if (!text.empty() && split_host_port(text, 1, url.hostname, url.port)) return;
  url.hostname = text;
  url.port.clear();
}

JSValue url_set(JSContext* ctx, JSValueConst this_val, int, JSValueConst* argv, int field) {
  UrlRecord& url = url_of(ctx, this_val);  // a wrong receiver fails before any conversion
  const std::string text = value_text(ctx, argv[0]);
  switch (field) {
    case kHref: {
      // Parsed into a separate record first, so an invalid href throws and leaves the URL
      // unchanged. The assignment replaces the contents in place, and URLSearchParams objects
      // owned by this URL keep writing to the same record.
      std::optional<UrlRecord> parsed = parse_url(text);
      if (!parsed) throw_type_error(ctx, "Invalid URL");
      url = std::move(*parsed);
      break;
    }
    case kProtocol: url.protocol = normalize_url_protocol(text); break;
    case kUsername: url.username = text; break;
    case kPassword: url.password = text; break;
    case kHostname: url.hostname = text; break;
    case kPort: url.port = text; break;
    case kHost: set_host(url, text); break;
    case kPathname: url.pathname = normalize_url_pathname(text); break;
    case kSearch: url.search = normalize_url_search(text); break;
    case kHash: url.hash = normalize_url_hash(text); break;
    default: break;
  }
  return JS_UNDEFINED;
}

template <int Field>
JSValue url_setter(JSContext* ctx, JSValueConst this_val, JSValueConst value) {
  // Wraps the single setter value as an argument list. This is why url_set may read argv[0]
  // without checking a count.
  JSValueConst args[1] = {value};
  return guarded_magic<url_set>(ctx, this_val, 1, args, Field);
}

JSValue url_href_method(JSContext* ctx, JSValueConst this_val, int, JSValueConst*) {
  return new_text(ctx, serialize_url(url_of(ctx, this_val)));
}

// Accessor entry points have no argument list, so the guarded wrapper does not fit; the catch here
// turns C++ exceptions into script exceptions before they can reach the engine's C code. Passing
// this_val as owner is what links later edits back to the URL.
JSValue url_search_params_getter(JSContext* ctx, JSValueConst this_val) {
  try {
    return new_search_params_object(ctx, parse_query_pairs(url_of(ctx, this_val).search), this_val);
  } catch (...) {
    return qjs::detail::js_exception_from_current(ctx);
  }
}

// Converts the base before the input, so script run by those conversions sees that order. An
// undefined or null base, or one whose text is empty, counts as no base.
JSValue url_constructor(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1) throw_type_error(ctx, "URL constructor requires an input");
  std::optional<std::string> base;
  if (argc >= 2 && !JS_IsUndefined(argv[1]) && !JS_IsNull(argv[1])) {
    std::string text;
    bool from_href = false;
    // A base object with an href, such as another URL, is used through that property. If href is
    // undefined or null, the object itself is converted to text instead.
    if (JS_IsObject(argv[1])) {
      qjs::Value href = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, argv[1], "href"));
      if (!href.isNullish()) {
        text = value_text(ctx, href.get());
        from_href = true;
      }
    }
    if (!from_href) text = value_text(ctx, argv[1]);
    if (!text.empty()) base = std::move(text);
  }
  const std::string input = value_text(ctx, argv[0]);
  std::optional<UrlRecord> url = base ? parse_url(input, std::string_view(*base)) : parse_url(input);
  if (!url) throw_type_error(ctx, "Invalid URL");
  return new_url_object(ctx, *url);
}

// Answers with a boolean where the constructor would throw for an invalid URL. A missing input or
// a failing string conversion still throws.
JSValue url_can_parse(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1) throw_type_error(ctx, "URL.canParse requires an input");
  const std::string input = strict_text(ctx, argv[0]);
  if (argc >= 2 && !JS_IsUndefined(argv[1])) {
    const std::string base = strict_text(ctx, argv[1]);
    // The base must be valid by itself: with an unusable base the answer is false even when the
    // input is a complete URL.
    if (!parse_url(base)) return JS_FALSE;
    return JS_NewBool(ctx, parse_url(input, std::string_view(base)).has_value());
  }
  return JS_NewBool(ctx, parse_url(input).has_value());
}

#define URL_ACCESSOR(name, field) JS_CGETSET_DEF(name, url_getter<field>, url_setter<field>)

const JSCFunctionListEntry kUrlProto[] = {
    URL_ACCESSOR("href", kHref),
    URL_ACCESSOR("protocol", kProtocol),
    URL_ACCESSOR("username", kUsername),
    URL_ACCESSOR("password", kPassword),
    URL_ACCESSOR("hostname", kHostname),
    URL_ACCESSOR("port", kPort),
    URL_ACCESSOR("host", kHost),
    URL_ACCESSOR("pathname", kPathname),
    URL_ACCESSOR("search", kSearch),
    URL_ACCESSOR("hash", kHash),
    JS_CGETSET_DEF("origin", url_getter<kOrigin>, nullptr),
    JS_CGETSET_DEF("searchParams", url_search_params_getter, nullptr),
    JS_CFUNC_DEF("toString", 0, guarded<url_href_method>),
    JS_CFUNC_DEF("toJSON", 0, guarded<url_href_method>),
};

#undef URL_ACCESSOR

// ---- URLSearchParams ------------------------------------------------------------------

void add_pair(JSContext* ctx, QueryPairs& pairs, JSValueConst name, JSValueConst value) {
  pairs.emplace_back(value_text(ctx, name), value_text(ctx, value));
}

// Reads entries 0 and 1 of each element as name and value and ignores further entries.
// [["a","1"],["a","2"]] gives two pairs, since repeated names are kept in order. Property reads
// can run script, and an exception from one abandons the whole list.
QueryPairs pairs_from_array(JSContext* ctx, JSValueConst array) {
  QueryPairs pairs;
  int64_t length = 0;
  qjs::Value length_value = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, array, "length"));
  if (JS_ToInt64Ext(ctx, &length, length_value.get()) < 0) throw qjs::exception(ctx);
  for (int64_t i = 0; i < length; ++i) {
    qjs::Value element = qjs::Value::checked(ctx, JS_GetPropertyInt64(ctx, array, i));
    qjs::Value name = qjs::Value::checked(ctx, JS_GetPropertyUint32(ctx, element.get(), 0));
    qjs::Value value = qjs::Value::checked(ctx, JS_GetPropertyUint32(ctx, element.get(), 1));
    add_pair(ctx, pairs, name.get(), value.get());
  }
  return pairs;
}

QueryPairs pairs_from_object(JSContext* ctx, JSValueConst object) {
  QueryPairs pairs;
  JSPropertyEnum* props = nullptr;
  uint32_t count = 0;
  // Only own, enumerable, string-keyed properties count; inherited and symbol-keyed ones are left
  // out.
  if (JS_GetOwnPropertyNames(ctx, &props, &count, object, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) {
    throw qjs::exception(ctx);
  }
  // Frees the property list on every way out, including a getter or a conversion that throws
  // inside the loop.
  struct Release {
    JSContext* ctx;
    JSPropertyEnum* props;
    uint32_t count;
    ~Release() { JS_FreePropertyEnum(ctx, props, count); }
  } release{ctx, props, count};
  for (uint32_t i = 0; i < count; ++i) {
    qjs::Value key(ctx, JS_AtomToString(ctx, props[i].atom));
    qjs::Value value = qjs::Value::checked(ctx, JS_GetProperty(ctx, object, props[i].atom));
    add_pair(ctx, pairs, key.get(), value.get());
  }
  return pairs;
}

// The order of the tests matters: a URLSearchParams and an array are objects too, and as plain
// objects they would be read by their property names. An array would then yield "0" and "1" as
// names. Values matching no case, such as undefined, null or a number, give an empty list.
JSValue search_params_constructor(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  QueryPairs pairs;
  const JSValueConst init = argc >= 1 ? argv[0] : JS_UNDEFINED;
  if (auto* other = static_cast<UrlSearchParamsState*>(JS_GetOpaque(init, search_params_class_id))) {
    // Copies the pairs but not the owner, so editing the new object leaves the source and its URL
    // alone.
    pairs = other->pairs;
  } else if (JS_IsString(init)) {
    pairs = parse_query_pairs(value_text(ctx, init));
  } else if (is_array_value(ctx, init)) {
    pairs = pairs_from_array(ctx, init);
  } else if (JS_IsObject(init)) {
    pairs = pairs_from_object(ctx, init);
  }
  return new_search_params_object(ctx, pairs, JS_UNDEFINED);
}

// Both texts are converted before the list is touched, so a conversion that throws changes
// nothing. The list keeps duplicates, and the owner is synchronized only after the edit is
// complete.
JSValue params_append(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  std::string name = arg_text(ctx, argc, argv, 0);
  std::string value = arg_text(ctx, argc, argv, 1);
  UrlSearchParamsState& state = params_of(ctx, this_val);
  state.pairs.emplace_back(std::move(name), std::move(value));
  sync_search_params_owner(ctx, state);
  return JS_UNDEFINED;
}

// Rebuilds the list so that the first match keeps its position with the new value and later
// matches disappear. With a=1, b=2, a=3, setting a to 9 gives a=9, b=2. If the name is absent, the
// pair goes at the end, which the extra reserved slot allows for.
JSValue params_set(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  const std::string name = arg_text(ctx, argc, argv, 0);
  std::string value = arg_text(ctx, argc, argv, 1);
  UrlSearchParamsState& state = params_of(ctx, this_val);
  bool found = false;
  QueryPairs kept;
  kept.reserve(state.pairs.size() + 1);
  for (auto& pair : state.pairs) {
    if (pair.first != name) {
      kept.push_back(std::move(pair));
    } else if (!found) {
      found = true;
      kept.emplace_back(name, value);
    }
  }
  if (!found) kept.emplace_back(name, std::move(value));
  state.pairs = std::move(kept);
  sync_search_params_owner(ctx, state);
  return JS_UNDEFINED;
}

JSValue params_delete(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  const std::string name = arg_text(ctx, argc, argv, 0);
  UrlSearchParamsState& state = params_of(ctx, this_val);
  // Drops each pair with this name, whatever its value. The owner is synchronized even if nothing
  // matched.
  std::erase_if(state.pairs, [&name](const auto& pair) { return pair.first == name; });
  sync_search_params_owner(ctx, state);
  return JS_UNDEFINED;
}

// Returns the first match in list order. A missing name gives null, which keeps it distinct from a
// name whose value is the empty text.
JSValue params_get(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  const std::string name = arg_text(ctx, argc, argv, 0);
  for (const auto& [key, value] : params_of(ctx, this_val).pairs) {
    if (key == name) return new_text(ctx, value);
  }
  return JS_NULL;
}

JSValue params_get_all(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  const std::string name = arg_text(ctx, argc, argv, 0);
  const UrlSearchParamsState& state = params_of(ctx, this_val);
  // The array is held by a qjs::Value, so an exception while filling it frees it. With no match
  // the result is an empty array, not null.
  qjs::Value array = qjs::Value::checked(ctx, JS_NewArray(ctx));
  uint32_t index = 0;
  for (const auto& [key, value] : state.pairs) {
    if (key != name) continue;
    if (JS_SetPropertyUint32(ctx, array.get(), index++, new_text(ctx, value)) < 0) throw qjs::exception(ctx);
  }
  return array.release();
}

// The text carries no leading '?'; that is added only when the list is written back to a URL.
JSValue params_to_string(JSContext* ctx, JSValueConst this_val, int, JSValueConst*) {
  return new_text(ctx, serialize_query_pairs(params_of(ctx, this_val).pairs));
}

const JSCFunctionListEntry kSearchParamsProto[] = {
    JS_CFUNC_DEF("append", 2, guarded<params_append>),   JS_CFUNC_DEF("set", 2, guarded<params_set>),
    JS_CFUNC_DEF("get", 1, guarded<params_get>),         JS_CFUNC_DEF("getAll", 1, guarded<params_get_all>),
    JS_CFUNC_DEF("delete", 1, guarded<params_delete>),   JS_CFUNC_DEF("toString", 0, guarded<params_to_string>),
};

// ---- globals --------------------------------------------------------------------------

bool global_is_function(JSContext* ctx, JSValueConst global, const char* name) {
  qjs::Value value = qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, global, name));
  return JS_IsFunction(ctx, value.get());
}

// Builds the prototype, makes it the class prototype and ties the constructor to it.
// JS_NewObjectClass picks up the class prototype, so objects created from native code get the same
// methods as those made with `new`. `count` must equal the number of entries.
qjs::Value make_class(JSContext* ctx, JSClassID id, const char* name, int length, JSCFunction* constructor,
                      const JSCFunctionListEntry* entries, int count) {
  qjs::Value proto = qjs::Value::checked(ctx, JS_NewObject(ctx));
  if (JS_SetPropertyFunctionList(ctx, proto.get(), entries, count) < 0) throw qjs::exception(ctx);
  // JS_SetClassProto takes over a reference, so it gets a duplicate and `proto` remains usable for
  // JS_SetConstructor.
  JS_SetClassProto(ctx, id, JS_DupValue(ctx, proto.get()));
  qjs::Value ctor =
      qjs::Value::checked(ctx, JS_NewCFunction2(ctx, constructor, name, length, JS_CFUNC_constructor, 0));
  if (JS_SetConstructor(ctx, ctor.get(), proto.get()) < 0) throw qjs::exception(ctx);
  return ctor;
}

void set_global(JSContext* ctx, JSValueConst global, const char* name, qjs::Value value) {
  // Defines the property directly instead of assigning it, so a setter on the global is not run.
  // The engine consumes the value even on failure, which is why it is released first.
  if (JS_DefinePropertyValueStr(ctx, global, name, value.release(), JS_PROP_C_W_E) < 0) throw qjs::exception(ctx);
}

}  // namespace

// Registers both classes together because they need each other: a URL creates URLSearchParams
// objects, and those recognize their owner by the URL class id. This provides ids and finalizers
// only; methods come from make_class.
void ensure_url_classes(JSContext* ctx) {
  qjs::register_runtime_class(ctx, url_class_id, "URL", &url_finalizer);
  qjs::register_runtime_class(ctx, search_params_class_id, "URLSearchParams", &search_params_finalizer,
                              &search_params_mark);
}

// The object owns its own copy of the record, deleted by url_finalizer. An engine failure comes
// back as an exception value, not as a C++ throw, so native callers must test the result.
JSValue new_url_object(JSContext* ctx, const UrlRecord& record) {
  ensure_url_classes(ctx);
  JSValue object = JS_NewObjectClass(ctx, static_cast<int>(url_class_id));
  if (JS_IsException(object)) return object;
  JS_SetOpaque(object, new UrlRecord(record));
  return object;
}

// `owner` is the URL to keep in step, or undefined for a list that stands alone. Its reference is
// duplicated only after the object exists, so a failed creation has nothing to release.
JSValue new_search_params_object(JSContext* ctx, const QueryPairs& pairs, JSValueConst owner) {
  ensure_url_classes(ctx);
  JSValue object = JS_NewObjectClass(ctx, static_cast<int>(search_params_class_id));
  if (JS_IsException(object)) return object;
  JS_SetOpaque(object, new UrlSearchParamsState{pairs, JS_DupValue(ctx, owner)});
  return object;
}

void sync_search_params_owner(JSContext*, const UrlSearchParamsState& state) {
  // Yields null when the owner is undefined or not a URL object, and then there is nothing to
  // update.
  auto* url = static_cast<UrlRecord*>(JS_GetOpaque(state.owner, url_class_id));
  if (!url) return;
  const std::string query = serialize_query_pairs(state.pairs);
  // Pairs a=1 and b=2 are stored as "?a=1&b=2". An empty list stores empty text, so removing the
  // last pair does not leave a lone '?' behind.
  url->search = query.empty() ? std::string() : '?' + query;
}

// Tests the two names separately, so a function already present under either one stays in place
// and calling this again does not replace the classes.
void install_url_globals(JSContext* ctx) {
  qjs::Value global(ctx, JS_GetGlobalObject(ctx));
  if (!global_is_function(ctx, global.get(), "URL")) {
    ensure_url_classes(ctx);
    qjs::Value ctor = make_class(ctx, url_class_id, "URL", 2, guarded<url_constructor>, kUrlProto,
                                 static_cast<int>(std::size(kUrlProto)));
    qjs::Value can_parse = qjs::Value::checked(ctx, JS_NewCFunction(ctx, guarded<url_can_parse>, "canParse", 1));
    // canParse is attached before the constructor becomes global, so script never sees a URL class
    // without it.
    if (JS_SetPropertyStr(ctx, ctor.get(), "canParse", can_parse.release()) < 0) throw qjs::exception(ctx);
    set_global(ctx, global.get(), "URL", std::move(ctor));
  }
  if (!global_is_function(ctx, global.get(), "URLSearchParams")) {
    ensure_url_classes(ctx);
    set_global(ctx, global.get(), "URLSearchParams",
               make_class(ctx, search_params_class_id, "URLSearchParams", 1, guarded<search_params_constructor>,
                          kSearchParamsProto, static_cast<int>(std::size(kSearchParamsProto))));
  }
}

}  // namespace NodeCompat::Qjs
