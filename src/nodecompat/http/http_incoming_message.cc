#include "nodecompat/http/http_incoming_message.h"

#include <string>

#include "engine/context.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/http/http_atoms.h"
#include "nodecompat/http/http_dispatch_steps.h"
#include "nodecompat/http/http_module.h"
#include "nodecompat/http/http_object_records.h"
#include "nodecompat/http/http_header_functions.h"
#include "nodecompat/http/http_header_lists.h"
#include "nodecompat/http/http_header_rules.h"
#include "nodecompat/http/http_script_values.h"
#include "nodecompat/process/child_process_module.h"

namespace NodeCompat::Qjs {

qjs::Value new_incoming_message_object(const std::shared_ptr<qjs::Context>& context, const HttpEvent& event,
                                       bool complete, bool upgrade, bool answered) {
  JSContext* ctx = context->ctx;
  const HttpAtomTable& atoms = http_atoms(ctx);
  // What the message holds of its own, in the order a new one defines it: a copy of the
  // record is made holding these, where defining each on the copy would look it up again.
  RecordValues fields(ctx);
  auto add = [&](HttpAtom name, qjs::Value value) { fields.add(atoms[name], value.release()); };
  auto integer = [ctx](int32_t value) { return qjs::Value(ctx, JS_NewInt32(ctx, value)); };
  auto boolean = [ctx](bool value) { return qjs::Value(ctx, JS_NewBool(ctx, value)); };
  add(HttpAtom::Method, new_string_value(ctx, event.method));
  add(HttpAtom::Url, new_string_value(ctx, event.url));
  add(HttpAtom::HttpVersion, new_string_value(ctx, std::to_string(event.httpVersionMajor) + "." +
                                                       std::to_string(event.httpVersionMinor)));
  add(HttpAtom::HttpVersionMajor, integer(event.httpVersionMajor));
  add(HttpAtom::HttpVersionMinor, integer(event.httpVersionMinor));
  add(HttpAtom::Complete, boolean(complete));
  add(HttpAtom::Aborted, boolean(false));
  add(HttpAtom::Upgrade, boolean(upgrade));

  HeaderPairs held_pairs;
  const HeaderPairs& pairs = header_pairs_ref(event, held_pairs);
  add(HttpAtom::Headers, build_headers_object(ctx, pairs, false));
  add(HttpAtom::HeadersDistinct, build_headers_distinct(ctx, pairs));
  add(HttpAtom::RawHeaders, new_raw_header_array(context, pairs));
  add(HttpAtom::Trailers, new_null_prototype_object(ctx));
  add(HttpAtom::TrailersDistinct, new_null_prototype_object(ctx));
  add(HttpAtom::RawTrailers, new_array_value(ctx));

  bool copied = false;
  qjs::Value message =
      answered ? new_recorded_duplex(context, HttpRecordKind::IncomingMessage, fields, &copied) : new_duplex(context);
  JSValueConst object = message.get();
  if (!copied) {
    // The body is pushed by the dispatch; reading never asks for more.
    define_data_property(ctx, object, atoms[HttpAtom::Read], shared_null_read(context));
    // The classes' mark of an end held for the reader, hidden as the classes make it.
    if (JS_DefinePropertyValueStr(ctx, object, "__nodeHttpHeldEnd", JS_FALSE,
                                  JS_PROP_CONFIGURABLE | JS_PROP_WRITABLE) < 0) {
      throw qjs::exception(ctx);
    }
  }
  set_http_class_prototype(ctx, object, static_cast<int>(HttpClassKind::IncomingMessage));
  if (!copied) {
    for (uint32_t i = 0; i < fields.size(); ++i) {
      define_data_property(ctx, object, fields.atoms()[i], qjs::Value(ctx, JS_DupValue(ctx, fields.values()[i])));
    }
  }
  return message;
}

}  // namespace NodeCompat::Qjs
