/*
 * Holds the event queues of the server half, one per owner, and decides which events may enter
 * them. A push is matched against the response, upgraded-socket and server tables, then queued
 * under the owner found there, and that owner is woken. The owner later collects its queue through
 * TakeEvents, which also runs the connection sweep. Queues and tables share one mutex, while
 * wakes, channel closes and server stops happen after it is released.
 */
#include "net/managers/http_server_registry.h"

#include <chrono>
#include <limits>

#include "net/managers/http_server_tables.h"
#include "nodecompat/core/wake_registry.h"

namespace NodeCompat {

namespace HttpRegistry {

std::mutex http_mgr_mutex;

namespace {

std::atomic<uint64_t> generation_counter{1};
std::atomic<int32_t> server_counter{1};
std::atomic<int32_t> response_counter{1};
std::atomic<int32_t> write_counter{1};
std::unordered_map<void*, std::vector<HttpEvent>> owner_event_queues;

// Ids run from 1 to INT32_MAX and then start over at 1: 0 means "none" everywhere, and a
// negative id is refused by callers, so a long-running server must never reach either.
int32_t draw_id(std::atomic<int32_t>& counter) {
  int32_t id = counter.load();
  int32_t next = 0;
  // A failed exchange reloads id with the current counter, so next is worked out afresh on each
  // round. With the counter at 2147483647, that id is handed out and 1 is stored.
  do {
    next = id == std::numeric_limits<int32_t>::max() ? 1 : id + 1;
  } while (!counter.compare_exchange_weak(id, next));
  return id;
}

}  // namespace

int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t next_generation() { return generation_counter.fetch_add(1); }
int32_t next_server_id() { return draw_id(server_counter); }
int32_t next_response_id() { return draw_id(response_counter); }
int32_t next_write_id() { return draw_id(write_counter); }

// A zero generation or null owner in the event means that check is skipped. For example, if
// response id 5 now belongs to generation 9, an event carrying generation 8 is dropped, while one
// carrying 0 passes.
void* push_http_event_locked(HttpEvent&& event) {
  using namespace HttpServerTables;
  void* owner = event.owner;
  if (event.responseId != 0) {
    bool found = false;
    uint64_t generation = 0;
    uint64_t serverGeneration = 0;
    void* entryOwner = nullptr;
    if (auto* r = find_http_response_locked(event.responseId)) {
      found = true;
      generation = r->generation;
      serverGeneration = r->serverGeneration;
      entryOwner = r->owner;
    } else if (auto* u = find_upgraded_socket_locked(event.responseId)) {
      found = true;
      generation = u->generation;
      serverGeneration = u->serverGeneration;
      entryOwner = u->owner;
    }
    if (found) {
      if (event.responseGeneration != 0 && generation != event.responseGeneration) return nullptr;
      if (event.serverGeneration != 0 && serverGeneration != event.serverGeneration) return nullptr;
      if (owner && entryOwner != owner) return nullptr;
      owner = entryOwner;
    } else if (event.serverId == 0) {
      // With its response gone, an event survives only if it names a server, which then decides
      // the match alone.
      return nullptr;
    }
  }
  if (event.serverId != 0) {
    ServerEntry* server = find_http_server_locked(event.serverId);
    if (!server) return nullptr;
    // The plain generation counts as the server's only when no response is named; otherwise it is
    // left out of this check.
    const uint64_t wanted =
        event.serverGeneration != 0 ? event.serverGeneration : (event.responseId == 0 ? event.generation : 0);
    if (wanted != 0 && server->generation != wanted) return nullptr;
    if (owner && server->owner != owner) return nullptr;
    owner = server->owner;
  }
  if (!owner) return nullptr;
  event.owner = owner;
  owner_event_queues[owner].push_back(std::move(event));
  return owner;
}

void push_http_event(HttpEvent event) {
  void* owner = nullptr;
  {
    std::lock_guard lock(http_mgr_mutex);
    owner = push_http_event_locked(std::move(event));
  }
  // The lock's block has ended here, and a dropped event leaves owner null, which wakes nobody.
  wake_owner(owner);
}

void wake_owner(void* owner) {
  if (owner) wake_context(static_cast<JSContext*>(owner));
}

std::vector<HttpEvent> take_owner_queue_locked(void* owner) {
  std::vector<HttpEvent> out;
  auto it = owner_event_queues.find(owner);
  if (it == owner_event_queues.end()) return out;
  // Swapping empties the queue without copying events, and erasing the entry keeps idle owners out
  // of the map.
  out.swap(it->second);
  owner_event_queues.erase(it);
  return out;
}

bool owner_has_events_locked(void* owner) {
  auto it = owner_event_queues.find(owner);
  return it != owner_event_queues.end() && !it->second.empty();
}

void erase_owner_queue_locked(void* owner) {
  if (owner) {
    owner_event_queues.erase(owner);
  } else {
    owner_event_queues.clear();
  }
}

}  // namespace HttpRegistry

using namespace HttpRegistry;
using namespace HttpServerTables;

// Returns queued events first, then what the sweep yields, then the close events of servers
// stopped here.
std::vector<HttpEvent> HttpMgrServer::TakeEvents(void* owner) {
  std::vector<HttpEvent> result;
  SweepResult sweep;
  {
    std::lock_guard lock(http_mgr_mutex);
    result = take_owner_queue_locked(owner);
    sweep_server_connections_locked(owner, steady_now_ms(), result, sweep);
    // The mutex has been held since the first take, so this picks up only what the sweep itself
    // queued.
    for (auto& e : take_owner_queue_locked(owner)) result.push_back(std::move(e));
  }
  for (const auto& action : sweep.closes) queue_connection_close(action);
  for (auto& [runtime, event] : sweep.closedServers) {
    // The server is stopped before its event joins the result, so the owner learns of the close
    // only after stop() has returned.
    if (runtime && runtime->server) runtime->server->stop();
    result.push_back(std::move(event));
  }
  return result;
}

bool HttpMgrServer::HasPendingEvents(void* owner) {
  std::lock_guard lock(http_mgr_mutex);
  return owner_has_events_locked(owner);
}

int64_t HttpMgrServer::NextTimeoutMs(void* owner) {
  std::lock_guard lock(http_mgr_mutex);
  return server_next_deadline_locked(owner, steady_now_ms(), std::numeric_limits<int64_t>::max());
}

void HttpMgrServer::ReleaseOwner(void* owner) {
  std::vector<HttpServerRuntimePtr> runtimes;
  std::vector<hv::HttpRawChannelPtr> channels;
  {
    std::lock_guard lock(http_mgr_mutex);
    release_owner_servers_locked(owner, runtimes, channels);
    // Erasing after the tables are released, under the same lock, also discards events queued
    // during that release.
    erase_owner_queue_locked(owner);
  }
  for (auto& channel : channels) channel->close();
  // The list may name one runtime several times; the set lets stop() run once for each.
  std::set<const HttpServerRuntime*> stopped;
  for (auto& runtime : runtimes) {
    if (runtime && runtime->server && stopped.insert(runtime.get()).second) runtime->server->stop();
  }
}

}  // namespace NodeCompat
