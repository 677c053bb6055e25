/*
 * Runs the http class text once for a module and spreads its result. The text's inputs are put on
 * the global object for the length of the evaluation only; the classes it returns are then read,
 * their prototypes cached by context, their event emitter and duplex inheritance set up, and the
 * public names written onto the module. The cache is shared between http and https, so the order
 * in which the two are loaded decides whose prototypes it holds.
 */
#include "nodecompat/http/http_classes_loader.h"

#include <stdexcept>
#include <utility>

#include "engine/qjs.h"
#include "nodecompat/core/builtin_script.h"
#include "nodecompat/core/events_module.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/net/net_bindings.h"

// Defined by the embedded-file table packed into this library.
extern "C" bool nodecompat_http_vfs_linked();

namespace NodeCompat::Qjs {

namespace {

using qjs::Value;

constexpr char kScriptPath[] = "resources/js/nodecompat/http/http_classes.js";
constexpr char kScriptName[] = "<http:http_classes>";

// In the order they are removed.
constexpr const char* kTemporaryGlobals[] = {"__nodeHttpNative",      "__nodeHttpDuplex",
                                             "__nodeHttpNetServer",   "__nodeHttpNetConnect",
                                             "__nodeHttpIsHttps",     "__nodeHttpSharedClientRequestPrototype"};

// The natives the text keeps in its closure; the module does not show them.
constexpr const char* kClassNatives[] = {"__createAgent", "__defaultAgent", "__agentSnapshot", "__destroyAgent",
                                         "__registerAgent"};

constexpr const char* kExports[] = {"Agent", "Server", "createServer", "request", "get", "globalAgent"};
constexpr const char* kHttpExports[] = {"ClientRequest", "IncomingMessage", "OutgoingMessage", "ServerResponse"};

// The result is ignored and no throw flag is passed, so removing a name that was never defined
// does nothing. The destructor below relies on this when a load fails before all temporaries
// exist.
void delete_property(JSContext* ctx, JSValueConst object, const char* key) {
  const JSAtom atom = JS_NewAtom(ctx, key);
  JS_DeleteProperty(ctx, object, atom, 0);
  JS_FreeAtom(ctx, atom);
}

// Defines the temporaries and removes them again whichever way the load ends, so the
// module's internal natives never stay reachable from the global object.
class TemporaryGlobals {
 public:
  explicit TemporaryGlobals(JSContext* ctx) : ctx_(ctx), global_(ctx, JS_GetGlobalObject(ctx)) {}
  TemporaryGlobals(const TemporaryGlobals&) = delete;
  TemporaryGlobals& operator=(const TemporaryGlobals&) = delete;
  ~TemporaryGlobals() {
    // A pending exception of the failed load must survive the deletions.
    JSValue pending = JS_GetException(ctx_);
    for (const char* name : kTemporaryGlobals) delete_property(ctx_, global_.get(), name);
    // Taking the exception cleared it from the context. Uninitialized and null both count as
    // nothing pending; anything else is thrown again, which hands its reference back to the
    // engine, so only the other branch frees it.
    if (!JS_IsUninitialized(pending) && !JS_IsNull(pending)) {
      JS_Throw(ctx_, pending);
    } else {
      JS_FreeValue(ctx_, pending);
    }
  }

  // The property must be configurable, or the destructor could not delete it. The engine consumes
  // the value it is given, hence the duplicate.
  void define(const char* name, const Value& value) {
    if (JS_DefinePropertyValueStr(ctx_, global_.get(), name, JS_DupValue(ctx_, value.get()), JS_PROP_CONFIGURABLE) < 0) {
      throw qjs::exception(ctx_);
    }
  }

 private:
  JSContext* ctx_;
  Value global_;
};

HttpNetModuleSource net_module_source = nullptr;

Value net_module_of(const std::shared_ptr<qjs::Context>& context) {
  return net_module_source ? net_module_source(context) : build_net_module(context);
}

Value prototype_of(const Value& constructor) { return constructor["prototype"]; }

}  // namespace

void set_http_net_module_source(HttpNetModuleSource source) { net_module_source = source; }

void load_http_classes(const std::shared_ptr<qjs::Context>& context, JSValueConst module, bool is_https) {
  load_http_classes_with(context, module, is_https, [](JSContext* ctx) {
    // This check runs inside the evaluator, with the temporaries already defined. Its failure is a
    // C++ error with no script exception pending, and the destructor still removes the globals.
    if (!nodecompat_http_vfs_linked()) throw std::runtime_error("the http class text is not linked");
    return eval_embedded_script(ctx, kScriptPath, kScriptName);
  });
}

void load_http_classes_with(const std::shared_ptr<qjs::Context>& context, JSValueConst module, bool is_https,
                            const HttpClassesEvaluator& evaluate) {
  JSContext* ctx = context->ctx;
  auto& caches = http_thread_tables().http_class_caches;
  const Value net = net_module_of(context);
  const Value net_socket = net["Socket"];
  Value result;
  {
    // The result lives outside this block, so the globals are already gone when the classes are
    // read from it and wired up.
    TemporaryGlobals temporaries(ctx);
    temporaries.define("__nodeHttpNative", Value::dup(ctx, module));
    temporaries.define("__nodeHttpDuplex", get_stream_class(context, StreamKind::Duplex));
    temporaries.define("__nodeHttpNetServer", net["Server"]);
    temporaries.define("__nodeHttpNetConnect", net["createConnection"]);
    temporaries.define("__nodeHttpIsHttps", Value(ctx, JS_NewBool(ctx, is_https)));
    // Index 1 is the ClientRequest prototype stored further down. An https load with no earlier
    // entry for the context leaves this global undefined, so the text must cope with its absence.
    if (auto it = caches.find(ctx); is_https && it != caches.end()) {
      temporaries.define("__nodeHttpSharedClientRequestPrototype", it->second.values[1]);
    }
    result = evaluate(ctx);
  }

  const Value agent = result["Agent"];
  const Value client_request = result["ClientRequest"];
  const Value incoming_message = result["IncomingMessage"];
  const Value outgoing_message = result["OutgoingMessage"];
  const Value server = result["Server"];
  const Value server_response = result["ServerResponse"];

  // The indexes are a contract with the readers of the cache: HttpClassSlot names 2 for
  // IncomingMessage, 5 for ServerResponse and 6 for Socket. Moving an entry here without changing
  // that enum would give objects the wrong prototype. Entry 7 is the isIP function itself, not a
  // prototype.
  HttpClassCache cache;
  cache.owner = ctx;
  cache.values[0] = prototype_of(agent);
  cache.values[1] = prototype_of(client_request);
  cache.values[2] = prototype_of(incoming_message);
  cache.values[3] = prototype_of(outgoing_message);
  cache.values[4] = prototype_of(server);
  cache.values[5] = prototype_of(server_response);
  cache.values[6] = prototype_of(net_socket);
  cache.values[7] = net["isIP"];

  inherit_event_emitter(context, agent.get());
  inherit_duplex(context, outgoing_message.get());
  inherit_duplex(context, incoming_message.get());

  // Once http is loaded its classes serve https requests too; https never displaces them.
  if (!is_https) {
    // When https was loaded first, this replaces its entry; when http was loaded first, the https
    // branch below finds an entry and drops its own cache.
    caches[ctx] = std::move(cache);
  } else if (!caches.contains(ctx)) {
    caches.emplace(ctx, std::move(cache));
  }

  for (const char* key : kExports) {
    if (JS_SetPropertyStr(ctx, module, key, result[key].release()) < 0) throw qjs::exception(ctx);
  }
  // An https module gets just the names in kExports; the message classes go onto the http module
  // alone.
  if (!is_https) {
    for (const char* key : kHttpExports) {
      if (JS_SetPropertyStr(ctx, module, key, result[key].release()) < 0) throw qjs::exception(ctx);
    }
  }
  // This has to follow the evaluation, since the text takes these natives from the module object.
  for (const char* key : kClassNatives) delete_property(ctx, module, key);
}

}  // namespace NodeCompat::Qjs
