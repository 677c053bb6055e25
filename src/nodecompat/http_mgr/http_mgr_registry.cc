// HttpMgr's registry and owner queues: counters, the event push, the per-turn take with its
// time-outs, the sleep hint and the owner teardown.

#include "nodecompat/http_mgr/http_mgr_registry.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include "common/plim_thread.h"
#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/http_mgr/http_mgr_client.h"
#include "nodecompat/core/wake_registry.h"
#include "evlib/event_loop.h"
#include "evlib/hloop.h"

namespace NodeCompat {

namespace {

std::atomic<uint64_t> g_next_generation{1};
std::atomic<int32_t> g_next_write_id{1};
std::atomic<uint64_t> g_next_exchange_token{1};
std::atomic<int32_t> g_next_request_id{1};
std::atomic<int32_t> g_next_agent_id{1};

// One step of a counter that runs 1..INT32_MAX and wraps to 1.
int32_t draw_once(std::atomic<int32_t>& counter) {
  int32_t current = counter.load();
  for (;;) {
    const int32_t value = current >= 1 ? current : 1;
    const int32_t next = value == std::numeric_limits<int32_t>::max() ? 1 : value + 1;
    if (counter.compare_exchange_weak(current, next)) return value;
  }
}

}  // namespace

HttpRegistry& http_registry() {
  static HttpRegistry* registry = new HttpRegistry;  // outlives every loop thread at exit
  return *registry;
}

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t steady_now_ms() { return steady_now_ns() / 1000000; }

uint64_t next_generation() { return g_next_generation.fetch_add(1); }
int32_t next_write_id() { return draw_once(g_next_write_id); }
uint64_t next_exchange_token() { return g_next_exchange_token.fetch_add(1); }

int32_t draw_wrapping_id(std::atomic<int32_t>& counter, const std::function<bool(int32_t)>& live) {
  // A full lap finds a free id unless INT32_MAX objects are alive at once.
  for (;;) {
    const int32_t id = draw_once(counter);
    if (!live || !live(id)) return id;
  }
}

int32_t next_request_id_locked() {
  auto& table = http_registry().request_table;
  return draw_wrapping_id(g_next_request_id, [&](int32_t id) { return table.count(id) != 0; });
}

int32_t next_agent_id_locked() {
  auto& table = http_registry().agent_table;
  return draw_wrapping_id(g_next_agent_id, [&](int32_t id) { return table.count(id) != 0; });
}

void set_http_id_counters_for_testing(int32_t next) {
  g_next_write_id = next;
  g_next_request_id = next;
  g_next_agent_id = next;
}

RequestEntry* find_http_request_locked(int32_t id) {
  if (id == 0) return nullptr;
  auto& table = http_registry().request_table;
  auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

namespace {

// The least and the most room an owner's queue starts with.
constexpr size_t kOwnerQueueRoom = 8;
constexpr size_t kOwnerQueueRoomMax = 256;

}  // namespace

bool append_owner_event_locked(JSContext* owner, HttpEvent&& event) {
  event.owner = owner;
  HttpRegistry& reg = http_registry();
  auto& queue = reg.owner_event_queues[owner];
  // Room for a busy turn's events at once: growing a queue moves every event in it.
  if (queue.empty()) {
    const auto take = reg.owner_takes.find(owner);
    queue.reserve(take != reg.owner_takes.end() ? std::max(take->second.room, kOwnerQueueRoom) : kOwnerQueueRoom);
  }
  queue.push_back(std::move(event));
  return queue.size() == 1;
}

void add_pending_wake_locked(JSContext* owner) {
  auto& list = http_registry().pending_wake_owners;
  if (std::find(list.begin(), list.end(), owner) == list.end()) list.push_back(owner);
}

void DeferredClientReleases::add(JSContext* owner, std::shared_ptr<hv::HttpClient> client) {
  {
    std::lock_guard lock(mutex_);
    if (!released_locked(owner)) {
      clients_.emplace_back(owner, std::move(client));
      return;
    }
  }
  // A thread that is neither a loop's nor the registry mutex's holder: the client's own
  // deleter ends it there.
  plim::start_thread([client = std::move(client)]() mutable { client.reset(); }).detach();
}

bool DeferredClientReleases::released_locked(JSContext* owner) const {
  if (released_.count(owner)) return true;
  return all_released_ && !in_use_since_all_released_.count(owner);
}

std::vector<std::shared_ptr<hv::HttpClient>> DeferredClientReleases::release(JSContext* owner) {
  std::vector<std::shared_ptr<hv::HttpClient>> kept;
  {
    std::lock_guard lock(mutex_);
    if (owner) {
      released_.insert(owner);
      in_use_since_all_released_.erase(owner);
    } else {
      released_.clear();
      all_released_ = true;
      in_use_since_all_released_.clear();
    }
    std::erase_if(spares_, [&](auto& entry) {
      if (owner && entry.first != owner) return false;
      kept.emplace_back(std::move(entry.second));
      return true;
    });
  }
  std::vector<std::shared_ptr<hv::HttpClient>> taken = take(owner);
  taken.insert(taken.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return taken;
}

bool DeferredClientReleases::keep_spare(JSContext* owner, hv::HttpClient* client) {
  {
    std::lock_guard lock(mutex_);
    if (released_locked(owner) ||
        std::count_if(spares_.begin(), spares_.end(), [&](const auto& entry) { return entry.first == owner; }) >=
            static_cast<std::ptrdiff_t>(kSpareClients)) {
      return false;
    }
  }
  // Posted to its loop, ahead of whatever the next request posts there.
  http_client_reset_connections(client->handle());
  std::lock_guard lock(mutex_);
  spares_.emplace_back(owner, std::unique_ptr<hv::HttpClient>(client));
  return true;
}

std::unique_ptr<hv::HttpClient> DeferredClientReleases::take_spare(JSContext* owner) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(spares_.begin(), spares_.end(), [&](const auto& entry) { return entry.first == owner; });
  if (found == spares_.end()) return nullptr;
  std::unique_ptr<hv::HttpClient> client = std::move(found->second);
  spares_.erase(found);
  return client;
}

void DeferredClientReleases::owner_in_use(JSContext* owner) {
  std::lock_guard lock(mutex_);
  released_.erase(owner);
  if (all_released_) in_use_since_all_released_.insert(owner);
}

std::vector<std::shared_ptr<hv::HttpClient>> DeferredClientReleases::take(JSContext* owner) {
  std::vector<std::shared_ptr<hv::HttpClient>> taken;
  std::lock_guard lock(mutex_);
  std::erase_if(clients_, [&](auto& entry) {
    if (owner && entry.first != owner) return false;
    taken.push_back(std::move(entry.second));
    return true;
  });
  return taken;
}

namespace {

// Ends a client where that is safe, and elsewhere hands it, under a fresh reference with this
// same deleter, to its owner's deferred releases.
struct OwnedClientEnd {
  JSContext* owner = nullptr;
  bool spare = false;
  void operator()(hv::HttpClient* client) const {
    HttpRegistry& reg = http_registry();
    if (spare && reg.deferred_client_releases.keep_spare(owner, client)) return;
    if (hv::tlsEventLoop() == nullptr && !reg.mutex.held_by_this_thread()) {
      delete client;
      return;
    }
    reg.deferred_client_releases.add(owner, std::shared_ptr<hv::HttpClient>(client, *this));
  }
};

}  // namespace

std::shared_ptr<hv::HttpClient> make_owned_http_client(const std::string& host, int port, bool https,
                                                       JSContext* owner, bool spare_on_release) {
  DeferredClientReleases& releases = http_registry().deferred_client_releases;
  releases.owner_in_use(owner);
  // A kept client's origin defaults only complete relative URLs, which no request here has.
  if (spare_on_release) {
    if (std::unique_ptr<hv::HttpClient> kept = releases.take_spare(owner)) {
      return std::shared_ptr<hv::HttpClient>(kept.release(), OwnedClientEnd{owner, true});
    }
  }
  return std::shared_ptr<hv::HttpClient>(new hv::HttpClient(host.c_str(), port, https ? 1 : 0),
                                         OwnedClientEnd{owner, spare_on_release});
}

namespace {

// Owners given events on an event loop's thread (a server's or a client's) are woken as the
// loop's iteration ends, just before it waits for I/O, rather than at each event: the owner
// then takes in one turn what the whole iteration made (a request's socket and written
// events, a response's head, body and end), and the loop's own work of that iteration (the
// request's bytes going out after its socket event) does not wait for an owner that wakes on
// the same CPUs. A thread's loop is armed by its first wake and disarmed as it stops; the
// loop runs the hook once more as its run ends, so no wake stays behind.
struct LoopWakes {
  hloop_t* loop = nullptr;  // the loop whose iteration end wakes the owners
  std::vector<JSContext*> owners;
  std::vector<JSContext*> waking;
};
thread_local LoopWakes loop_wakes;

void flush_loop_wakes() {
  loop_wakes.waking.swap(loop_wakes.owners);
  for (JSContext* owner : loop_wakes.waking) wake_context(owner);
  loop_wakes.waking.clear();
}

// The running loop of the calling thread, armed; null off a loop thread.
hloop_t* armed_loop() {
  hv::EventLoop* current = hv::tlsEventLoop();
  hloop_t* loop = current ? current->loop() : nullptr;
  if (!loop || !hloop_is_running(loop)) return nullptr;
  if (loop_wakes.loop != loop) {
    flush_loop_wakes();
    loop_wakes.loop = loop;
    hloop_set_before_wait(loop, flush_loop_wakes);
  }
  return loop;
}

}  // namespace

void wake_owner_after_loop_turn(JSContext* owner) {
  if (!owner) return;
  if (!armed_loop()) {
    wake_context(owner);
    return;
  }
  auto& list = loop_wakes.owners;
  if (std::find(list.begin(), list.end(), owner) == list.end()) list.push_back(owner);
}

void disarm_loop_wakes() {
  flush_loop_wakes();
  loop_wakes.loop = nullptr;
}

void wake_pending_owners() {
  std::vector<JSContext*> owners;
  {
    std::lock_guard lock(http_registry().mutex);
    owners.swap(http_registry().pending_wake_owners);
  }
  for (JSContext* owner : owners) wake_owner_after_loop_turn(owner);
}

void push_http_event(HttpEvent event) {
  HttpRegistry& reg = http_registry();
  JSContext* owner = event.owner;
  {
    std::lock_guard lock(reg.mutex);
    if (event.requestId != 0) {
      const RequestEntry* request = find_http_request_locked(event.requestId);
      if (!request || (event.generation != 0 && request->generation != event.generation) ||
          (owner && request->owner != owner)) {
        return;
      }
      owner = request->owner;
    }
    if (event.serverId != 0 || event.responseId != 0) {
      if (!http_server_hooks::match_event_locked(event, owner)) return;
    }
    if (!owner || !append_owner_event_locked(owner, std::move(event))) return;
  }
  wake_owner_after_loop_turn(owner);
}

std::vector<HttpEvent> HttpMgr::TakeEvents(JSContext* owner) {
  HttpRegistry& reg = http_registry();
  std::vector<HttpEvent> result;
  HttpTakeAfterUnlock after;
  std::vector<std::pair<int32_t, uint64_t>> readable;
  {
    std::lock_guard lock(reg.mutex);
    bool left = false;  // events stay queued for the next turn
    if (auto it = reg.owner_event_queues.find(owner); it != reg.owner_event_queues.end()) {
      std::vector<HttpEvent>& queue = it->second;
      if (queue.size() <= kMaxEventsPerTake) {
        result.swap(queue);
        reg.owner_event_queues.erase(it);
      } else {
        const auto end = queue.begin() + static_cast<std::ptrdiff_t>(kMaxEventsPerTake);
        result.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(end));
        queue.erase(queue.begin(), end);
        left = true;
      }
      reg.owner_takes[owner].room = std::clamp(result.size(), kOwnerQueueRoom, kOwnerQueueRoomMax);
    }
    reg.owner_takes[owner].takenAtNs = steady_now_ns();
    readable = credit_taken_response_bodies_locked(result);
    const int64_t now = steady_now_ms();
    for (auto& [id, request] : reg.request_table) {
      if (request.owner != owner || !request.submitted || request.destroyed || request.timeout <= 0 ||
          request.timeoutReported || now - request.lastActivity < request.timeout) {
        continue;
      }
      request.timeoutReported = true;
      HttpEvent event;
      event.type = HttpEventType::ClientTimeout;
      event.requestId = request.id;
      event.generation = request.generation;
      event.owner = owner;
      event.errorMessage = "request timeout";
      result.push_back(std::move(event));
    }
    http_server_hooks::sweep_locked(owner, now, result, after);
    for (auto& [id, agent] : reg.agent_table) {
      if (agent.owner == owner && !agent.destroyed) expire_idle_agent_sockets_locked(agent, now);
    }
    // Those the sweep queued come after the ones still waiting, in order.
    if (auto it = reg.owner_event_queues.find(owner); !left && it != reg.owner_event_queues.end()) {
      std::move(it->second.begin(), it->second.end(), std::back_inserter(result));
      reg.owner_event_queues.erase(it);
    }
    std::erase(reg.pending_wake_owners, owner);
  }
  for (auto& step : after) step(result);
  for (const auto& [id, generation] : readable) apply_request_reading(id, generation);
  reg.deferred_client_releases.take(owner).clear();  // may close connections: outside the mutex
  return result;
}

bool HttpMgr::HasPendingEvents(JSContext* owner) {
  HttpRegistry& reg = http_registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.owner_event_queues.find(owner);
  return it != reg.owner_event_queues.end() && !it->second.empty();
}

int64_t HttpMgr::NextTimeoutMs(JSContext* owner) {
  HttpRegistry& reg = http_registry();
  std::lock_guard lock(reg.mutex);
  const int64_t now = steady_now_ms();
  int64_t result = std::numeric_limits<int64_t>::max();
  auto consider = [&](int64_t deadline) { result = std::min(result, std::max<int64_t>(0, deadline - now)); };
  for (const auto& [id, request] : reg.request_table) {
    if (request.owner == owner && request.submitted && !request.destroyed && request.timeout > 0 &&
        !request.timeoutReported) {
      consider(request.lastActivity + request.timeout);
    }
  }
  http_server_hooks::next_timeout_locked(owner, now, result);
  for (const auto& [id, agent] : reg.agent_table) {
    if (agent.owner != owner || agent.destroyed) continue;
    for (const auto& [key, sockets] : agent.origins) {
      for (const AgentSocket& socket : sockets) {
        if (socket.boundRequestId == 0 && socket.idleSince > 0 && socket.idleTimeout > 0) {
          consider(socket.idleSince + socket.idleTimeout);
        }
      }
    }
  }
  return result;
}

void HttpMgr::ReleaseOwner(JSContext* owner) {
  HttpRegistry& reg = http_registry();
  auto owned = [owner](JSContext* candidate) { return !owner || candidate == owner; };
  std::vector<HttpRequestPtr> requests;
  std::vector<std::pair<std::shared_ptr<hv::HttpClient>, hv::HttpClientExchangePtr>> exchanges;
  HttpClientList clients;
  HttpAfterUnlock server_after;
  std::vector<HttpSslContextPtr> contexts;
  {
    std::lock_guard lock(reg.mutex);
    for (auto it = reg.request_table.begin(); it != reg.request_table.end();) {
      RequestEntry& request = it->second;
      if (!owned(request.owner)) {
        ++it;
        continue;
      }
      // A submitted request is its loop's: the abort below cancels it there.
      if (!request.submitted) requests.push_back(request.request);
      if (request.client && request.exchange) exchanges.emplace_back(request.client, request.exchange);
      if (request.privateClient && request.client) clients.push_back(request.client);
      it = reg.request_table.erase(it);
    }
    http_server_hooks::release_owner_locked(owner, server_after);
    if (owner) {
      reg.owner_event_queues.erase(owner);
      reg.owner_takes.erase(owner);
    } else {
      reg.owner_event_queues.clear();
      reg.owner_takes.clear();
    }
    for (auto it = reg.agent_table.begin(); it != reg.agent_table.end();) {
      if (!owned(it->second.owner)) {
        ++it;
        continue;
      }
      for (auto& [key, sockets] : it->second.origins) {
        for (AgentSocket& socket : sockets) {
          if (socket.client) clients.push_back(std::move(socket.client));
        }
      }
      it = reg.agent_table.erase(it);
    }
    std::erase_if(reg.default_agent_table, [&](const auto& entry) { return owned(entry.first); });
    std::erase_if(reg.pending_wake_owners, owned);
    std::erase_if(reg.client_tls_context_cache, [&](auto& entry) {
      if (!owned(entry.first)) return false;
      for (auto& [key, context] : entry.second) contexts.push_back(std::move(context));
      return true;
    });
  }
  for (auto& [client, exchange] : exchanges) http_client_exchange_abort(client->handle(), exchange);
  exchanges.clear();
  clients.clear();
  reg.deferred_client_releases.release(owner).clear();
  for (const HttpRequestPtr& request : requests) {
    if (request) request->set_flag(HttpRequest::kCancel, true);
  }
  for (auto& step : server_after) step();
  contexts.clear();
}

}  // namespace NodeCompat
