#include "nodecompat/http/http_incoming_message.h"

#include <string>

#include "engine/context.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/http/http_dispatch_steps.h"
#include "nodecompat/http/http_module.h"
#include "nodecompat/http/http_header_functions.h"
#include "nodecompat/http/http_header_lists.h"
#include "nodecompat/http/http_header_rules.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/process/child_process_module.h"

namespace NodeCompat::Qjs {

qjs::Value new_incoming_message_object(const std::shared_ptr<qjs::Context>& context, const HttpEvent& event,
                                       bool complete, bool upgrade) {
  JSContext* ctx = context->ctx;
  qjs::Value message = new_duplex(context);
  JSValueConst object = message.get();
  // The body is pushed by the dispatch; reading never asks for more.
  define_data_property(ctx, object, "_read", shared_null_read(context));
  set_http_class_prototype(ctx, object, static_cast<int>(HttpClassKind::IncomingMessage));

  auto integer = [ctx](int32_t value) { return qjs::Value(ctx, JS_NewInt32(ctx, value)); };
  auto boolean = [ctx](bool value) { return qjs::Value(ctx, JS_NewBool(ctx, value)); };
  define_data_property(ctx, object, "method", new_string_value(ctx, event.method));
  define_data_property(ctx, object, "url", new_string_value(ctx, event.url));
  define_data_property(
      ctx, object, "httpVersion",
      new_string_value(ctx, std::to_string(event.httpVersionMajor) + "." + std::to_string(event.httpVersionMinor)));
  define_data_property(ctx, object, "httpVersionMajor", integer(event.httpVersionMajor));
  define_data_property(ctx, object, "httpVersionMinor", integer(event.httpVersionMinor));
  define_data_property(ctx, object, "complete", boolean(complete));
  define_data_property(ctx, object, "aborted", boolean(false));
  define_data_property(ctx, object, "upgrade", boolean(upgrade));

  const HeaderPairs pairs = header_pairs_of(event);
  define_data_property(ctx, object, "headers", build_headers_object(ctx, pairs, false));
  define_data_property(ctx, object, "headersDistinct", build_headers_distinct(ctx, pairs));
  define_data_property(ctx, object, "rawHeaders", new_raw_header_array(context, pairs));
  define_data_property(ctx, object, "trailers", new_null_prototype_object(ctx));
  define_data_property(ctx, object, "trailersDistinct", new_null_prototype_object(ctx));
  define_data_property(ctx, object, "rawTrailers", new_array_value(ctx));
  return message;
}

}  // namespace NodeCompat::Qjs
