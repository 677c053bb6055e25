#pragma once

// The script side's native state of the http modules: per-thread tables of records keyed
// by native id (each entry names its owner context, so contexts sharing a thread share
// the tables), one process-wide list of servers whose 'close' is due, the take-out
// operations that release an entry's keep-alive handles, the context teardown and the
// loop's liveness and deadline hooks.

#include <quickjs.h>

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "nodecompat/http/http_atoms.h"
#include "nodecompat/http/http_records.h"

namespace NodeCompat::Qjs {

struct HttpAgentObject {
  JSContext* owner = nullptr;
  qjs::Value agent;
};

struct HttpEarlyDelivery {
  JSContext* owner = nullptr;
  uint64_t generation = 0;
};

// The tables of one script thread. Only that thread touches them.
// A peer's end of input, weighed on the context's next http step: by then the handlers of
// the requests before it and what they started at once have run.
struct HttpInputEndDecision {
  int32_t serverId = 0;
  int32_t connectionId = 0;
  uint64_t connectionGeneration = 0;
  uint64_t requestSequence = 0;
};

struct HttpThreadTables {
  std::unordered_map<JSContext*, HttpClassCache> http_class_caches;
  std::unordered_map<JSContext*, HttpKeyedMethods> http_keyed_methods;
  std::unordered_map<JSContext*, HttpObjectRecords> http_object_records;
  std::map<int32_t, HttpAgentObject> http_agent_objects;
  std::map<int32_t, HttpRequestEntry> http_client_requests;
  // Requests whose response was read to its end, after their body went out, before the
  // script ended that body: what they write or end afterwards completes without error. Ids
  // are never reused.
  std::set<int32_t> http_answered_requests;
  std::map<int32_t, HttpServerEntry> http_servers;
  std::map<int32_t, HttpResponseEntry> http_server_responses;
  std::map<int32_t, HttpIncomingEntry> http_incoming_requests;
  std::map<int32_t, HttpEarlyDelivery> http_early_deliveries;
  // Due on the owner's next http step; they make that step come at once but hold no handle.
  std::unordered_map<JSContext*, std::vector<HttpInputEndDecision>> http_input_end_decisions;
  std::unordered_map<JSContext*, std::unique_ptr<HttpAtomTable>> http_atoms;
  JSContext* last_atoms_context = nullptr;  // the table http_atoms answered last
  HttpAtomTable* last_atoms = nullptr;
};

// The calling thread's tables, made on first use.
HttpThreadTables& http_thread_tables();

HttpResponseEntry* find_server_response_record(int32_t id);
HttpServerEntry* find_server_record(int32_t id);
HttpRequestEntry* find_client_request_record(int32_t id);

// Each takes its entry out when the owner matches and every given token equals the
// entry's (none matches anything), releasing the entry's keep-alive handles: kind 6 for a
// request (and, with `detach`, its AbortSignal listener); kinds 14 then 13 for a response;
// none for an incoming request.
std::optional<HttpRequestEntry> take_client_request_record(JSContext* ctx, int32_t id,
                                                           std::optional<uint64_t> generation, bool detach);
std::optional<HttpResponseEntry> take_server_response_record(JSContext* ctx, int32_t id,
                                                             std::optional<uint64_t> generation,
                                                             std::optional<uint64_t> server_generation);
std::optional<HttpIncomingEntry> take_incoming_request_record(JSContext* ctx, int32_t id,
                                                              std::optional<uint64_t> generation,
                                                              std::optional<uint64_t> server_generation);

// The process-wide list of servers whose 'close' is due on their context's next http
// step, in the order reported. Every access holds one mutex, never while a script runs;
// values are released outside it, on the thread that owns them.
void add_pending_server_close(BoundJsValue server);
// Takes the context's entries in list order, leaving those of other contexts.
std::vector<BoundJsValue> take_pending_server_closes(JSContext* ctx);
bool has_pending_server_close(JSContext* ctx);
size_t pending_server_close_count();

// The context teardown's http step (every context of the calling thread for an empty one).
void cleanup_http_context(const std::shared_ptr<qjs::Context>& context);
bool http_has_pending_work(JSContext* ctx);
int64_t http_next_timeout_ms(JSContext* ctx);

}  // namespace NodeCompat::Qjs
