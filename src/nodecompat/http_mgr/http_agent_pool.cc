// Agents: pools of client connections per origin with Node's limits, a queue of requests
// waiting for a socket, lifo or fifo service, idle expiry and the server's Keep-Alive hint.
// One pooled socket is one event-library client, whose own connection pool keeps the TCP or
// TLS connection open between the requests the agent gives it.

#include <algorithm>

#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/http_mgr/http_mgr_client.h"
#include "nodecompat/core/wake_registry.h"

namespace NodeCompat {

namespace {

// Socket limits compare unsigned, so -1 (no limit) never limits.
bool at_or_above(uint64_t count, int64_t limit) { return count >= static_cast<uint64_t>(limit); }

// A socket is free exactly when its boundRequestId is 0. Held sockets keep their id, so they count
// as bound here and go on using up the origin's limit.
uint64_t bound_count(const std::vector<AgentSocket>& sockets) {
  return static_cast<uint64_t>(
      std::count_if(sockets.begin(), sockets.end(), [](const AgentSocket& s) { return s.boundRequestId != 0; }));
}

bool has_free(const std::vector<AgentSocket>& sockets) {
  return std::any_of(sockets.begin(), sockets.end(), [](const AgentSocket& s) { return s.boundRequestId == 0; });
}

// Counts free and bound sockets alike, since both take room under maxTotalSockets.
uint64_t total_sockets(const AgentEntry& agent) {
  uint64_t total = 0;
  for (const auto& [key, sockets] : agent.origins) total += sockets.size();
  return total;
}

// Drops origins without sockets. An iterator into `origins` may be dead afterwards, so callers
// look their origin up again.
void prune_empty_agent_origins_locked(AgentEntry& agent) {
  std::erase_if(agent.origins, [](const auto& entry) { return entry.second.empty(); });
}

// Removes `socket` from its origin's list. Its client, let go under the mutex, ends on the
// owner's next take. `peer_ended`: the peer closed it by ending its data, which the owner's
// socket shows before it closes.
void close_agent_socket_locked(AgentEntry& agent, const std::string& key, std::vector<AgentSocket>& sockets,
                               std::vector<AgentSocket>::iterator socket, bool notify, bool peer_ended = false) {
  // The erase invalidates `socket` and iterators behind it; callers must not touch them after this
  // call.
  sockets.erase(socket);
  if (!notify) return;
  HttpEvent event;
  event.type = HttpEventType::AgentSocketRetired;
  event.agentId = agent.id;
  event.generation = agent.generation;
  event.url = key;
  event.peerEnded = peer_ended;
  // The event is queued and the wake only noted under the mutex. The caller has to run
  // wake_pending_owners once it has let the mutex go, or the owner is not woken for it.
  append_owner_event_locked(agent.owner, std::move(event));
  add_pending_wake_locked(agent.owner);
}

// The free socket with the smallest lruSequence of `sockets`, or end.
std::vector<AgentSocket>::iterator oldest_free(std::vector<AgentSocket>& sockets) {
  auto best = sockets.end();
  for (auto it = sockets.begin(); it != sockets.end(); ++it) {
    if (it->boundRequestId == 0 && (best == sockets.end() || it->lruSequence < best->lruSequence)) best = it;
  }
  return best;
}

// Puts a socket that served its request among the free ones, idle for the agent's timeout
// or the server's Keep-Alive hint (a hint that leaves no time closes it instead), then trims
// the origin's free sockets to the agent's limit, oldest first.
void free_agent_socket_locked(AgentEntry& agent, const std::string& key, std::vector<AgentSocket>& sockets,
                              std::vector<AgentSocket>::iterator socket, int32_t hintMs, bool tlsVerified) {
  // The hint can only shorten the agent's timeout, and a negative hint means there is none. With a
  // buffer of 1000, a hint of 5000 leaves 4000: that replaces a timeout of 6000 but not one of
  // 3000. A hint of 800 leaves nothing, and the socket closes.
  int32_t idle = agent.timeout;
  bool keep = true;
  if (hintMs >= 0) {
    const int32_t hint = std::max(0, hintMs - agent.agentKeepAliveTimeoutBuffer);
    if (hint == 0) {
      // This erases the socket, so `keep` must stop the block below from writing through the dead
      // iterator.
      close_agent_socket_locked(agent, key, sockets, socket, false);
      keep = false;
    } else if (hint < idle) {
      idle = hint;
    }
  }
  if (keep) {
    socket->boundRequestId = 0;
    socket->held = false;
    // The sequence grows with each freed socket, so the smallest number marks the one that has
    // been free the longest.
    socket->lruSequence = agent.freeSequence++;
    socket->idleSince = steady_now_ms();
    socket->idleTimeout = idle;
    socket->tlsVerified = tlsVerified;
  }
  // Infinity is stored as -1 and compares unsigned, like the other limits.
  const uint64_t limit = agent.keepAlive ? static_cast<uint64_t>(agent.maxFreeSockets) : 0;
  // A count above the limit means at least one socket is free, so oldest_free cannot return end
  // here. Without keepAlive the limit is 0 and the socket just freed goes too, before a queued
  // request could take it.
  for (;;) {
    const uint64_t free_count = static_cast<uint64_t>(
        std::count_if(sockets.begin(), sockets.end(), [](const AgentSocket& s) { return s.boundRequestId == 0; }));
    if (free_count <= limit) break;
    close_agent_socket_locked(agent, key, sockets, oldest_free(sockets), true);
  }
}

// Foretells whether assign_agent_socket_locked would succeed, without changing anything. A free
// socket of the request's own origin adds nothing to the total; otherwise there must be room for a
// new one, or a free socket elsewhere to evict. With maxTotalSockets 2, one bound socket for A and
// one free for B, a request for C can go ahead.
bool agent_can_take_request_locked(const AgentEntry& agent, const RequestEntry& request) {
  if (agent.destroyed) return false;
  if (auto it = agent.origins.find(request.poolKey); it != agent.origins.end()) {
    if (at_or_above(bound_count(it->second), agent.maxSockets)) return false;
    if (has_free(it->second)) return true;
  }
  if (!at_or_above(total_sockets(agent), agent.maxTotalSockets)) return true;
  return std::any_of(agent.origins.begin(), agent.origins.end(),
                     [](const auto& entry) { return has_free(entry.second); });
}

// Runs when a pooled client reports that its idle connection closed. Agent and socket are found
// again by id, generation and socket id, because either may have gone since the callback was set;
// a report that matches nothing changes no socket.
void on_exchange_idle_close(int32_t agentId, uint64_t generation, uint64_t socketId, bool peer_ended) {
  DispatchWorkList work;
  {
    std::lock_guard lock(http_registry().mutex);
    AgentEntry* agent = find_agent_locked(agentId);
    if (!agent || agent->generation != generation || agent->destroyed) return;
    for (auto& [key, sockets] : agent->origins) {
      auto it = std::find_if(sockets.begin(), sockets.end(), [&](const AgentSocket& s) { return s.socketId == socketId; });
      if (it == sockets.end()) continue;
      // A request's own connection closing is that request's to report; one held for an
      // owner that has not seen its response end yet leaves the pool now.
      if (it->boundRequestId != 0 && !it->held) return;
      // Read before the close, which erases the element `it` points to.
      const bool held = it->held;
      close_agent_socket_locked(*agent, key, sockets, it, true, peer_ended);
      // A held socket is still counted as active, a free one is not, so only the held one gives
      // its count back.
      if (held && agent->activeSockets > 0) agent->activeSockets -= 1;
      break;
    }
    prune_empty_agent_origins_locked(*agent);
    // The closed socket may have made room under a limit, so waiting requests get their chance
    // now. The work they produce runs below, after the mutex is released.
    pump_agent_queue_locked(*agent, work);
  }
  wake_pending_owners();
  run_dispatch_work(work);
}

// Binds a free or new socket to the request and fills `work` for the caller to run after
// unlocking. False means a limit stands in the way and no socket was bound.
bool assign_agent_socket_locked(AgentEntry& agent, RequestEntry& request, DispatchWork& work) {
  // Expired sockets go first, so that none is reused or counted against a limit. This may also
  // prune origins, which is why the lookup comes after it.
  expire_idle_agent_sockets_locked(agent, steady_now_ms());
  auto origin = agent.origins.find(request.poolKey);
  if (origin == agent.origins.end()) origin = agent.origins.emplace(request.poolKey, std::vector<AgentSocket>{}).first;
  if (at_or_above(bound_count(origin->second), agent.maxSockets)) return false;
  auto socket = std::find_if(origin->second.begin(), origin->second.end(),
                             [](const AgentSocket& s) { return s.boundRequestId == 0; });
  request.socketReused = socket != origin->second.end();
  if (socket == origin->second.end()) {
    // The request's own origin has no free socket at this point, so room comes from other origins:
    // the socket free the longest across the agent is closed, until the total is below the limit.
    // If every socket is bound, there is no victim and the request has to wait.
    while (at_or_above(total_sockets(agent), agent.maxTotalSockets)) {
      std::vector<AgentSocket>* victim_list = nullptr;
      std::string victim_key;
      auto victim = origin->second.end();
      for (auto& [key, sockets] : agent.origins) {
        auto candidate = oldest_free(sockets);
        // `victim` is compared only once `victim_list` is set; until then it is a placeholder from
        // another list.
        if (candidate != sockets.end() && (!victim_list || candidate->lruSequence < victim->lruSequence)) {
          victim_list = &sockets;
          victim_key = key;
          victim = candidate;
        }
      }
      if (!victim_list) {
        prune_empty_agent_origins_locked(agent);
        return false;
      }
      close_agent_socket_locked(agent, victim_key, *victim_list, victim, true);
      prune_empty_agent_origins_locked(agent);
      // The prune may have removed this request's own still empty origin, so the iterator is
      // fetched anew and the origin made again if needed.
      origin = agent.origins.find(request.poolKey);
      if (origin == agent.origins.end()) {
        origin = agent.origins.emplace(request.poolKey, std::vector<AgentSocket>{}).first;
      }
    }
    AgentSocket fresh;
    fresh.client = make_origin_client(*request.request, request.owner);
    fresh.socketId = next_exchange_token();
    // The callback captures ids rather than pointers, since sockets move within their vector and
    // can be erased while the client is still alive.
    http_client_set_idle_close_callback(
        fresh.client->handle(), [agentId = agent.id, generation = agent.generation,
                                 socketId = fresh.socketId](const hv::HttpClientIdleCloseEvent& closed) {
          on_exchange_idle_close(agentId, generation, socketId, closed.peer_ended);
        });
    origin->second.push_back(std::move(fresh));
    // Taken after the push_back, which can reallocate the vector and invalidate earlier iterators.
    socket = std::prev(origin->second.end());
  }
  socket->boundRequestId = request.id;
  socket->idleSince = 0;
  socket->idleTimeout = 0;
  // Pairs with one decrement when the socket is released, when a held socket is released, or when
  // a held socket's connection closes.
  agent.activeSockets += 1;
  request.socketAssigned = true;
  request.client = socket->client;
  // The verification result travels with the connection: releasing or holding the socket stores it
  // there, and the next request on the socket takes it over here.
  request.tlsVerified = socket->tlsVerified;
  if (agent.keepAlive) {
    request.keepAlive = true;
    request.keepAliveInitialDelay = agent.keepAliveMsecs;
  }
  work = DispatchWork{request.id, request.generation, request.request, request.client};
  return true;
}

}  // namespace

// Ids of 0 or below name no table entry; the public methods turn -1 into the default agent's id
// before they ask. The pointer is good only while the mutex is held.
AgentEntry* find_agent_locked(int32_t id) {
  if (id <= 0) return nullptr;
  auto& table = http_registry().agent_table;
  auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

int32_t create_agent_locked(const HttpAgentOptions& options, JSContext* owner) {
  AgentEntry agent;
  agent.id = next_agent_id_locked();
  agent.generation = next_generation();
  agent.owner = owner;
  agent.keepAlive = options.keepAlive;
  // A limit of 0 would keep each request waiting for good, so it becomes 1, while -1 stays as no
  // limit. maxFreeSockets keeps its 0, which means no free socket is retained.
  agent.maxSockets = options.maxSockets == 0 ? 1 : options.maxSockets;
  agent.maxTotalSockets = options.maxTotalSockets == 0 ? 1 : options.maxTotalSockets;
  agent.maxFreeSockets = options.maxFreeSockets;
  agent.scheduling = options.scheduling;
  agent.keepAliveMsecs = std::max(0, options.keepAliveMsecs);
  // A timeout of 0 turns idle expiry off for the agent's sockets.
  agent.timeout = std::max(0, options.timeout);
  agent.agentKeepAliveTimeoutBuffer = std::max(0, options.agentKeepAliveTimeoutBuffer);
  const int32_t id = agent.id;
  http_registry().agent_table.emplace(id, std::move(agent));
  return id;
}

int32_t default_agent_for_owner_locked(JSContext* owner) {
  HttpRegistry& reg = http_registry();
  if (auto it = reg.default_agent_table.find(owner); it != reg.default_agent_table.end()) {
    const AgentEntry* agent = find_agent_locked(it->second);
    // A destroyed agent stays in the table, so finding the id is not enough; the owner then gets a
    // new default agent under a new id.
    if (agent && !agent->destroyed) return it->second;
  }
  HttpAgentOptions options;
  options.keepAlive = true;
  const int32_t id = create_agent_locked(options, owner);
  reg.default_agent_table[owner] = id;
  return id;
}

void expire_idle_agent_sockets_locked(AgentEntry& agent, int64_t now) {
  for (auto& [key, sockets] : agent.origins) {
    for (auto it = sockets.begin(); it != sockets.end();) {
      // A socket idle since 1000 with a timeout of 4000 stays at 4999 and closes at 5000. Bound
      // and held sockets are passed over.
      if (it->boundRequestId == 0 && it->idleSince > 0 && it->idleTimeout > 0 && now - it->idleSince >= it->idleTimeout) {
        const auto offset = it - sockets.begin();
        close_agent_socket_locked(agent, key, sockets, it, true);
        // The erase moved the next socket into this position, so the index is turned back into an
        // iterator without stepping forward.
        it = sockets.begin() + offset;
      } else {
        ++it;
      }
    }
  }
  prune_empty_agent_origins_locked(agent);
}

// Gives sockets to waiting requests until a limit stops it. The caller must pass `work` to
// run_dispatch_work after releasing the mutex.
void pump_agent_queue_locked(AgentEntry& agent, DispatchWorkList& work) {
  expire_idle_agent_sockets_locked(agent, steady_now_ms());
  while (!agent.destroyed && !agent.pendingRequests.empty()) {
    if (at_or_above(agent.activeSockets, agent.maxTotalSockets)) return;
    auto qualifies = [&](int32_t id) {
      // An id whose request is gone qualifies too, so that it is picked, removed from the queue
      // and skipped below.
      const RequestEntry* request = find_http_request_locked(id);
      return !request || agent_can_take_request_locked(agent, *request);
    };
    auto& queue = agent.pendingRequests;
    std::deque<int32_t>::iterator pick = queue.end();
    // Scheduling 1 searches from the newest request, other values from the oldest. Either way a
    // request whose origin is full does not block the rest: with A at its limit and the queue A,
    // B, B is picked.
    if (agent.scheduling == 1) {
      auto rit = std::find_if(queue.rbegin(), queue.rend(), qualifies);
      // A reverse iterator's base lies one past the element it refers to, hence the step back.
      if (rit != queue.rend()) pick = std::prev(rit.base());
    } else {
      pick = std::find_if(queue.begin(), queue.end(), qualifies);
    }
    if (pick == queue.end()) return;
    const int32_t id = *pick;
    queue.erase(pick);
    RequestEntry* request = find_http_request_locked(id);
    if (!request) continue;
    DispatchWork item;
    if (!assign_agent_socket_locked(agent, *request, item)) {
      // The request keeps waiting, now at the back, and the loop ends rather than trying the same
      // request again.
      queue.push_back(id);
      return;
    }
    work.push_back(std::move(item));
  }
}

// Returns null for a private client, a queued request or one whose socket was put on hold. The
// pointer leads into the origin's vector and is good only until that list changes.
AgentSocket* find_bound_agent_socket_locked(const RequestEntry& request) {
  if (request.privateClient || !request.socketAssigned) return nullptr;
  AgentEntry* agent = find_agent_locked(request.agentId);
  if (!agent) return nullptr;
  auto origin = agent->origins.find(request.poolKey);
  if (origin == agent->origins.end()) return nullptr;
  for (AgentSocket& socket : origin->second) {
    if (socket.client == request.client && socket.boundRequestId == request.id) return &socket;
  }
  return nullptr;
}

// Ends the request's claim on its connection. With `clients` given, the client is handed to the
// caller, whatever `reusable` says; otherwise the socket returns to the free ones or is closed
// without an event. A request that has no assigned socket is taken out of the queue instead.
void release_request_socket_locked(RequestEntry& request, DispatchWorkList& work, HttpClientList* clients,
                                   bool reusable) {
  if (request.privateClient) {
    if (request.client && clients) clients->push_back(std::move(request.client));
    request.client.reset();
    request.socketAssigned = false;
    return;
  }
  AgentEntry* agent = find_agent_locked(request.agentId);
  if (!agent) return;
  if (request.socketAssigned) {
    auto origin = agent->origins.find(request.poolKey);
    if (origin != agent->origins.end()) {
      auto& sockets = origin->second;
      auto socket = std::find_if(sockets.begin(), sockets.end(),
                                 [&](const AgentSocket& s) { return s.client && s.client == request.client; });
      if (socket != sockets.end()) {
        if (clients) {
          clients->push_back(std::move(socket->client));
          sockets.erase(socket);
        } else if (reusable) {
          free_agent_socket_locked(*agent, origin->first, sockets, socket, request.keepAliveHintMs,
                                   request.tlsVerified);
        } else {
          close_agent_socket_locked(*agent, origin->first, sockets, socket, false);
        }
      }
    }
    prune_empty_agent_origins_locked(*agent);
    // The count is given back even when the socket was no longer in its list, because the request
    // was still marked as assigned.
    if (agent->activeSockets > 0) agent->activeSockets -= 1;
    request.socketAssigned = false;
    request.client.reset();
  } else {
    std::erase(agent->pendingRequests, request.id);
  }
  // Runs for both branches, as a released socket may let a waiting request start.
  pump_agent_queue_locked(*agent, work);
}

// Detaches the socket from its request but leaves it bound, so it still counts against the limits
// until ReleaseHeldSocket or the connection's close. The generation, hint and verification are
// copied because the release no longer consults the request's entry.
void hold_request_socket_locked(RequestEntry& request) {
  AgentSocket* socket = find_bound_agent_socket_locked(request);
  if (!socket) return;
  socket->held = true;
  socket->heldGeneration = request.generation;
  socket->heldKeepAliveHintMs = request.keepAliveHintMs;
  socket->tlsVerified = request.tlsVerified;
  // With the flag cleared, a later release_request_socket_locked neither frees this socket nor
  // lowers activeSockets a second time.
  request.socketAssigned = false;
  request.client.reset();
}

bool HttpMgr::ReleaseHeldSocket(int32_t id, uint64_t generation, bool reusable) {
  DispatchWorkList work;
  {
    std::lock_guard lock(http_registry().mutex);
    AgentEntry* owner_agent = nullptr;
    // All agents are searched, since only the socket itself still records which request holds it.
    // Finding none, because it closed or was released before, gives false.
    for (auto& [agentId, agent] : http_registry().agent_table) {
      for (auto& [key, sockets] : agent.origins) {
        auto socket = std::find_if(sockets.begin(), sockets.end(), [&](const AgentSocket& s) {
          return s.held && s.boundRequestId == id && s.heldGeneration == generation;
        });
        if (socket == sockets.end()) continue;
        if (reusable) {
          free_agent_socket_locked(agent, key, sockets, socket, socket->heldKeepAliveHintMs, socket->tlsVerified);
        } else {
          close_agent_socket_locked(agent, key, sockets, socket, false);
        }
        owner_agent = &agent;
        // Freeing or closing has changed the vector, and pruning must wait until both loops are
        // left, as it erases from the map being walked.
        break;
      }
      if (owner_agent) break;
    }
    if (!owner_agent) return false;
    prune_empty_agent_origins_locked(*owner_agent);
    if (owner_agent->activeSockets > 0) owner_agent->activeSockets -= 1;
    pump_agent_queue_locked(*owner_agent, work);
  }
  wake_pending_owners();
  run_dispatch_work(work);
  return true;
}

int32_t HttpMgr::CreateAgent(const HttpAgentOptions& options, JSContext* owner) {
  std::lock_guard lock(http_registry().mutex);
  return create_agent_locked(options, owner);
}

bool HttpMgr::DestroyAgent(int32_t agentId, JSContext* owner) {
  HttpRegistry& reg = http_registry();
  HttpClientList clients;
  std::vector<HttpRequestPtr> requests;
  std::vector<std::pair<std::shared_ptr<hv::HttpClient>, hv::HttpClientExchangePtr>> exchanges;
  bool failed_any = false;
  {
    std::lock_guard lock(reg.mutex);
    if (agentId == -1) {
      // Unlike GetAgentSnapshot, this does not create a missing default agent.
      auto it = reg.default_agent_table.find(owner);
      if (it == reg.default_agent_table.end()) return false;
      agentId = it->second;
    }
    AgentEntry* agent = find_agent_locked(agentId);
    if (!agent || agent->owner != owner || agent->destroyed) return false;
    agent->destroyed = true;
    for (auto& [key, sockets] : agent->origins) {
      for (AgentSocket& socket : sockets) {
        // The clients are moved out so that the pool's references to them are dropped below,
        // outside the mutex.
        if (socket.client) clients.push_back(std::move(socket.client));
      }
    }
    agent->origins.clear();
    agent->pendingRequests.clear();
    agent->activeSockets = 0;
    // Every request of the agent fails with the same error, whether it was queued or already
    // running. Its entry is erased once the event has been queued.
    for (auto it = reg.request_table.begin(); it != reg.request_table.end();) {
      RequestEntry& request = it->second;
      if (request.agentId != agentId) {
        ++it;
        continue;
      }
      // A submitted request is its loop's: the abort below cancels it there.
      if (!request.submitted) requests.push_back(request.request);
      if (request.client && request.exchange) exchanges.emplace_back(request.client, request.exchange);
      HttpEvent event;
      event.type = HttpEventType::ClientError;
      event.requestId = request.id;
      event.generation = request.generation;
      event.errorMessage = "HTTP Agent was destroyed";
      event.errorCode = "ERR_HTTP_AGENT_DESTROYED";
      event.syscall = "request";
      append_owner_event_locked(request.owner, std::move(event));
      failed_any = true;
      it = reg.request_table.erase(it);
    }
  }
  // Exchanges are aborted before the client references are dropped, and each pair keeps its client
  // alive through the abort.
  for (auto& [client, exchange] : exchanges) http_client_exchange_abort(client->handle(), exchange);
  exchanges.clear();
  clients.clear();
  for (const HttpRequestPtr& request : requests) {
    if (request) request->set_flag(HttpRequest::kCancel, true);
  }
  if (failed_any) wake_context(owner);
  return true;
}

std::optional<HttpAgentSnapshot> HttpMgr::GetAgentSnapshot(int32_t agentId, JSContext* owner) {
  HttpRegistry& reg = http_registry();
  std::optional<HttpAgentSnapshot> result;
  bool wake = false;
  {
    std::lock_guard lock(reg.mutex);
    if (agentId == -1) agentId = default_agent_for_owner_locked(owner);
    AgentEntry* agent = find_agent_locked(agentId);
    if (!agent || agent->owner != owner) return std::nullopt;
    // Expiry comes first so the counts leave out sockets past their time. It can queue retirement
    // events, which is why a mere query may have to wake owners.
    expire_idle_agent_sockets_locked(*agent, steady_now_ms());
    HttpAgentSnapshot snap;
    snap.id = agent->id;
    snap.generation = agent->generation;
    snap.owner = agent->owner;
    snap.destroyed = agent->destroyed;
    snap.keepAlive = agent->keepAlive;
    snap.scheduling = agent->scheduling;
    snap.maxSockets = agent->maxSockets;
    snap.maxTotalSockets = agent->maxTotalSockets;
    snap.maxFreeSockets = agent->maxFreeSockets;
    snap.activeSockets = agent->activeSockets;
    snap.queuedRequests = agent->pendingRequests.size();
    snap.originCount = agent->origins.size();
    snap.timeout = agent->timeout;
    snap.keepAliveMsecs = agent->keepAliveMsecs;
    for (const auto& [key, sockets] : agent->origins) {
      HttpAgentOriginCounts counts;
      counts.origin = key;
      // Held sockets are counted as active: three sockets with one bound or held give two free.
      counts.activeSockets = bound_count(sockets);
      counts.totalSockets = sockets.size();
      counts.freeSockets = counts.totalSockets - counts.activeSockets;
      snap.freeSockets += counts.freeSockets;
      snap.totalSockets += counts.totalSockets;
      snap.origins.push_back(std::move(counts));
    }
    std::sort(snap.origins.begin(), snap.origins.end(),
              [](const auto& a, const auto& b) { return a.origin < b.origin; });
    result = std::move(snap);
    // The list is read under the mutex, while the wake itself waits until the mutex is released.
    wake = !reg.pending_wake_owners.empty();
  }
  if (wake) wake_pending_owners();
  return result;
}

}  // namespace NodeCompat
