// Read back-pressure between an owner's body streams and the sockets that feed them. The
// owner pauses when a push finds its stream full and resumes from the stream's next read.
// A server connection or a client exchange also stops while too many of its body bytes wait
// in the owner's queue: an owner slower than its peer (even one reading in flowing mode,
// whose pushes never fail) would otherwise let that queue grow without bound. The change
// reaches a server connection's handler (or the exchange) on its loop thread, which reads
// the flags again, so that a resume overtaking its pause leaves the socket reading.

#include "evlib/async_http_client.h"
#include "evlib/http_client.h"
#include "evlib/http_server.h"
#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/http_mgr/http_mgr_client.h"
#include "nodecompat/http_mgr/http_server_tables.h"

namespace NodeCompat {

using namespace HttpServerTables;

namespace {

// The bytes an event holds beyond its record: its data and its header texts.
size_t event_payload(const HttpEvent& event) {
  size_t bytes = event.data.size();
  for (const auto& [name, value] : event.rawHeaders) bytes += name.size() + value.size();
  for (const auto& [name, value] : event.headers) bytes += name.size() + value.size();
  return bytes;
}

ServerConnectionEntry* find_live_connection_locked(int32_t serverId, int32_t connectionId, uint64_t generation) {
  ServerConnectionEntry* c =
      find_connection_locked(find_http_server_locked(serverId), static_cast<uint32_t>(connectionId));
  if (!c || c->closing || !c->socket || (generation != 0 && c->generation != generation)) return nullptr;
  return c;
}

// Has the connection's loop thread apply its reading state as it stands when the post runs.
// Only posts: nothing runs under the mutex.
void post_connection_reading_locked(int32_t serverId, const ServerConnectionEntry& c) {
  const auto connectionId = static_cast<int32_t>(c.id);
  const uint64_t connectionGeneration = c.generation;
  hio_post(c.socket, [serverId, connectionId, connectionGeneration](hio_t* io) {
    bool paused = false;
    {
      std::lock_guard relock(http_mgr_mutex());
      ServerConnectionEntry* now = find_live_connection_locked(serverId, connectionId, connectionGeneration);
      // An upgraded connection's reading belongs to its raw socket.
      if (!now || now->socket != io || now->upgradedSocket != 0) return;
      paused = now->readPaused || now->queued.full() || now->answersBacked;
    }
    // The connection's handler owns its reading: it reads only while this lets it and no
    // input waits behind an answer.
    http_server_set_owner_paused(io, paused);
  });
}

bool set_connection_reading(int32_t serverId, int32_t connectionId, uint64_t generation, bool reading) {
  std::lock_guard lock(http_mgr_mutex());
  ServerConnectionEntry* c = find_live_connection_locked(serverId, connectionId, generation);
  if (!c) return false;
  if (c->readPaused == !reading) return true;
  c->readPaused = !reading;
  post_connection_reading_locked(serverId, *c);
  return true;
}

// On the exchange's loop thread: pauses or resumes it as the request's flags stand now. The
// exchange queues the change on this same loop, so changes apply in the order of these runs.
void apply_request_reading_in_loop(int32_t id, uint64_t generation) {
  std::shared_ptr<hv::HttpClient> client;
  hv::HttpClientExchangePtr exchange;
  bool paused = false;
  {
    std::lock_guard lock(http_registry().mutex);
    RequestEntry* entry = find_http_request_locked(id);
    if (!entry || entry->generation != generation || !entry->client || !entry->exchange) return;
    client = entry->client;
    exchange = entry->exchange;
    paused = entry->readPaused || entry->queued.full();
  }
  if (paused) {
    http_client_exchange_pause_read(client->handle(), exchange);
  } else {
    http_client_exchange_resume_read(client->handle(), exchange);
  }
}

bool set_request_reading(int32_t id, bool reading) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(http_registry().mutex);
    RequestEntry* entry = find_http_request_locked(id);
    if (!entry || !entry->request || !entry->client || !entry->exchange) return false;
    if (entry->readPaused == !reading) return true;
    entry->readPaused = !reading;
    generation = entry->generation;
  }
  apply_request_reading(id, generation);
  return true;
}

}  // namespace

namespace HttpServerTables {

bool note_unsent_answers_locked(ServerConnectionEntry& c) {
  if (c.answersBacked || !c.socket || hio_is_closed(c.socket)) return false;
  if (hio_write_bufsize(c.socket) <= kUnsentAnswerLimit) return false;
  c.answersBacked = true;
  return true;
}

void resume_backed_answers_locked(int32_t serverId, const ServerConnectionEntry& c) {
  if (!c.closing && c.socket && c.upgradedSocket == 0) post_connection_reading_locked(serverId, c);
}

bool note_queued_body_locked(ServerConnectionEntry& connection, const HttpEvent& event) {
  return connection.queued.add(event_payload(event));
}

void credit_taken_bodies_locked(const std::vector<HttpEvent>& taken) {
  for (const HttpEvent& event : taken) {
    if (event.type == HttpEventType::UpgradedSocketData) {
      UpgradedSocketEntry* u = find_upgraded_socket_locked(event.responseId);
      if (!u || u->generation != event.generation) continue;
      if (u->queued.take(event_payload(event)) && u->open && !u->paused && u->channel) u->channel->startRead();
      continue;
    }
    if (event.type != HttpEventType::ServerRequestData) continue;
    ServerConnectionEntry* c = find_connection_locked(find_http_server_locked(event.serverId),
                                                      static_cast<uint32_t>(event.connectionId));
    if (!c || c->generation != event.connectionGeneration) continue;
    if (!c->queued.take(event_payload(event))) continue;
    if (!c->closing && c->socket && c->upgradedSocket == 0) post_connection_reading_locked(event.serverId, *c);
  }
}

}  // namespace HttpServerTables

bool note_queued_response_event_locked(RequestEntry& request, const HttpEvent& event) {
  return request.queued.add(event_payload(event));
}

std::vector<std::pair<int32_t, uint64_t>> credit_taken_response_bodies_locked(const std::vector<HttpEvent>& taken) {
  std::vector<std::pair<int32_t, uint64_t>> resumed;
  for (const HttpEvent& event : taken) {
    if (event.type != HttpEventType::ClientResponseData && event.type != HttpEventType::ClientInformation) continue;
    RequestEntry* entry = find_http_request_locked(event.requestId);
    if (!entry || entry->generation != event.generation) continue;
    if (entry->queued.take(event_payload(event))) {
      resumed.emplace_back(entry->id, entry->generation);
    }
  }
  return resumed;
}

void apply_request_reading(int32_t id, uint64_t generation) {
  std::shared_ptr<hv::HttpClient> client;
  {
    std::lock_guard lock(http_registry().mutex);
    RequestEntry* entry = find_http_request_locked(id);
    if (!entry || entry->generation != generation || !entry->client || !entry->exchange) return;
    client = entry->client;
  }
  std::shared_ptr<hv::AsyncHttpClient> async = http_client_get_async_client(client->handle());
  if (async && async->loop()) async->loop()->queueInLoop([id, generation] { apply_request_reading_in_loop(id, generation); });
}

bool HttpMgr::PauseServerConnectionRead(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration) {
  return set_connection_reading(serverId, connectionId, connectionGeneration, false);
}

bool HttpMgr::ResumeServerConnectionRead(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration) {
  return set_connection_reading(serverId, connectionId, connectionGeneration, true);
}

bool HttpMgr::PauseRequestRead(int32_t id) { return set_request_reading(id, false); }

bool HttpMgr::ResumeRequestRead(int32_t id) { return set_request_reading(id, true); }

}  // namespace NodeCompat
