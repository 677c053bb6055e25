// Where the server tables join the registry's queue operations: matching server events at
// the push, the sweep of the owner's turn, the owner's server deadlines, and the release of
// an owner's servers. Each hook runs with the registry's mutex held.

#include <set>

#include "nodecompat/http_mgr/http_server_tables.h"
#include "nodecompat/core/wake_registry.h"

namespace NodeCompat {

namespace HttpServerTables {

namespace {

std::atomic<int32_t> g_next_server_id{1};
std::atomic<int32_t> g_next_response_id{1};

}  // namespace

// The predicate marks ids still in the server table as taken, so a live server's id is not handed
// out again after the counter wraps.
int32_t next_server_id_locked() {
  return draw_wrapping_id(g_next_server_id, [](int32_t id) { return server_table.count(id) != 0; });
}

int32_t next_response_id_locked() {
  // A response id lives on as its upgraded socket's id.
  return draw_wrapping_id(g_next_response_id, [](int32_t id) {
    return response_table.count(id) != 0 || upgraded_socket_table.count(id) != 0;
  });
}

// `owner` goes in and out: a non-null value must agree with the tables' owner, a null one is
// filled from them. It may be filled even when the match then fails, so callers must go by the
// result.
bool match_server_event_locked(const HttpEvent& event, JSContext*& owner) {
  if (event.responseId != 0) {
    bool found = false;
    uint64_t generation = 0;
    uint64_t serverGeneration = 0;
    JSContext* entryOwner = nullptr;
    if (const ServerResponseEntry* r = find_http_response_locked(event.responseId)) {
      found = true;
      generation = r->generation;
      serverGeneration = r->serverGeneration;
      entryOwner = r->owner;
    } else if (const UpgradedSocketEntry* u = find_upgraded_socket_locked(event.responseId)) {
      found = true;
      generation = u->generation;
      serverGeneration = u->serverGeneration;
      entryOwner = u->owner;
    }
    if (found) {
      // A zero generation in the event skips its check; a non-zero one must be equal, which keeps
      // an event for an earlier holder of a reused id from matching.
      if (event.responseGeneration != 0 && generation != event.responseGeneration) return false;
      if (event.serverGeneration != 0 && serverGeneration != event.serverGeneration) return false;
      if (owner && entryOwner != owner) return false;
      // From here the response's owner also binds the server check below.
      owner = entryOwner;
    } else if (event.serverId == 0) {
      // An unknown response fails the match only when no server is named; otherwise the server
      // check alone decides.
      return false;
    }
  }
  if (event.serverId != 0) {
    const ServerEntry* server = find_http_server_locked(event.serverId);
    if (!server) return false;
    // The plain `generation` counts as the server's only when no response is named. An event with
    // responseId 7, generation 3 and serverGeneration 0 gives 0, so the server's generation goes
    // unchecked.
    const uint64_t wanted =
        event.serverGeneration != 0 ? event.serverGeneration : (event.responseId == 0 ? event.generation : 0);
    if (wanted != 0 && server->generation != wanted) return false;
    if (owner && server->owner != owner) return false;
    owner = server->owner;
  }
  return owner != nullptr;
}

// Returns the owner to wake, or null when the event was not queued.
JSContext* push_http_event_locked(HttpEvent&& event) {
  JSContext* owner = event.owner;
  if (!match_server_event_locked(event, owner)) return nullptr;
  return append_owner_event_locked(owner, std::move(event)) ? owner : nullptr;
}

void wake_owner(JSContext* owner) {
  if (owner) wake_context(owner);
}

}  // namespace HttpServerTables

using namespace HttpServerTables;

namespace http_server_hooks {

bool match_event_locked(const HttpEvent& event, JSContext*& owner) { return match_server_event_locked(event, owner); }

void sweep_locked(JSContext* owner, int64_t now, std::vector<HttpEvent>& out, HttpTakeAfterUnlock& after) {
  credit_taken_bodies_locked(out);
  auto sweep = std::make_shared<SweepResult>();
  sweep_server_connections_locked(owner, now, out, *sweep);
  // Without closes or closed servers there is nothing to do after the unlock.
  if (sweep->closes.empty() && sweep->closedServers.empty()) return;
  after.push_back([sweep](std::vector<HttpEvent>& result) {
    for (const auto& action : sweep->closes) queue_connection_close(action);
    for (auto& [runtime, event] : sweep->closedServers) {
      // Stops and joins the server's loop thread: never with the mutex held.
      if (runtime && runtime->server) runtime->server->stop();
      // The event joins the result only after the stop has returned.
      result.push_back(std::move(event));
    }
  });
}

void next_timeout_locked(JSContext* owner, int64_t now, int64_t& result) {
  result = server_next_deadline_locked(owner, now, result);
}

void release_owner_locked(JSContext* owner, HttpAfterUnlock& after) {
  // Shared with the callback below, which outlives this call.
  auto runtimes = std::make_shared<std::vector<HttpServerRuntimePtr>>();
  auto channels = std::make_shared<std::vector<hv::HttpRawChannelPtr>>();
  release_owner_servers_locked(owner, *runtimes, *channels);
  if (runtimes->empty() && channels->empty()) return;
  after.push_back([runtimes, channels] {
    for (auto& channel : *channels) channel->close();
    // A runtime may be listed more than once: for A, A, B the set lets A and B be stopped once
    // each.
    std::set<const HttpServerRuntime*> stopped;
    for (auto& runtime : *runtimes) {
      if (runtime && runtime->server && stopped.insert(runtime.get()).second) runtime->server->stop();
    }
    runtimes->clear();
  });
}

}  // namespace http_server_hooks

}  // namespace NodeCompat
