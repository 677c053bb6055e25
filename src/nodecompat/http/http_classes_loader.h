#pragma once

// Loads the http class text onto a module object under construction: the text takes the
// module's natives and its neighbouring classes (Duplex, the net Server, createConnection)
// through temporary globals, returns its classes, and the loader writes them onto the
// module and caches their prototypes for the natives that make requests, responses,
// servers and sockets.

#include <quickjs.h>

#include <functional>
#include <memory>

#include "engine/qjs_fwd.h"
#include "engine/value.h"

namespace NodeCompat::Qjs {

// Where the classes find the context's net module: the layer that caches builtins sets it
// once at start-up, so `require('net')` and http share one module; unset, the net module
// is built afresh.
using HttpNetModuleSource = qjs::Value (*)(const std::shared_ptr<qjs::Context>& context);
void set_http_net_module_source(HttpNetModuleSource source);

// Throws qjs::exception when the text or a read of its result fails. The temporary
// globals are gone afterwards on every path, so the internal natives never stay
// reachable from the global object.
void load_http_classes(const std::shared_ptr<qjs::Context>& context, JSValueConst module, bool is_https);

// The same with another evaluation of the text in place of the embedded one.
using HttpClassesEvaluator = std::function<qjs::Value(JSContext*)>;
void load_http_classes_with(const std::shared_ptr<qjs::Context>& context, JSValueConst module, bool is_https,
                            const HttpClassesEvaluator& evaluate);

}  // namespace NodeCompat::Qjs
