#pragma once

// The client half of HttpMgr inside the manager: request start, submission, the write pump,
// the exchange callbacks and the agent pool. Functions named *_locked run with the
// registry's mutex held; the others take it themselves.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nodecompat/http_mgr/http_mgr_registry.h"

namespace NodeCompat {

using HttpClientList = std::vector<std::shared_ptr<hv::HttpClient>>;

// Agents and the pool.
int32_t create_agent_locked(const HttpAgentOptions& options, JSContext* owner);
int32_t default_agent_for_owner_locked(JSContext* owner);
AgentEntry* find_agent_locked(int32_t id);
void pump_agent_queue_locked(AgentEntry& agent, DispatchWorkList& work);
// `clients` (agent or owner teardown) receives the clients instead of the pool keeping them.
void release_request_socket_locked(RequestEntry& request, DispatchWorkList& work, HttpClientList* clients,
                                   bool reusable);
// The request's response was read whole over a connection it keeps: the connection stays
// bound to it, held for the owner's release (HttpMgr::ReleaseHeldSocket), and the request
// no longer holds it.
void hold_request_socket_locked(RequestEntry& request);
void expire_idle_agent_sockets_locked(AgentEntry& agent, int64_t now);
// The socket bound to the request, when it is pooled.
AgentSocket* find_bound_agent_socket_locked(const RequestEntry& request);

// Start, submission, pump, finish.
bool start_request_locked(int32_t id, DispatchWorkList& work, JSContext*& wake);
std::string make_pool_key(const RequestEntry& request);
// A client of `owner` with no default headers or time-out (see make_owned_http_client);
// `private_client` for a request without an agent.
std::shared_ptr<hv::HttpClient> make_origin_client(const HttpRequest& request, JSContext* owner,
                                                   bool private_client = false);
void run_dispatch_work(DispatchWorkList& work);
void pump_request_writes(int32_t id, uint64_t generation);
HttpEvent make_write_failure_event(const RequestEntry& request, const RequestWriteItem& item,
                                   const std::string& message, const std::string& code);
// Removes the request and releases its socket. `last`, when given, is the request's final
// event: it is queued under the lock that removes the request, so whoever takes it finds
// the request gone.
void finish_request(int32_t id, uint64_t generation, bool reusable, std::optional<HttpEvent> last = std::nullopt);

// Exchange callbacks.
void on_exchange_socket_event(int32_t id, uint64_t generation, const hv::HttpClientExchangeSocketEvent& event);
void on_exchange_write_event(int32_t id, uint64_t generation, const hv::HttpClientExchangeWriteEvent& event);
void on_response_parser_state(int32_t id, uint64_t generation, HttpMessage* message, http_parser_state state,
                              const char* data, size_t length);
void on_exchange_response(int32_t id, uint64_t generation, const HttpRequestPtr& request,
                          const HttpResponsePtr& response);
// Read back-pressure from the owner's queue. Charges a response event (a body piece or an
// informational head) queued for the owner; true when the exchange must stop reading
// (apply_request_reading, after the mutex).
bool note_queued_response_event_locked(RequestEntry& request, const HttpEvent& event);
// The owner's turn took these events: their charges leave the requests; the requests
// (id, generation) whose exchanges may read again, for apply_request_reading after the mutex.
std::vector<std::pair<int32_t, uint64_t>> credit_taken_response_bodies_locked(const std::vector<HttpEvent>& taken);
// Has the exchange's loop thread apply the request's reading state as it stands then.
void apply_request_reading(int32_t id, uint64_t generation);
// Reads a Keep-Alive header's leading "timeout=N" as milliseconds; -1 when absent or malformed.
int32_t read_keep_alive_hint_ms(const std::string& header);
// The size of a response head as the maxHeaderSize check counts it.
uint64_t estimate_head_size(const HttpResponse& response);

}  // namespace NodeCompat
