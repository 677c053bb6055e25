/*
 * Keeps a mutex-guarded registry of sockets and servers and delivers their events to the JSContext
 * that owns them. Events are appended to a queue per owner, the owner is woken when that queue
 * stops being empty, and TakeEvents hands over the whole batch. Functions ending in _locked expect
 * the caller to hold the registry mutex. Clients, servers, channels and buffers are moved out
 * under the mutex but closed and released afterwards, on the event loop when one runs. Generations
 * let events of a replaced connection be told from current ones.
 */
#include "nodecompat/net/net_mgr.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "nodecompat/core/wake_registry.h"
#include "nodecompat/net/net_registry.h"
#include "nodecompat/net/socket_error_codes.h"

namespace NodeCompat {

namespace net_detail {

namespace {

// Tears everything down at exit, before the registry itself goes (made after it).
struct RegistryTeardown {
  // A null owner makes ReleaseOwner take everything, whoever owns it.
  ~RegistryTeardown() { NetMgr::ReleaseOwner(nullptr); }
};

}  // namespace

NetRegistry& registry() {
  static NetRegistry instance;
  static RegistryTeardown teardown;
  return instance;
}

// Ids start at 1, which leaves 0 free to mean "no socket" in events.
int32_t next_socket_id() {
  static std::atomic<int32_t> next{1};
  return next.fetch_add(1);
}

// The pointer is good only while the lock is held, since another thread may erase the entry
// afterwards.
NetSocketEntry* find_socket_locked(int32_t id) {
  auto& sockets = registry().sockets;
  auto it = sockets.find(id);
  return it == sockets.end() ? nullptr : it->second.get();
}

NetServerEntry* find_server_locked(int32_t id) {
  auto& servers = registry().servers;
  auto it = servers.find(id);
  return it == servers.end() ? nullptr : it->second.get();
}

// The generation must match exactly: 0 is no wildcard here, unlike in event_owner_locked.
NetSocketEntry* find_socket_gen_locked(int32_t id, uint64_t generation) {
  NetSocketEntry* e = find_socket_locked(id);
  return e && e->generation == generation ? e : nullptr;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Clearing timeoutFired re-arms the idle timeout, which otherwise fires once and then stays
// silent.
void touch_activity(NetSocketEntry& e) {
  e.lastActivityMs = now_ms();
  e.timeoutFired = 0;
}

// The id goes on the owner's removal list only when the mark is first set, so repeated calls add
// no duplicates. TakeEvents erases the entry once its state is Closed.
void mark_remove_on_take_locked(NetSocketEntry& e) {
  if (!e.removeOnTake) registry().owners[e.owner].removals.push_back(e.id);
  e.removeOnTake = 1;
}

// Accepts an error number of either sign and stores its magnitude: -111 and 111 both give 111. The
// smallest int32_t has no positive counterpart, so it becomes the largest one instead of
// overflowing. The code is looked up from the number as passed in, and the fallback text is used
// only when that yields no code.
NetError make_net_error(int32_t number, const std::string& syscall, const std::string& address, int32_t port,
                        const std::string& fallback) {
  NetError error;
  error.errorNumber = number == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max()
                      : number < 0                                  ? -number
                                                                    : number;
  error.code = socket_error_code(number);
  if (!error.code.empty()) {
    error.message = socket_error_message(syscall, error.code, address, port);
  } else {
    error.message = fallback.empty() ? "network error" : fallback;
  }
  error.syscall = syscall;
  error.address = address;
  error.port = port;
  return error;
}

// Returns true when the queue was empty before, which tells the caller to wake the owner once the
// lock is released. Later events need no wake, because the owner takes the whole queue at once.
bool append_event_locked(JSContext* owner, NetEvent event) {
  event.owner = owner;
  // A close carries the socket's last counts: the entry may be gone when it is delivered.
  if (event.kind == NetEventKind::Close) {
    if (const NetSocketEntry* e = find_socket_locked(event.socketId)) {
      event.bytesRead = e->bytesRead;
      event.bytesWritten = e->bytesWritten;
    }
  }
  std::vector<NetEvent>& queue = registry().queues[owner];
  queue.push_back(std::move(event));
  return queue.size() == 1;
}

// Builds the event in place in the queue. The reference lasts only until the queue next grows or
// is taken, so it must be filled under the same lock. `wake` is only ever raised, so one flag can
// gather the answer over several calls. Unlike append_event_locked, this does not fill in the byte
// counts of a Close.
NetEvent& emplace_event_locked(JSContext* owner, NetEventKind kind, int32_t socketId, uint64_t generation,
                               bool& wake) {
  std::vector<NetEvent>& queue = registry().queues[owner];
  NetEvent& ev = queue.emplace_back();
  wake = queue.size() == 1 || wake;
  ev.kind = kind;
  ev.socketId = socketId;
  ev.generation = generation;
  ev.owner = owner;
  return ev;
}

// Remembers the owner only when its queue was empty, so that wake() can be called later, once the
// lock has been dropped.
void HeldEvents::add(JSContext* owner, NetEvent event) {
  if (append_event_locked(owner, std::move(event))) owners_.push_back(owner);
}

// Keeps the order of the events and leaves the vector empty, ready for reuse.
void HeldEvents::add_all(JSContext* owner, std::vector<NetEvent>& events) {
  for (NetEvent& ev : events) add(owner, std::move(ev));
  events.clear();
}

void HeldEvents::wake() {
  for (JSContext* owner : owners_) wake_context(owner);
  owners_.clear();
}

NetEvent make_socket_event(NetEventKind kind, int32_t socketId, uint64_t generation) {
  NetEvent ev;
  ev.kind = kind;
  ev.socketId = socketId;
  ev.generation = generation;
  return ev;
}

NetEvent make_error_event(int32_t socketId, uint64_t generation, const NetError& error) {
  NetEvent ev = make_socket_event(NetEventKind::Error, socketId, generation);
  ev.error = error;
  ev.errorNumber = error.errorNumber;
  ev.message = error.message;
  return ev;
}

namespace {

// The context that owns the event's socket or server, which may be none (null); nothing
// when the event is stale (its socket or server is gone or has a newer generation).
std::optional<JSContext*> event_owner_locked(const NetEvent& event) {
  JSContext* owner = nullptr;
  bool found = false;
  if (event.socketId != 0) {
    NetSocketEntry* e = find_socket_locked(event.socketId);
    // A generation of 0 in the event matches whatever generation the socket has now.
    if (!e || (event.generation != 0 && event.generation != e->generation)) return std::nullopt;
    owner = e->owner;
    // A socket that belongs to a server but has no owner of its own reports to the server's owner.
    if (!owner && e->serverId != 0) {
      if (NetServerEntry* s = find_server_locked(e->serverId)) owner = s->owner;
    }
    found = true;
  }
  if (event.serverId != 0) {
    NetServerEntry* s = find_server_locked(event.serverId);
    if (!s) return std::nullopt;
    // `generation` belongs to the socket when the event names one, so it stands for the server's
    // only in an event without a socket, such as the one queue_server_close_event builds. A token
    // of 0 skips the check.
    uint64_t token = event.serverGeneration != 0 ? event.serverGeneration
                     : event.socketId == 0       ? event.generation
                                                 : 0;
    if (token != 0 && token != s->generation) return std::nullopt;
    // When the event names both, the socket's owner wins over the server's.
    if (!found) owner = s->owner;
    found = true;
  }
  if (!found) return std::nullopt;
  return owner;
}

// Appends events of one socket or server to their owner's queue under one lock, so the
// owner takes them in one batch and in this order; wakes the owner when its queue was
// empty before.
void queue_events(std::span<NetEvent> events) {
  NetRegistry& r = registry();
  JSContext* owner = nullptr;
  {
    std::lock_guard lock(r.mutex);
    // Only the first event is checked, so the span must not be empty and the rest must concern the
    // same socket or server. If the first is stale, all are dropped.
    std::optional<JSContext*> found = event_owner_locked(events.front());
    if (!found) return;
    owner = *found;
    bool was_empty = false;
    // The append stands left of the || so that it runs for each event, even after was_empty has
    // become true.
    for (NetEvent& event : events) was_empty = append_event_locked(owner, std::move(event)) || was_empty;
    if (!was_empty) return;
  }
  // The wake comes after the lock scope, so the woken owner does not run straight into a mutex
  // held here.
  wake_context(owner);
}

}  // namespace

void queue_net_event(NetEvent event) { queue_events({&event, 1}); }

void queue_net_event_pair(NetEvent first, NetEvent second) {
  NetEvent pair[] = {std::move(first), std::move(second)};
  queue_events(pair);
}

void queue_end_event(int32_t socketId, uint64_t generation) {
  queue_net_event(make_socket_event(NetEventKind::End, socketId, generation));
}

// Names no socket and puts the server's generation in `generation`, where event_owner_locked looks
// for it in that case.
void queue_server_close_event(int32_t serverId, uint64_t serverGeneration) {
  NetEvent ev;
  ev.kind = NetEventKind::ServerClose;
  ev.serverId = serverId;
  ev.generation = serverGeneration;
  queue_net_event(std::move(ev));
}

// Starts the loop thread on first use, or again after the previous one stopped. start(true) waits
// until the thread is up, so the loop returned can take tasks. No lock is taken here, although
// r.loop and r.loopThread are read and cleared under the registry mutex elsewhere.
hv::EventLoopPtr net_shared_loop() {
  NetRegistry& r = registry();
  if (!r.loopThread || !r.loopThread->isRunning()) {
    auto thread = std::make_shared<hv::EventLoopThread>();
    thread->start(true);
    r.loopThread = std::move(thread);
    r.loop = r.loopThread->loop();
  }
  return r.loop;
}

// Unlike net_shared_loop this never starts a thread: null means that no loop is running.
hv::EventLoopPtr current_loop_locked() {
  NetRegistry& r = registry();
  return r.loop && r.loop->isRunning() ? r.loop : nullptr;
}

// Waits until the tasks queued on the loop before this call have run, by queueing one more and
// waiting for it. On the loop thread it returns at once, since waiting there would block the very
// task it waits for. Call it without the registry mutex: a queued task that wants the mutex would
// otherwise never finish.
void quiesce_net_loop(const hv::EventLoopPtr& loop) {
  if (!loop || !loop->isRunning() || loop->isInLoopThread()) return;
  // The promise is shared because std::function needs a copyable callable and a promise can only
  // be moved.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  loop->queueInLoop([done] { done->set_value(); });
  // A loop stopped meanwhile drops the task, which breaks the promise: the wait ends too.
  ran.wait();
}

// Moves the client out of its slot and parks it under `owner`. It stays alive until that owner's
// next TakeEvents or ReleaseOwner closes it on the loop, so a callback of the client may retire it
// without destroying it.
void retire_client(JSContext* owner, ClientPtr& slot) {
  if (slot) registry().retiredClients.push_back({owner, std::move(slot)});
  slot.reset();
}

// The listener id is shared rather than copied, so whoever closes the listener can zero it for all
// holders.
void retire_server(JSContext* owner, ServerPtr& slot, const std::shared_ptr<uint32_t>& listenerId) {
  if (slot) registry().retiredServers.push_back({owner, std::move(slot), listenerId});
  slot.reset();
}

namespace {

// Runs `task` on the loop (at once on the loop thread); inline when no loop runs, when the
// objects it holds have nothing left to race with.
void on_loop_or_inline(const hv::EventLoopPtr& loop, std::function<void()> task) {
  if (loop && loop->isRunning()) {
    loop->runInLoop(std::move(task));
  } else {
    task();
  }
}

}  // namespace

void close_client_on_loop(const hv::EventLoopPtr& loop, ClientPtr client) {
  if (!client) return;
  // The closure owns the client and drops its reference inside the task, so that if it is the last
  // one the client is destroyed on the loop thread.
  on_loop_or_inline(loop, [client = std::move(client)]() mutable {
    // A channel that is already closed, or whose own loop has stopped, is left alone and only the
    // reference is dropped.
    if (client->channel && client->channel->status() != hv::Channel::CLOSED && client->loop()->isRunning()) {
      client->closesocket();
    }
    client.reset();
  });
}

// With `stop` false only the listener is closed, and the server object lives on in the caller's
// hands. With `stop` true this reference to the server goes too. ReleaseOwner uses both, one after
// the other.
void close_server_on_loop(const hv::EventLoopPtr& loop, ServerPtr server, std::shared_ptr<uint32_t> listenerId,
                          bool stop) {
  if (!server) return;
  on_loop_or_inline(loop, [server = std::move(server), listenerId = std::move(listenerId), stop]() mutable {
    hloop_t* hloop = server->loop() ? server->loop()->loop() : nullptr;
    // The listener is touched only on its own loop's thread. Zeroing the id afterwards marks it
    // closed, so the second of two calls skips this block.
    if (hloop && listenerId && *listenerId != 0 && server->loop()->isInLoopThread()) {
      // Looking it up by id rather than keeping a pointer copes with a listener that is already
      // gone.
      if (hio_t* listener = hio_find(hloop, *listenerId)) {
        // The context is cleared before the close so that nothing run by the close can reach the
        // server through it.
        hio_set_context(listener, nullptr);
        hio_close(listener);
      }
      *listenerId = 0;
    }
    // Stopping (on its own loop, in its destructor) closes whatever it still serves.
    if (stop) server.reset();
  });
}

// Lets go of the references without closing anything. The channel goes before the buffer, so the
// read memory outlasts this reference to its channel.
void release_on_loop(const hv::EventLoopPtr& loop, ChannelPtr channel, ReadBufferPtr buffer) {
  if (!channel && !buffer) return;
  on_loop_or_inline(loop, [channel = std::move(channel), buffer = std::move(buffer)]() mutable {
    channel.reset();
    buffer.reset();
  });
}

}  // namespace net_detail

using namespace net_detail;

namespace {

// Server ids count separately from socket ids, so the same number can name one of each. They also
// start at 1, as 0 means "no server".
std::atomic<int32_t> g_next_server_id{1};

uint64_t high_water_mark(uint64_t option) { return option == 0 ? kDefaultHighWaterMark : option; }

// The idle timeout runs only while attempting or connected, not while resolving, and not again
// until touch_activity clears timeoutFired.
bool times_out(const NetSocketEntry& e) {
  return e.timeoutMs > 0 && e.timeoutFired == 0 &&
         (e.state == NetSocketState::Attempting || e.state == NetSocketState::Connected);
}

}  // namespace

int32_t NetMgr::CreateSocket(JSContext* owner, const NetSocketOptions& options) {
  auto e = std::make_unique<NetSocketEntry>();
  e->id = next_socket_id();
  e->owner = owner;
  // The entry must outlive its connection while the caller still holds the id. ReleaseSocket
  // clears this.
  e->keepAfterClose = 1;
  e->allowHalfOpen = options.allowHalfOpen;
  e->noDelay = options.noDelay;
  e->keepAlive = options.keepAlive;
  e->paused = options.pauseOnConnect;
  e->keepAliveInitialDelay = std::max(options.keepAliveInitialDelay, 0);
  e->highWaterMark = high_water_mark(options.highWaterMark);
  e->lastActivityMs = now_ms();
  // The id is copied first because the entry is moved into the map below.
  const int32_t id = e->id;
  NetRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.sockets.emplace(id, std::move(e));
  return id;
}

int32_t NetMgr::CreateServer(JSContext* owner, const NetSocketOptions& options) {
  auto s = std::make_unique<NetServerEntry>();
  s->id = g_next_server_id.fetch_add(1);
  s->owner = owner;
  s->allowHalfOpen = options.allowHalfOpen;
  s->pauseOnConnect = options.pauseOnConnect;
  s->noDelay = options.noDelay;
  s->keepAlive = options.keepAlive;
  s->keepAliveInitialDelay = std::max(options.keepAliveInitialDelay, 0);
  s->highWaterMark = high_water_mark(options.highWaterMark);
  const int32_t id = s->id;
  NetRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.servers.emplace(id, std::move(s));
  return id;
}

// Copies all fields under one lock, so they agree with each other. An unknown id returns the
// defaults, without `found` being set.
NetSocketSnapshot NetMgr::Snapshot(int32_t socketId) {
  NetSocketSnapshot snap;
  NetRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  const NetSocketEntry* e = find_socket_locked(socketId);
  if (!e) return snap;
  const bool connected = e->state == NetSocketState::Connected;
  snap.serverId = e->serverId;
  snap.connecting = e->state == NetSocketState::Resolving || e->state == NetSocketState::Attempting;
  snap.connected = connected;
  // Pending is wider than connecting: an Idle socket is pending but not connecting, while
  // Resolving and Attempting are both.
  snap.pending = e->state == NetSocketState::Idle || snap.connecting;
  snap.destroyed = e->destroyed;
  // Each direction ends by itself: after readEnded a connected socket can still be writable.
  snap.readable = connected && !e->readEnded && !e->destroyed;
  snap.writable = connected && !e->writeEnded && !e->destroyed;
  snap.paused = e->paused;
  snap.allowHalfOpen = e->allowHalfOpen;
  snap.noDelay = e->noDelay;
  snap.keepAlive = e->keepAlive;
  snap.keepAliveInitialDelay = e->keepAliveInitialDelay;
  snap.timeoutMs = e->timeoutMs;
  snap.bytesRead = e->bytesRead;
  snap.bytesWritten = e->bytesWritten;
  snap.bufferSize = e->bufferSize;
  snap.highWaterMark = e->highWaterMark;
  snap.generation = e->generation;
  snap.local = e->local;
  snap.remote = e->remote;
  snap.attemptedAddresses = e->attemptedAddresses;
  snap.found = 1;
  return snap;
}

// `found` tells a closed server that is still registered from an id that is unknown.
NetServerSnapshot NetMgr::ServerSnapshot(int32_t serverId) {
  NetServerSnapshot snap;
  NetRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  const NetServerEntry* s = find_server_locked(serverId);
  if (!s) return snap;
  snap.listening = s->state == NetServerState::Listening;
  snap.closing = s->state == NetServerState::Closing;
  snap.noConnections = s->connections == 0;
  snap.closed = s->state == NetServerState::Closed;
  snap.connections = s->connections;
  snap.maxConnections = s->maxConnections;
  snap.generation = s->generation;
  snap.bound = s->bound;
  snap.found = 1;
  return snap;
}

// The address is given only in the Listening state, so a closing server has none even if `bound`
// is still filled.
std::optional<NetAddress> NetMgr::ServerAddress(int32_t serverId) {
  NetRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  const NetServerEntry* s = find_server_locked(serverId);
  if (!s || s->state != NetServerState::Listening) return std::nullopt;
  return s->bound;
}

// Runs one turn for an owner: takes its queue, gives back the read charge of the data taken,
// erases closed sockets marked for removal, adds Timeout events that are due, and collects retired
// objects. What must happen on the loop is only gathered under the lock and posted after it.
std::vector<NetEvent> NetMgr::TakeEvents(JSContext* owner) {
  const int64_t now = now_ms();
  // The queue left in place holds room for as many events as the last turn took on this
  // thread, reserved here rather than under the lock; bounded, and nothing after a turn
  // that took none, so a quiet owner neither keeps nor allocates anything.
  constexpr size_t kMaxReserved = 4096;
  thread_local size_t lastTaken = 0;
  std::vector<NetEvent> fresh;
  fresh.reserve(std::min(lastTaken, kMaxReserved));
  std::vector<NetEvent> events;
  std::vector<RetiredClient> clients;
  std::vector<RetiredServer> servers;
  std::vector<std::pair<ChannelPtr, ReadBufferPtr>> released;
  hv::EventLoopPtr loop;
  // Sockets whose queue charge the take brought back under their limit.
  std::vector<std::pair<int32_t, uint64_t>> readable;
  hv::EventLoopPtr readLoop;
  NetRegistry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (auto it = r.queues.find(owner); it != r.queues.end() && !it->second.empty()) {
      // Swapping moves the whole batch without copying and leaves an empty queue behind, so the
      // next append reports that a wake is needed.
      events.swap(it->second);
      it->second.swap(fresh);
    }
    for (const NetEvent& ev : events) {
      if (ev.kind != NetEventKind::Data) continue;
      // Data of an older generation must not be credited to the connection that now uses the id.
      NetSocketEntry* e = find_socket_gen_locked(ev.socketId, ev.generation);
      // take() comes before the paused check, so a paused socket still gets its charge back; it is
      // merely not listed for reading.
      if (e && e->queued.take(ev.data.size()) && !e->paused) readable.emplace_back(ev.socketId, ev.generation);
    }
    if (!readable.empty()) readLoop = current_loop_locked();
    std::vector<int32_t> removals;
    if (auto index = r.owners.find(owner); index != r.owners.end()) {
      // Sockets to erase once closed: the others wait for a later turn.
      std::erase_if(index->second.removals, [&](int32_t id) {
        NetSocketEntry* e = find_socket_locked(id);
        if (!e || !e->removeOnTake) return true;
        // The id stays on the list until the socket is closed, so its remaining events can still
        // find the entry.
        if (e->state != NetSocketState::Closed) return false;
        removals.push_back(id);
        return true;
      });
      for (auto it = index->second.timed.begin(); it != index->second.timed.end();) {
        NetSocketEntry* e = find_socket_locked(*it);
        // Turning a timeout off does not need to touch this list: ids with no timeout or no socket
        // are dropped here.
        if (!e || e->timeoutMs <= 0) {
          it = index->second.timed.erase(it);
          continue;
        }
        // With activity at 1000 and a timeout of 250, this fires from 1250 on. `now` was read
        // before the lock, so activity may be newer; the difference is then negative and nothing
        // fires.
        if (times_out(*e) && now - e->lastActivityMs >= e->timeoutMs) {
          e->timeoutFired = 1;
          NetEvent ev;
          ev.kind = NetEventKind::Timeout;
          ev.socketId = *it;
          ev.generation = e->generation;
          ev.owner = owner;
          // The event goes straight into the batch being returned, after the queued ones, so it
          // needs no wake. The id stays in `timed` and can fire again after new activity.
          events.push_back(std::move(ev));
        }
        ++it;
      }
    }
    // The find below is not checked: it relies on each id being listed once, which
    // mark_remove_on_take_locked sees to. An id still in `timed` is dropped by a later turn.
    for (int32_t id : removals) {
      auto it = r.sockets.find(id);
      NetSocketEntry& e = *it->second;
      // The channel index must lose its entry while the channel is still here to give its id; the
      // next line moves it out.
      if (e.channel) r.channels.erase(e.channel->id());
      if (e.channel || e.readBuffer) released.emplace_back(std::move(e.channel), std::move(e.readBuffer));
      r.sockets.erase(it);
    }
    std::erase_if(r.retiredClients, [&](RetiredClient& c) {
      if (c.owner != owner) return false;
      clients.push_back(std::move(c));
      return true;
    });
    std::erase_if(r.retiredServers, [&](RetiredServer& s) {
      if (s.owner != owner) return false;
      servers.push_back(std::move(s));
      return true;
    });
    if (!clients.empty() || !servers.empty() || !released.empty()) loop = r.loop;
  }
  // Posted in order: each object is closed and let go on the loop after every task queued
  // for it before, so none is destroyed under a callback of its own.
  for (auto& c : clients) close_client_on_loop(loop, std::move(c.client));
  for (auto& s : servers) close_server_on_loop(loop, std::move(s.server), std::move(s.listenerId), true);
  for (auto& [channel, buffer] : released) release_on_loop(loop, std::move(channel), std::move(buffer));
  // Reading is looked at again only after the lock is gone. Ids and generations are passed instead
  // of pointers, because an entry may have been erased or reused by then.
  if (readLoop) {
    for (const auto& [id, generation] : readable) apply_socket_reading(readLoop, id, generation);
  }
  // Timeout events count as well, so this is a hint for the next reservation and not the exact
  // queue length.
  lastTaken = events.size();
  return events;
}

// Looks at queued events only. Timeouts that are due and sockets waiting for removal do not count;
// NextTimeout covers the former.
bool NetMgr::HasPendingWork(JSContext* owner) {
  NetRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.queues.find(owner);
  return it != r.queues.end() && !it->second.empty();
}

// Gives the milliseconds until the nearest idle timeout, or the largest int64_t when none is
// running. With activity at 1000 and a timeout of 250, the answer is 150 at 1100 and 0 at 1400, as
// overdue ones are clamped.
int64_t NetMgr::NextTimeout(JSContext* owner) {
  const int64_t now = now_ms();
  int64_t best = std::numeric_limits<int64_t>::max();
  NetRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  auto index = r.owners.find(owner);
  if (index == r.owners.end()) return best;
  for (int32_t id : index->second.timed) {
    const NetSocketEntry* e = find_socket_locked(id);
    if (!e || !times_out(*e)) continue;
    best = std::min(best, std::max<int64_t>(e->lastActivityMs + e->timeoutMs - now, 0));
  }
  return best;
}

// Gives up the caller's hold on a socket. An Idle or Closed one is erased at once; any other is
// marked for removal and then destroyed, and a later TakeEvents erases its entry once it is
// closed.
void NetMgr::ReleaseSocket(int32_t socketId) {
  ChannelPtr channel;
  ReadBufferPtr buffer;
  hv::EventLoopPtr loop;
  NetRegistry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    auto it = r.sockets.find(socketId);
    if (it == r.sockets.end()) return;
    NetSocketEntry& e = *it->second;
    e.keepAfterClose = 0;
    if (e.state != NetSocketState::Idle && e.state != NetSocketState::Closed) {
      mark_remove_on_take_locked(e);
    } else {
      if (e.channel) r.channels.erase(e.channel->id());
      // The handles are moved out before the erase, so that dropping the entry does not destroy
      // them here under the lock.
      channel = std::move(e.channel);
      buffer = std::move(e.readBuffer);
      loop = r.loop;
      r.sockets.erase(it);
    }
  }
  if (channel || buffer) {
    release_on_loop(loop, std::move(channel), std::move(buffer));
    return;
  }
  // Destroy is called after the lock scope has ended. An entry erased above without channel or
  // buffer also gets here, with an id that is no longer registered.
  Destroy(socketId);
}

// Removes all that belongs to one owner, or to everyone when `owner` is null. It empties the
// registry under the lock, closes listeners and connections on the loop, waits, and only then lets
// go of the objects. Undelivered events are discarded with the queue.
void NetMgr::ReleaseOwner(JSContext* owner) {
  const bool everyone = owner == nullptr;
  struct KeptSocket {
    ClientPtr client;
    ChannelPtr channel;
    ReadBufferPtr buffer;
    std::vector<ClientPtr> attemptClients;
  };
  std::vector<KeptSocket> sockets;
  std::vector<ClientPtr> clients;
  std::vector<std::pair<ServerPtr, std::shared_ptr<uint32_t>>> servers;
  // Held outside the lock scope so that the thread is stopped, and perhaps joined, with the mutex
  // free.
  std::shared_ptr<hv::EventLoopThread> stoppedThread;
  hv::EventLoopPtr loop;
  NetRegistry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    // The server ids are gathered first, because a socket also counts as the owner's when its
    // server does.
    std::unordered_map<int32_t, bool> ownedServers;
    for (auto& [id, s] : r.servers) {
      if (everyone || s->owner == owner) ownedServers.emplace(id, true);
    }
    for (auto it = r.sockets.begin(); it != r.sockets.end();) {
      NetSocketEntry& e = *it->second;
      const bool mine = everyone || e.owner == owner || (e.serverId != 0 && ownedServers.contains(e.serverId));
      if (!mine) {
        ++it;
        continue;
      }
      KeptSocket kept{std::move(e.client), std::move(e.channel), std::move(e.readBuffer), {}};
      for (auto& a : e.attempts) {
        // The client in use may also be listed as an attempt; skipping it here keeps it from being
        // closed twice.
        if (a.client && a.client != kept.client) kept.attemptClients.push_back(std::move(a.client));
      }
      // For a single owner just this channel leaves the index; for everyone the index is cleared
      // in one go below.
      if (kept.channel && !everyone) r.channels.erase(kept.channel->id());
      sockets.push_back(std::move(kept));
      it = r.sockets.erase(it);
    }
    if (everyone) r.channels.clear();
    std::erase_if(r.retiredClients, [&](RetiredClient& c) {
      if (!everyone && c.owner != owner) return false;
      clients.push_back(std::move(c.client));
      return true;
    });
    for (auto it = r.servers.begin(); it != r.servers.end();) {
      if (!ownedServers.contains(it->first)) {
        ++it;
        continue;
      }
      if (it->second->server) servers.emplace_back(std::move(it->second->server), it->second->listenerId);
      it = r.servers.erase(it);
    }
    std::erase_if(r.retiredServers, [&](RetiredServer& s) {
      if (!everyone && s.owner != owner) return false;
      servers.emplace_back(std::move(s.server), std::move(s.listenerId));
      return true;
    });
    if (everyone) {
      r.queues.clear();
      r.owners.clear();
    } else {
      r.queues.erase(owner);
      r.owners.erase(owner);
    }
    loop = r.loop;
    // The loop is shared, so it is stopped only when no other owner has a socket, a server or a
    // retired object left.
    if (everyone || (r.sockets.empty() && r.servers.empty() && r.retiredClients.empty() && r.retiredServers.empty())) {
      stoppedThread = std::move(r.loopThread);
      r.loop.reset();
    }
  }
  // Listeners close first, so no new connection arrives while the rest is taken down. The servers
  // are passed as copies, which keeps them alive for the second pass.
  for (auto& [server, listenerId] : servers) close_server_on_loop(loop, server, listenerId, false);
  for (auto& kept : sockets) {
    close_socket_channel(kept.client, kept.channel, false);
    for (auto& c : kept.attemptClients) close_client_on_loop(loop, std::move(c));
    close_client_on_loop(loop, std::move(kept.client));
  }
  for (auto& c : clients) close_client_on_loop(loop, std::move(c));
  // After this wait the closing tasks and those queued before them have run, so the last
  // references can be dropped without a callback still using them.
  quiesce_net_loop(loop);
  for (auto& [server, listenerId] : servers) close_server_on_loop(loop, std::move(server), std::move(listenerId), true);
  for (auto& kept : sockets) release_on_loop(loop, std::move(kept.channel), std::move(kept.buffer));
  // The releases must also have run before the thread is stopped, or they would be left on a loop
  // that no longer takes tasks.
  quiesce_net_loop(loop);
  if (stoppedThread) {
    // On the loop thread itself the thread cannot be joined: it is detached when the object
    // goes, and its loop ends after the current iteration.
    stoppedThread->stop(!(loop && loop->isInLoopThread()));
  }
}

}  // namespace NodeCompat
