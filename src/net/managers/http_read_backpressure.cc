// Read back-pressure between an owner's body streams and the sockets that feed them. The
// owner pauses when a push finds its stream full and resumes from the stream's next read;
// the socket change itself runs on the connection's loop thread, which checks the flag again
// so that a resume overtaking its pause leaves the socket reading.

#include "net/evlib/http_client.h"
#include "net/managers/http_mgr.h"
#include "net/managers/http_server_tables.h"

namespace NodeCompat {

using namespace HttpServerTables;

namespace {

ServerConnectionEntry* find_live_connection_locked(int32_t serverId, int32_t connectionId, uint64_t generation) {
  ServerConnectionEntry* c =
      find_connection_locked(find_http_server_locked(serverId), static_cast<uint32_t>(connectionId));
  if (!c || c->closing || !c->socket || (generation != 0 && c->generation != generation)) return nullptr;
  return c;
}

bool set_connection_reading(int32_t serverId, int32_t connectionId, uint64_t generation, bool reading) {
  std::lock_guard lock(http_mgr_mutex());
  ServerConnectionEntry* c = find_live_connection_locked(serverId, connectionId, generation);
  if (!c) return false;
  if (c->readPaused == !reading) return true;
  c->readPaused = !reading;
  const uint64_t connectionGeneration = c->generation;
  // Only posts: nothing runs under the mutex.
  hio_post(c->socket, [serverId, connectionId, connectionGeneration](hio_t* io) {
    bool paused = false;
    {
      std::lock_guard relock(http_mgr_mutex());
      ServerConnectionEntry* now = find_live_connection_locked(serverId, connectionId, connectionGeneration);
      // An upgraded connection's reading belongs to its raw socket.
      if (!now || now->socket != io || now->upgradedSocket != 0) return;
      paused = now->readPaused;
    }
    if (paused) {
      hio_read_stop(io);
    } else {
      hio_read_start(io);
    }
  });
  return true;
}

bool set_request_reading(int32_t id, bool reading) {
  std::shared_ptr<hv::HttpClient> client;
  hv::HttpClientExchangePtr exchange;
  {
    std::lock_guard lock(http_registry().mutex);
    RequestEntry* entry = find_http_request_locked(id);
    if (!entry || !entry->request || !entry->client || !entry->exchange) return false;
    if (entry->readPaused == !reading) return true;
    entry->readPaused = !reading;
    client = entry->client;
    exchange = entry->exchange;
  }
  return reading ? http_client_exchange_resume_read(client->handle(), exchange)
                 : http_client_exchange_pause_read(client->handle(), exchange);
}

}  // namespace

bool HttpMgr::PauseServerConnectionRead(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration) {
  return set_connection_reading(serverId, connectionId, connectionGeneration, false);
}

bool HttpMgr::ResumeServerConnectionRead(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration) {
  return set_connection_reading(serverId, connectionId, connectionGeneration, true);
}

bool HttpMgr::PauseRequestRead(int32_t id) { return set_request_reading(id, false); }

bool HttpMgr::ResumeRequestRead(int32_t id) { return set_request_reading(id, true); }

}  // namespace NodeCompat
