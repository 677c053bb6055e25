#pragma once

// Builders the dispatch calls that live beside the classes and instances.

#include <quickjs.h>

#include <cstdint>
#include <memory>

#include "engine/qjs_fwd.h"
#include "engine/value.h"
#include "net/managers/http_event.h"

namespace NodeCompat::Qjs {

void attach_listener(JSContext* ctx, JSValueConst emitter, const char* event_name, JSValueConst callback, bool once);
void set_http_class_prototype(JSContext* ctx, JSValueConst object, int kind);
void set_socket_prototype(JSContext* ctx, JSValueConst object);

qjs::Value new_incoming_message_object(const std::shared_ptr<qjs::Context>& context, const HttpEvent& event,
                                       bool complete, bool upgrade);
qjs::Value new_server_response_object(const std::shared_ptr<qjs::Context>& context, int32_t response_id,
                                      int32_t server_id, int32_t connection_id, uint64_t generation,
                                      uint64_t server_generation);
qjs::Value get_server_connection_socket(const std::shared_ptr<qjs::Context>& context, int32_t server_id,
                                        const HttpEvent& event, int32_t upgraded_socket_id);

}  // namespace NodeCompat::Qjs
