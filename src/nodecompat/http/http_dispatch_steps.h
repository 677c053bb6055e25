#pragma once

// The steps the two halves of the http dispatch share. Every step that runs script code
// reports what the script throws and lets the handling go on; only a failed engine
// operation of the dispatch itself leaves as qjs::exception, which ends that one event.

#include <quickjs.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "engine/qjs_fwd.h"
#include "engine/value.h"
#include "nodecompat/http_mgr/http_event.h"

namespace NodeCompat::Qjs {

// target.emit(name, ...args), a throw reported.
void emit_step(JSContext* ctx, const qjs::Value& target, const char* name, std::initializer_list<JSValueConst> args = {});
// Whether a listener took the event (a throwing listener counts as taking it).
bool emit_handled_step(JSContext* ctx, const qjs::Value& target, const char* name,
                       std::initializer_list<JSValueConst> args = {});
// stream.push(chunk): false when the stream asks for no more and is still full once the push
// returns; a throw is reported and answers true, so a failing stream never pauses its source.
bool push_step(JSContext* ctx, const qjs::Value& stream, JSValueConst chunk);
void end_step(JSContext* ctx, const qjs::Value& stream);
// stream.destroy(error), or destroy() for undefined.
void destroy_step(JSContext* ctx, const qjs::Value& stream, JSValueConst error = JS_UNDEFINED);
// target[name](...args), a throw reported; false when it is not a function.
bool method_step(JSContext* ctx, const qjs::Value& target, const char* name, std::initializer_list<JSValueConst> args = {});
// An incoming message its peer cut short, by the message class's own routine: what arrived
// still reaches a flowing reader, then it is marked aborted, 'aborted' is emitted and it is
// destroyed, with `error` only when it listens for errors. A message without that routine
// is only marked, told and destroyed.
void peer_abort_step(JSContext* ctx, const qjs::Value& message, JSValueConst error);

// The event's headers as an object (duplicates joined when asked), as an object of value
// arrays, and as the flat raw array.
qjs::Value event_headers_object(JSContext* ctx, const HttpEvent& event, bool join_duplicates);
qjs::Value event_headers_distinct(JSContext* ctx, const HttpEvent& event);
qjs::Value event_raw_headers(const std::shared_ptr<qjs::Context>& context, const HttpEvent& event);

// The errno of an error: the event's own, else the code's, else the native number.
std::optional<int64_t> event_errno(const HttpEvent& event, const std::string& code);

// Attaches the listener a text evaluates to. The text is evaluated once per context (per
// call while the context has no http classes) and its function shared by every emitter.
void attach_evaluated_listener(const std::shared_ptr<qjs::Context>& context, const qjs::Value& emitter,
                               const char* event, const char* source, const char* name, bool once);

// The function an embedded script text (`path`, named `name` in stacks) evaluates to: once
// per context while it has http classes. Throws qjs::exception when the evaluation fails.
qjs::Value embedded_function(const std::shared_ptr<qjs::Context>& context, const char* path, const char* name);

// Ends a server connection's socket as its connection ended in good order: 'end' when the
// peer ended its data, 'finish' when the server ended its side, then 'close'. Throws
// qjs::exception when its script text cannot be evaluated.
void end_connection_socket(const std::shared_ptr<qjs::Context>& context, const qjs::Value& socket, bool inputEnded,
                           bool outputEnded);

// The `_read` of a message whose body the dispatch pushes: a function returning null, one
// per context.
qjs::Value shared_null_read(const std::shared_ptr<qjs::Context>& context);

// The client half: every event of a client request or an agent.
void dispatch_client_event(const std::shared_ptr<qjs::Context>& context, HttpEvent& event);
// What a response's arrival settles ahead of the response itself, in a callback of its own:
// the writes and end that its request's whole body had completed ('finish' comes first).
void settle_writes_before_response(const std::shared_ptr<qjs::Context>& context, const HttpEvent& event);
// A request that got its connection as it started hears 'socket' now, before its first write
// sends the head, so a 'socket' listener may still set headers; the connection's own report
// later only fills the socket in.
void emit_request_socket(const std::shared_ptr<qjs::Context>& context, int32_t request_id);
bool is_client_event(HttpEventType type);

}  // namespace NodeCompat::Qjs
