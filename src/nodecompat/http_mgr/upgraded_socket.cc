// Upgraded sockets: connections taken away from HTTP by an upgrade or CONNECT request, handed
// to the owner as raw byte streams that it reads, writes, pauses, resumes and destroys.

#include "nodecompat/http_mgr/http_server_tables.h"

#include <utility>

namespace NodeCompat {

using namespace HttpServerTables;

namespace {

// The socket a loop callback names, while it is still that socket (the same generation of the
// same server's socket); null once it was replaced or removed.
UpgradedSocketEntry* find_named_socket_locked(int32_t serverId, uint64_t serverGeneration, int32_t id,
                                              uint64_t generation) {
  // The caller must hold http_mgr_mutex(), and the returned pointer is good only while it does:
  // the entry can be erased as soon as the lock is released.
  UpgradedSocketEntry* u = find_upgraded_socket_locked(id);
  if (!u || u->generation != generation || u->serverId != serverId || u->serverGeneration != serverGeneration)
    return nullptr;
  return u;
}

// An event of the socket, its identity filled in from the socket's entry.
HttpEvent socket_event_locked(HttpEventType type, const UpgradedSocketEntry& u) {
  return server_event(type, u.serverId, u.serverGeneration, static_cast<uint32_t>(u.connectionId),
                      u.connectionGeneration, u.owner, u.id, u.generation);
}

// Takes bytes straight from the channel and also those that ResumeUpgradedSocket replays. The
// event is built under the lock, because it copies from the entry, and is pushed after the lock is
// released.
void on_upgraded_socket_data(int32_t serverId, uint64_t serverGeneration, int32_t id, uint64_t generation,
                             const char* bytes, size_t len) {
  if (!bytes || len == 0) return;
  HttpEvent e;
  {
    std::lock_guard lock(http_mgr_mutex());
    UpgradedSocketEntry* u = find_named_socket_locked(serverId, serverGeneration, id, generation);
    if (!u || !u->open || !u->channel) return;
    // Bytes that still arrive after a pause are kept in order. They are not added to `queued`
    // here: that happens when the resume sends them through this function again.
    if (u->paused) {
      u->pendingData.append(bytes, len);
      return;
    }
    ServerEntry* s = match_server_locked(serverId, serverGeneration, u->runtime.get());
    if (!s) return;
    if (ServerConnectionEntry* c = find_connection_locked(s, static_cast<uint32_t>(u->connectionId))) {
      c->lastActivity = steady_now_ms();
      c->timeoutReported = false;
    }
    e = socket_event_locked(HttpEventType::UpgradedSocketData, *u);
    e.data.assign(bytes, len);
    // When add() returns true the channel stops reading. ResumeUpgradedSocket asks the same
    // counter, through full(), before it starts reading again.
    if (u->queued.add(len)) u->channel->stopRead();
  }
  push_http_event(std::move(e));
}

// The peer's end, after its data: held with the data while the owner pauses.
void on_upgraded_socket_end(int32_t serverId, uint64_t serverGeneration, int32_t id, uint64_t generation) {
  HttpEvent e;
  {
    std::lock_guard lock(http_mgr_mutex());
    UpgradedSocketEntry* u = find_named_socket_locked(serverId, serverGeneration, id, generation);
    if (!u || !u->open) return;
    // A flag is enough, since the end carries no bytes; ResumeUpgradedSocket replays it after the
    // held data.
    if (u->paused) {
      u->endPending = true;
      return;
    }
    e = socket_event_locked(HttpEventType::UpgradedSocketEnd, *u);
  }
  push_http_event(std::move(e));
}

// Works in two locked steps with the push between them: the first marks the socket closed and
// unlinks it from its connection, the second removes the entry.
void on_upgraded_socket_close(int32_t serverId, uint64_t serverGeneration, int32_t id, uint64_t generation) {
  HttpEvent e;
  JSContext* owner = nullptr;
  {
    std::lock_guard lock(http_mgr_mutex());
    UpgradedSocketEntry* u = find_named_socket_locked(serverId, serverGeneration, id, generation);
    if (!u) return;
    // The entry stays in the table until the close event is pushed. With `open` false, a write,
    // pause, resume or destroy in that time returns false, and data or end callbacks do nothing.
    u->open = false;
    e = socket_event_locked(HttpEventType::UpgradedSocketClose, *u);
    owner = u->owner;
    ServerEntry* s = match_server_locked(serverId, serverGeneration, u->runtime.get());
    ServerConnectionEntry* c = find_connection_locked(s, static_cast<uint32_t>(u->connectionId));
    // The link is cleared only if the connection still names this socket, so a different socket's
    // link is kept.
    if (c && c->upgradedSocket == id) c->upgradedSocket = 0;
  }
  push_http_event(std::move(e));
  {
    std::lock_guard lock(http_mgr_mutex());
    // The lock was released for the push, so the old pointer may be stale. The entry is looked up
    // again, and the generation check keeps an entry that has since taken the same id.
    UpgradedSocketEntry* u = find_upgraded_socket_locked(id);
    if (u && u->generation == generation) upgraded_socket_table.erase(id);
  }
  queue_server_close_check(serverId, owner, serverGeneration);
}

}  // namespace

namespace HttpServerTables {

// Turns the response entry of an upgrade request into an upgraded socket. The tables change under
// one lock; then the callbacks are set, the handle is accepted, and the owner gets its event, in
// that order. When the server, response or connection is not found, the handle is closed and no
// event is sent.
void on_server_hijack(int32_t serverId, uint64_t generation, const HttpServerRuntimePtr& runtime,
                      const HttpRequestPtr& request, const hv::HttpUpgradeHandlePtr& handle) {
  if (!request || !handle || !handle->channel()) return;
  HttpEvent e;
  int32_t id = 0;
  uint64_t socketGeneration = 0;
  hv::HttpRawChannelPtr channel = handle->channel();
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerEntry* s = match_server_locked(serverId, generation, runtime.get());
    if (!s) {
      handle->close();
      return;
    }
    ServerResponseEntry* r = nullptr;
    // The caller passes no response id, so the entry is found by its request object, among the
    // entries of this server generation that are marked as upgrades.
    for (auto& [rid, entry] : response_table) {
      if (entry.serverId == serverId && entry.serverGeneration == generation && entry.upgrade &&
          entry.request == request) {
        r = &entry;
        break;
      }
    }
    if (!r) {
      handle->close();
      return;
    }
    ServerConnectionEntry* c = find_connection_locked(s, static_cast<uint32_t>(r->connectionId));
    if (!c) {
      handle->close();
      response_table.erase(r->id);
      return;
    }
    // Raw-channel writes come from the owner's thread under the channel's lock; the HTTP
    // write reports of the socket are done with, so that path never takes the manager's lock.
    if (c->socket && hio_id(c->socket) == c->id) hio_setcb_write(c->socket, nullptr);
    UpgradedSocketEntry u;
    // The socket takes over the id and generation of the response. Both are also kept in locals,
    // because `r` and `u` cannot be used after the tables change.
    u.id = id = r->id;
    u.generation = socketGeneration = r->generation;
    u.serverGeneration = generation;
    u.serverId = serverId;
    u.owner = s->owner;
    u.runtime = runtime;
    u.handle = handle;
    u.channel = channel;
    u.connectionId = static_cast<int32_t>(c->id);
    u.connectionGeneration = c->generation;

    // From here the connection has no HTTP response in progress; it stays in its table and refers
    // to the socket through `upgradedSocket`.
    c->responses.erase(r->id);
    std::erase(c->waitingResponses, r->id);
    c->currentResponse = 0;
    c->upgradedSocket = u.id;
    c->reading = false;
    c->requestComplete = false;
    c->idle = false;
    // Only a response marked as counted is taken off the two totals; dropping one that was not
    // would make them too low.
    if (r->counted) {
      drop_count(c->activeResponses);
      drop_count(s->activeResponses);
    }
    e = response_event(request->method == HTTP_CONNECT_METHOD ? HttpEventType::ServerConnect
                                                               : HttpEventType::ServerUpgrade,
                       *s, *c, u.id, u.generation, u.owner);
    e.requestSequence = c->requestSequence;
    e.tls = c->tls;
    e.data = handle->head();
    fill_server_request_event(e, *request);
    // `u` is moved from here, so the erase below and the callbacks use the local `id`.
    upgraded_socket_table[u.id] = std::move(u);
    response_table.erase(id);
  }
  // The callbacks hold numbers, not pointers to entries, so a late call for a removed socket finds
  // nothing and returns. They are set before accept(), so they are in place when the handle is
  // accepted.
  channel->setDataCallback([serverId, generation, id, socketGeneration](const char* data, size_t len) {
    on_upgraded_socket_data(serverId, generation, id, socketGeneration, data, len);
  });
  channel->setCloseCallback([serverId, generation, id, socketGeneration] {
    on_upgraded_socket_close(serverId, generation, id, socketGeneration);
  });
  channel->setEndCallback([serverId, generation, id, socketGeneration] {
    on_upgraded_socket_end(serverId, generation, id, socketGeneration);
  });
  // After a failed accept the channel is closed and the upgrade event is not sent.
  if (handle->accept() != 0) {
    channel->close();
    return;
  }
  push_http_event(std::move(e));
}

}  // namespace HttpServerTables

// The channel is copied under the lock and closed outside it, because the close callback set in
// on_server_hijack takes the same mutex.
bool HttpMgr::DestroyUpgradedSocket(int32_t id) {
  hv::HttpRawChannelPtr channel;
  {
    std::lock_guard lock(http_mgr_mutex());
    UpgradedSocketEntry* u = find_upgraded_socket_locked(id);
    if (!u || !u->open || !u->channel) return false;
    channel = u->channel;
  }
  return channel->close() == 0;
}

// Pauses do not nest: a second one returns true without effect, and a single resume ends both. The
// flag is set only after stopRead() succeeds, so a failed pause changes nothing here.
bool HttpMgr::PauseUpgradedSocket(int32_t id) {
  std::lock_guard lock(http_mgr_mutex());
  UpgradedSocketEntry* u = find_upgraded_socket_locked(id);
  if (!u || !u->open || !u->channel) return false;
  if (u->paused) return true;
  if (u->channel->stopRead() != 0) return false;
  u->paused = true;
  return true;
}

// Takes the held bytes and the end flag under the lock, then replays them through the loop
// callbacks after releasing it, since those lock the mutex themselves.
bool HttpMgr::ResumeUpgradedSocket(int32_t id) {
  uint64_t generation = 0;
  uint64_t serverGeneration = 0;
  int32_t serverId = 0;
  std::string held;
  bool ended = false;
  {
    std::lock_guard lock(http_mgr_mutex());
    UpgradedSocketEntry* u = find_upgraded_socket_locked(id);
    if (!u || !u->open || !u->channel) return false;
    if (!u->paused) return true;
    // A full queue keeps the socket stopped: the owner's take starts it.
    if (!u->queued.full() && u->channel->startRead() != 0) return false;
    generation = u->generation;
    serverGeneration = u->serverGeneration;
    serverId = u->serverId;
    // Must be cleared before the replay, or the data callback would put the bytes back into
    // `pendingData`.
    u->paused = false;
    held.swap(u->pendingData);
    ended = std::exchange(u->endPending, false);
  }
  // Held pieces go out as one event: 300 and then 500 bytes received while paused become a single
  // 800-byte event, counted in `queued` as 800.
  if (!held.empty()) on_upgraded_socket_data(serverId, serverGeneration, id, generation, held.data(), held.size());
  if (ended) on_upgraded_socket_end(serverId, serverGeneration, id, generation);
  return true;
}

// The channel's shared pointer is copied out so that the write runs without the manager's lock and
// the channel outlives a removal of the entry meanwhile.
bool HttpMgr::WriteUpgradedSocket(int32_t id, const std::string& bytes) {
  hv::HttpRawChannelPtr channel;
  int32_t serverId = 0;
  int32_t connectionId = 0;
  {
    std::lock_guard lock(http_mgr_mutex());
    UpgradedSocketEntry* u = find_upgraded_socket_locked(id);
    if (!u || !u->open || !u->channel) return false;
    channel = u->channel;
    serverId = u->serverId;
    connectionId = u->connectionId;
  }
  // Never blocks: what the socket does not take now is queued for the server's loop.
  if (channel->write(bytes.data(), bytes.size()) < 0) return false;
  std::lock_guard lock(http_mgr_mutex());
  // The lock was released during the write, so the connection is looked up afresh. If it is gone,
  // only the activity update is skipped and the write still counts as done.
  ServerConnectionEntry* c = find_connection_locked(find_http_server_locked(serverId), static_cast<uint32_t>(connectionId));
  if (c) {
    c->lastActivity = steady_now_ms();
    c->timeoutReported = false;
  }
  return true;
}

}  // namespace NodeCompat
