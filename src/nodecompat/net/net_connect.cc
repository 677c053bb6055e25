// Connecting a socket: the host is resolved on the calling thread, the candidates are
// filtered and then tried one after another on the net loop, each attempt with a client of
// its own; an attempt that has not connected within the attempt timeout lets the next one
// start while it keeps running, and the first to connect wins.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>
#include <set>

#include "nodecompat/net/net_lookup.h"
#include "nodecompat/net/net_mgr.h"
#include "nodecompat/net/net_registry.h"

namespace NodeCompat {

using namespace net_detail;

namespace {

// Everything one attempt needs, copied out of the socket's entry by start_next_attempt under the
// registry lock and read later on the net loop without it. The entry can be gone or on a newer
// generation by then, so the task holds the id and generation to look it up again instead of a
// pointer.
struct AttemptTask {
  int32_t socketId = 0;
  uint64_t generation = 0;
  // Position in both addresses and attempts of the entry; Connect gives the two the same length,
  // so one index serves for both.
  size_t index = 0;
  ClientPtr client;
  hv::EventLoopPtr loop;
  NetResolvedAddress candidate;
  NetConnectOptions options;
};

void start_next_attempt(int32_t socketId, uint64_t generation);
void finish_failed_connect(int32_t socketId, uint64_t generation);

bool is_ip_literal(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Turns a negative status into a positive number, -2 into 2. The smallest int has no positive
// counterpart and negating it would overflow, so it becomes the largest int instead.
int32_t magnitude(int number) {
  if (number == std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::max();
  return number < 0 ? -number : number;
}

// Builds messages such as "getaddrinfo ENOTFOUND example.test". The host goes into the address
// field, where net_error_info later finds it when it is given no host name of its own.
NetError lookup_error(int32_t number, bool tryAgain, const std::string& host, int32_t port) {
  NetError error;
  error.errorNumber = number;
  error.code = tryAgain ? "EAI_AGAIN" : "ENOTFOUND";
  error.message = "getaddrinfo " + error.code + " " + host;
  error.syscall = "getaddrinfo";
  error.address = host;
  error.port = port;
  return error;
}

// Blocks for the length of the lookup, so Connect calls it without the registry lock. On false,
// error is filled in and there is nothing to attempt; on true, out holds at least one address in
// the order the attempts will follow.
bool resolve_connect_host(const NetConnectOptions& options, std::vector<NetResolvedAddress>& out, NetError& error) {
  addrinfo hints{};
  hints.ai_family = options.family == 4 ? AF_INET : options.family == 6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  NetLookupResult found = net_lookup(options.host.c_str(), options.port, hints);
  if (found.status != 0 || found.addresses.empty()) {
    error = lookup_error(magnitude(found.status), found.status == EAI_AGAIN, options.host, options.port);
    return false;
  }
  std::vector<NetResolvedAddress> v6;
  std::vector<NetResolvedAddress> v4;
  std::set<std::string> seen;
  for (const sockaddr_u& addr : found.addresses) {
    if (addr.sa.sa_family != AF_INET && addr.sa.sa_family != AF_INET6) continue;
    NetResolvedAddress candidate{addr, format_socket_address(addr)};
    // The resolver may list an address more than once, and a repeat would cost a second attempt at
    // the same peer. Family, address and port make the key: ::1 on port 443 gives "6:::1:443", and
    // a second insert of it is skipped.
    const std::string key = std::to_string(candidate.address.family) + ":" + candidate.address.address + ":" +
                            std::to_string(candidate.address.port);
    if (!seen.insert(key).second) continue;
    (candidate.address.family == 6 ? v6 : v4).push_back(std::move(candidate));
  }
  out.clear();
  // Alternating the families means that an unreachable IPv6 network costs one attempt before IPv4
  // gets its turn. With v6 = A, B, C and v4 = x the order is A, x, B, C. Without the alternation
  // all IPv6 addresses come before the IPv4 ones.
  if (options.autoSelectFamily && options.family == 0) {
    for (size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
      if (i < v6.size()) out.push_back(v6[i]);
      if (i < v4.size()) out.push_back(v4[i]);
    }
  } else {
    out = std::move(v6);
    out.insert(out.end(), v4.begin(), v4.end());
  }
  // An answer that was not empty can still leave nothing here, since addresses of other families
  // were passed over above. It is reported as ENOTFOUND with number 0, the lookup itself having
  // succeeded.
  if (out.empty()) {
    error = lookup_error(0, false, options.host, options.port);
    return false;
  }
  return true;
}

void queue_attempt_event(NetEventKind kind, int32_t socketId, uint64_t generation, const NetAddress& remote,
                         const NetError* error) {
  NetEvent ev;
  ev.kind = kind;
  ev.socketId = socketId;
  ev.generation = generation;
  ev.remote = remote;
  // A null error leaves the event's error fields at their defaults, as for an attempt that starts
  // or times out. The callers in this file have let the registry lock go before they queue.
  if (error) {
    ev.error = *error;
    ev.errorNumber = error->errorNumber;
    ev.message = error->message;
  }
  queue_net_event(std::move(ev));
}

// A failed attempt before its connect started: recorded like a refusal.
void record_failed_attempt(const AttemptTask& task, const NetError& error) {
  {
    std::lock_guard lock(registry().mutex);
    NetSocketEntry* e = find_socket_gen_locked(task.socketId, task.generation);
    // An entry that has moved on to another generation gets no event and no next attempt: this
    // failure belongs to a connect that is over.
    if (!e || task.index >= e->attempts.size()) return;
    NetConnectAttempt& a = e->attempts[task.index];
    a.finished = 1;
    if (e->attemptsInFlight > 0) --e->attemptsInFlight;
    e->lastError = error.errorNumber;
    e->attemptErrors.push_back(error);
    if (a.client != e->client) retire_client(e->owner, a.client);
  }
  queue_attempt_event(NetEventKind::ConnectionAttemptFailed, task.socketId, task.generation, task.candidate.address,
                      &error);
  // The order matters. Starting the next attempt raises nextAttempt and attemptsInFlight, so with
  // two addresses and the first one failed, finish_failed_connect sees one attempt in flight and
  // returns. Called the other way round, neither call would close the socket after the last
  // address had failed to start.
  start_next_attempt(task.socketId, task.generation);
  finish_failed_connect(task.socketId, task.generation);
}

// Ends the whole connect once no address is left to start and no attempt is in flight. It may be
// called after any failure: until then it returns without effect, and afterwards the destroyed
// flag set here turns later calls away, so Error and Close are queued once.
void finish_failed_connect(int32_t socketId, uint64_t generation) {
  HeldEvents held;
  {
    std::lock_guard lock(registry().mutex);
    NetSocketEntry* e = find_socket_gen_locked(socketId, generation);
    if (!e || e->destroyed || e->state == NetSocketState::Connected || e->nextAttempt < e->addresses.size() ||
        e->attemptsInFlight != 0) {
      return;
    }
    e->state = NetSocketState::Closed;
    e->readEnded = e->writeEnded = e->destroyed = e->errored = e->errorEmitted = e->closed = 1;
    if (!e->keepAfterClose) mark_remove_on_take_locked(*e);
    // With several failures the error names the host asked for and carries the last errno, while
    // nestedErrors holds the separate ones. With a single failure that attempt's own error is
    // used, which names the address and the call that failed.
    NetError error =
        make_net_error(e->lastError, "connect", e->connectOptions.host, e->connectOptions.port, "connect failed");
    if (e->attemptErrors.size() == 1) error = e->attemptErrors.front();
    // Writes made while connecting fail with the connect error: nothing else would ever
    // complete them.
    std::vector<NetEvent> failed;
    fail_pending_writes(*e, error, failed);
    held.add_all(e->owner, failed);
    NetEvent ev = make_error_event(socketId, generation, error);
    ev.nestedErrors = e->attemptErrors;
    held.add(e->owner, std::move(ev));
    NetEvent close = make_socket_event(NetEventKind::Close, socketId, generation);
    close.hadError = 1;
    held.add(e->owner, std::move(close));
  }
  held.wake();
}

// Marks the losers under the lock and closes them after it, because a close can lead to
// on_attempt_disconnected, which takes the same lock. The mark has to come first: it is what keeps
// a loser's disconnect from being recorded or reported as a failure.
void abandon_other_attempts(int32_t socketId, uint64_t generation, size_t winner) {
  std::vector<ClientPtr> losers;
  {
    std::lock_guard lock(registry().mutex);
    NetSocketEntry* e = find_socket_gen_locked(socketId, generation);
    if (!e) return;
    for (size_t i = 0; i < e->attempts.size(); ++i) {
      NetConnectAttempt& a = e->attempts[i];
      // Attempts that were not started have no client yet, and finished ones have already been
      // counted and retired.
      if (i == winner || !a.client || a.finished) continue;
      a.abandoned = 1;
      losers.push_back(a.client);
    }
  }
  for (auto& c : losers) c->closesocket();
}

// A destroyed socket closes once its last attempt has gone.
void close_after_last_attempt_locked(NetSocketEntry& e, HeldEvents& held) {
  // Each departing attempt of a destroyed socket may call this; those before the last leave
  // through the count, and the closed flag keeps a second Close event from being queued.
  if (e.attemptsInFlight != 0 || e.closed) return;
  e.state = NetSocketState::Closed;
  e.readEnded = e.writeEnded = e.closed = 1;
  // Later callbacks compare their index with the size of attempts and so find nothing. A reference
  // into attempts dies here, which is why on_attempt_disconnected copies its flags and address
  // before it calls this function.
  e.attempts.clear();
  e.addresses.clear();
  if (!e.keepAfterClose) mark_remove_on_take_locked(e);
  held.add(e.owner, make_socket_event(NetEventKind::Close, e.id, e.generation));
}

// Claims the win under the lock, then sets the socket options and announces the connection outside
// it. The four option values are copied while the lock is held because the script thread may
// change the entry as soon as it is released.
void on_attempt_connected(int32_t socketId, uint64_t generation, size_t index, const ChannelPtr& channel) {
  uint8_t paused, noDelay, keepAlive;
  int32_t keepAliveDelay;
  NetRegistry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    NetSocketEntry* e = find_socket_gen_locked(socketId, generation);
    if (!e || e->destroyed || index >= e->attempts.size()) return;
    NetConnectAttempt& a = e->attempts[index];
    if (a.abandoned || a.finished) return;
    // The state decides the race: the first attempt to set Connected under the lock wins. One that
    // arrives later is marked abandoned, so its disconnect adds no error to the list.
    if (e->state == NetSocketState::Connected) {
      a.abandoned = 1;
      return;
    }
    a.finished = 1;
    if (e->attemptsInFlight > 0) --e->attemptsInFlight;
    // Ownership of the winning client passes from the attempt to the entry, which leaves the
    // attempt's pointer empty.
    e->client = std::move(a.client);
    e->channel = channel;
    e->state = NetSocketState::Connected;
    e->readEnded = e->writeEnded = 0;
    const int fd = hio_fd(channel->io());
    e->local = socket_address_of(fd, true);
    e->remote = socket_address_of(fd, false);
    touch_activity(*e);
    r.channels[channel->id()] = {socketId, generation};
    paused = e->paused;
    noDelay = e->noDelay;
    keepAlive = e->keepAlive;
    keepAliveDelay = e->keepAliveInitialDelay;
  }
  if (!attach_read_buffer(socketId, generation, channel)) return;
  const int fd = hio_fd(channel->io());
  NetError error;
  // Options are applied before Connect is queued, so a failure destroys the socket without this
  // function having announced a connection. If the first call fails the second is not made, and
  // error describes the one that failed.
  if (!apply_nodelay(fd, noDelay, &error) || !apply_keepalive(fd, keepAlive, keepAliveDelay, &error)) {
    destroy_with_error(socketId, generation, error);
    return;
  }
  if (paused) channel->stopRead();
  abandon_other_attempts(socketId, generation, index);
  NetEvent connect;
  connect.kind = NetEventKind::Connect;
  connect.socketId = socketId;
  connect.generation = generation;
  connect.local = socket_address_of(fd, true);
  connect.remote = socket_address_of(fd, false);
  // Queued as a pair so that nothing comes between the two: drain_net_events looks for Ready
  // directly behind Connect to run both as one callback. The writes made while connecting are
  // flushed afterwards, and ending our side comes last so that it follows those writes.
  queue_net_event_pair(std::move(connect), make_socket_event(NetEventKind::Ready, socketId, generation));
  flush_writes(socketId, generation);
  apply_end_mode(socketId, generation);
}

// Serves two cases, because the winner keeps the callback its attempt was given: the close of an
// established connection, which is passed on to on_socket_closed, and the end of an attempt that
// did not win.
void on_attempt_disconnected(int32_t socketId, uint64_t generation, size_t index, const ChannelPtr& channel) {
  const int number = channel->error();
  NetAddress candidate;
  bool timedOut = false;
  bool abandoned = false;
  bool destroyed = false;
  HeldEvents held;
  NetError error;
  NetRegistry& r = registry();
  {
    std::unique_lock lock(r.mutex);
    NetSocketEntry* e = find_socket_gen_locked(socketId, generation);
    if (!e) return;
    if (e->channel == channel && e->state == NetSocketState::Connected) {
      // The lock is let go before the hand-over, which is why this function holds a unique_lock
      // where the others use a lock_guard.
      lock.unlock();
      on_socket_closed(socketId, generation, channel);
      return;
    }
    if (index >= e->attempts.size()) return;
    NetConnectAttempt& a = e->attempts[index];
    // An attempt leaves the in-flight count once. Without this check an attempt already marked
    // finished would be subtracted twice, and the socket could close while another attempt was
    // still running.
    if (!a.finished) {
      a.finished = 1;
      if (e->attemptsInFlight > 0) --e->attemptsInFlight;
    }
    timedOut = a.timedOut;
    abandoned = a.abandoned;
    if (a.client != e->client) retire_client(e->owner, a.client);
    destroyed = e->destroyed;
    if (index < e->addresses.size()) candidate = e->addresses[index].address;
    // The timer's mark outranks the channel's error, since the close came from our side. Otherwise
    // the channel's number stands; with no number, an abandoned or destroyed attempt gives 0 and
    // an ordinary failure counts as ECONNREFUSED.
    const int code = timedOut ? ETIMEDOUT : number != 0 ? number : (abandoned || destroyed) ? 0 : ECONNREFUSED;
    if (!abandoned && !destroyed) {
      e->lastError = code;
      error = make_net_error(code, "connect", candidate.address, candidate.port, "connect failed");
      e->attemptErrors.push_back(error);
    } else if (destroyed) {
      close_after_last_attempt_locked(*e, held);
    }
  }
  if (destroyed) {
    held.wake();
    return;
  }
  if (abandoned) return;
  // A timed-out attempt was reported, and the next one started, by its timer.
  if (!timedOut) {
    queue_attempt_event(NetEventKind::ConnectionAttemptFailed, socketId, generation, candidate, &error);
    start_next_attempt(socketId, generation);
  }
  // Reached for timed-out attempts too. The timer leaves attemptsInFlight alone, so this
  // disconnect may be the one that brings it to zero after the later attempts have failed.
  finish_failed_connect(socketId, generation);
}

// Gives up on a slow attempt while another address is waiting. With two addresses, the timer of
// index 0 finds nextAttempt at 1, closes that client and starts index 1; the timer of index 1
// finds nextAttempt at 2 and returns, so the last attempt is not cut short here.
void on_attempt_timeout(int32_t socketId, uint64_t generation, size_t index) {
  ClientPtr client;
  NetAddress candidate;
  {
    std::lock_guard lock(registry().mutex);
    NetSocketEntry* e = find_socket_gen_locked(socketId, generation);
    if (!e || e->state == NetSocketState::Connected || e->destroyed || index >= e->attempts.size() ||
        e->nextAttempt >= e->addresses.size()) {
      return;
    }
    NetConnectAttempt& a = e->attempts[index];
    // Attempt timers are not cancelled when their attempt ends, so one that fires late has to be
    // recognised and ignored.
    if (!a.started || a.finished || a.abandoned) return;
    a.timedOut = 1;
    client = a.client;
    candidate = e->addresses[index].address;
  }
  queue_attempt_event(NetEventKind::ConnectionAttemptTimeout, socketId, generation, candidate, nullptr);
  // If the close runs the disconnect callback at once, finish_failed_connect still finds an
  // address waiting and does not close the socket.
  if (client) client->closesocket();
  start_next_attempt(socketId, generation);
}

// The callbacks capture the id, generation and index, not the entry or the client. An entry
// pointer could dangle, and a client holding itself through its own callback would not be freed.
// onConnection fires for both directions, so isConnected tells a connect from a disconnect.
void install_client_callbacks(int32_t socketId, uint64_t generation, size_t index, const ClientPtr& client) {
  client->onEnd = [socketId, generation](const ChannelPtr& ch) { on_socket_eof(socketId, generation, ch.get()); };
  client->onConnection = [socketId, generation, index](const ChannelPtr& ch) {
    if (ch->isConnected()) {
      on_attempt_connected(socketId, generation, index, ch);
    } else {
      on_attempt_disconnected(socketId, generation, index, ch);
    }
  };
  client->onMessage = [socketId, generation](const ChannelPtr& ch, hv::Buffer* buf) {
    on_socket_data(socketId, generation, ch.get(), buf, 0);
  };
  client->onWriteComplete = [socketId, generation](const ChannelPtr& ch, hv::Buffer*) {
    on_channel_write_complete(socketId, generation, ch.get());
  };
}

void schedule_attempt_timeout(int32_t socketId, uint64_t generation, size_t index, const hv::EventLoopPtr& loop,
                              int32_t ms) {
  loop->setTimeout(ms, [socketId, generation, index](hv::TimerID) { on_attempt_timeout(socketId, generation, index); });
}

// An attempt whose socket was destroyed before the attempt reached the loop is never made:
// the peer would see a connection the script had already given up. The last attempt to go
// closes the socket, as a destroyed attempt's disconnect does.
bool drop_attempt_of_destroyed(const AttemptTask& task) {
  HeldEvents held;
  {
    std::lock_guard lock(registry().mutex);
    NetSocketEntry* e = find_socket_gen_locked(task.socketId, task.generation);
    // A missing entry also counts as dropped, so run_connect_attempt creates no socket for it.
    if (!e) return true;
    if (!e->destroyed) return false;
    if (task.index < e->attempts.size()) {
      NetConnectAttempt& a = e->attempts[task.index];
      if (!a.finished) {
        a.finished = 1;
        if (e->attemptsInFlight > 0) --e->attemptsInFlight;
      }
      if (a.client != e->client) retire_client(e->owner, a.client);
    }
    close_after_last_attempt_locked(*e, held);
  }
  held.wake();
  return true;
}

// Runs on the net loop. Until the callbacks are installed no disconnect can be reported through
// them, so a failure to create or bind the socket goes to record_failed_attempt, which does the
// counting and moves on to the next address.
void run_connect_attempt(const AttemptTask& task) {
  if (drop_attempt_of_destroyed(task)) return;
  const ClientPtr& client = task.client;
  const NetAddress& remote = task.candidate.address;
  // Cleared so that an errno left by some earlier call is not taken for this failure. If it is
  // still 0 afterwards, the negated return value is used: -24 becomes 24.
  errno = 0;
  const int fd = client->createsocket(&task.candidate.sockaddr);
  if (fd < 0) {
    const int number = errno != 0 ? errno : -fd;
    record_failed_attempt(task, make_net_error(number, "socket", remote.address, remote.port, "socket creation failed"));
    return;
  }
  const NetConnectOptions& options = task.options;
  if (!options.localAddress.empty() || options.localPort != 0) {
    sockaddr_u local{};
    const std::string host =
        !options.localAddress.empty() ? options.localAddress : remote.family == 6 ? "::" : "0.0.0.0";
    int number = 0;
    if (sockaddr_set_ipport(&local, host.c_str(), options.localPort) != 0) {
      number = EINVAL;
    } else if (::bind(fd, &local.sa, sockaddr_len(&local)) != 0) {
      number = errno;
    }
    if (number != 0) {
      client->channel->close();
      record_failed_attempt(task,
                            make_net_error(number, "bind", options.localAddress, options.localPort, "local bind failed"));
      return;
    }
  }
  if (options.connectTimeout > 0) client->setConnectTimeout(options.connectTimeout);
  // The peer's end of its data leaves the connection open for writing; the script side
  // decides when to end ours.
  client->setAllowHalfOpen(true);
  hio_set_allow_half_open(client->channel->io(), true);
  // Callbacks and the ConnectionAttempt event come before the connect starts, so that no outcome
  // is missed and the script hears of the attempt before its result.
  install_client_callbacks(task.socketId, task.generation, task.index, client);
  queue_attempt_event(NetEventKind::ConnectionAttempt, task.socketId, task.generation, remote, nullptr);
  client->remote_addr = task.candidate.sockaddr;
  client->remote_port = remote.port;
  client->startResolveThenConnect();
  if (options.autoSelectFamilyAttemptTimeout > 0) {
    schedule_attempt_timeout(task.socketId, task.generation, task.index, task.loop,
                             options.autoSelectFamilyAttemptTimeout);
  }
}

// Claims one address and sends its attempt to the net loop. Taking the index and raising
// nextAttempt happen under one lock, so two callers, say a timer and a failure, cannot start the
// same address.
void start_next_attempt(int32_t socketId, uint64_t generation) {
  AttemptTask task;
  {
    std::lock_guard lock(registry().mutex);
    NetSocketEntry* e = find_socket_gen_locked(socketId, generation);
    if (!e || e->destroyed || e->state == NetSocketState::Connected || e->nextAttempt >= e->addresses.size()) return;
    task.index = e->nextAttempt++;
    e->attemptedAddresses.push_back(e->addresses[task.index].address);
    task.socketId = socketId;
    task.generation = generation;
    task.candidate = e->addresses[task.index];
    task.options = e->connectOptions;
    task.loop = net_shared_loop();
    task.client = std::make_shared<hv::TcpClient>(task.loop);
    NetConnectAttempt& a = e->attempts[task.index];
    a.client = task.client;
    a.started = 1;
    // Counted here and not on the loop: otherwise finish_failed_connect could see zero in flight
    // while the task was still waiting to run, and close the socket under it.
    ++e->attemptsInFlight;
  }
  // The loop pointer is copied first because the lambda takes the task by move, which would empty
  // task.loop.
  hv::EventLoopPtr loop = task.loop;
  loop->runInLoop([task = std::move(task)] { run_connect_attempt(task); });
}

// Port 0 passes for both ends. The attempt timeout has to be positive even when autoSelectFamily
// is off, whereas a connectTimeout of 0 is allowed and means that none is set on the client.
bool valid_connect_options(const NetConnectOptions& o) {
  return !o.host.empty() && o.port >= 0 && o.port <= 65535 && o.localPort >= 0 && o.localPort <= 65535 &&
         (o.family == 0 || o.family == 4 || o.family == 6) && o.autoSelectFamilyAttemptTimeout > 0 &&
         o.connectTimeout >= 0;
}

}  // namespace

// Returns 0 once addresses are ready, 1 for a socket that is missing, not reusable or destroyed
// during the lookup, 2 while connecting, 3 when connected, 4 for bad options, 5 for a failed
// lookup and 6 when the filter leaves no address. Of the failures, 5 alone queues events. The lock
// is dropped for the lookup, so the entry is found again by generation afterwards.
int32_t NetMgr::Connect(int32_t socketId, const NetConnectOptions& options, const NetAddressFilter& filter,
                        bool startAttempts) {
  if (!valid_connect_options(options)) return 4;
  uint64_t generation;
  NetRegistry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    NetSocketEntry* e = find_socket_locked(socketId);
    if (!e || !e->keepAfterClose) return 1;
    if (e->state == NetSocketState::Resolving || e->state == NetSocketState::Attempting) return 2;
    if (e->state == NetSocketState::Connected) return 3;
    // Callbacks and timers of an earlier connect carry the old number, so their lookups by
    // generation no longer find this entry.
    generation = ++e->generation;
    e->connectOptions = options;
    e->state = NetSocketState::Resolving;
    e->endMode = NetEndMode::None;
    e->timeoutFired = e->readEnded = e->writeEnded = e->destroyed = e->errored = 0;
    e->errorEmitted = e->endEmitted = e->closed = e->removeOnTake = 0;
    e->local = {};
    e->remote = {};
    // The previous connection's objects are gone by now (closed, retired); what is left
    // here is only our reference.
    retire_client(e->owner, e->client);
    if (e->channel) r.channels.erase(e->channel->id());
    e->channel.reset();
    e->addresses.clear();
    e->attempts.clear();
    e->attemptErrors.clear();
    e->attemptedAddresses.clear();
    e->nextAttempt = 0;
    e->attemptsInFlight = 0;
    e->lastError = 0;
    e->handedBytes = 0;
    e->flushing = 0;
    // The queue itself survives: writes made before the connect belong to the new connection and
    // start again from their first byte.
    for (auto& w : e->writeQueue) {
      w.sent = 0;
      w.handed = 0;
    }
    touch_activity(*e);
    net_shared_loop();
  }

  std::vector<NetResolvedAddress> candidates;
  NetError error;
  if (!resolve_connect_host(options, candidates, error)) {
    HeldEvents held;
    {
      std::lock_guard lock(r.mutex);
      if (NetSocketEntry* e = find_socket_gen_locked(socketId, generation)) {
        e->state = NetSocketState::Closed;
        e->readEnded = e->writeEnded = e->destroyed = e->errored = e->errorEmitted = e->closed = 1;
        if (!e->keepAfterClose) mark_remove_on_take_locked(*e);
        std::vector<NetEvent> failed;
        fail_pending_writes(*e, error, failed);
        held.add_all(e->owner, failed);
        // Built as an error event and then given the Lookup kind, so the script sees 'lookup' with
        // the error ahead of 'error' and 'close'. Pending writes fail before all three.
        NetEvent lookup = make_error_event(socketId, generation, error);
        lookup.kind = NetEventKind::Lookup;
        lookup.host = options.host;
        held.add(e->owner, std::move(lookup));
        held.add(e->owner, make_error_event(socketId, generation, error));
        NetEvent close = make_socket_event(NetEventKind::Close, socketId, generation);
        close.hadError = 1;
        held.add(e->owner, std::move(close));
      }
    }
    held.wake();
    return 5;
  }

  if (filter) {
    std::erase_if(candidates, [&](const NetResolvedAddress& c) { return !filter(c.address); });
    if (candidates.empty()) {
      std::lock_guard lock(r.mutex);
      // Back to Idle, a state from which Connect accepts another call; left at Resolving, later
      // calls would get 2.
      if (NetSocketEntry* e = find_socket_gen_locked(socketId, generation)) e->state = NetSocketState::Idle;
      return 6;
    }
  }

  std::vector<NetAddress> looked;
  {
    std::lock_guard lock(r.mutex);
    NetSocketEntry* e = find_socket_gen_locked(socketId, generation);
    if (!e || e->destroyed) return 1;
    e->addresses = candidates;
    e->attempts.assign(candidates.size(), NetConnectAttempt{});
    e->state = NetSocketState::Attempting;
    if (!is_ip_literal(options.host)) {
      for (const auto& c : candidates) looked.push_back(c.address);
    }
  }
  for (const NetAddress& address : looked) {
    NetEvent ev;
    ev.kind = NetEventKind::Lookup;
    ev.socketId = socketId;
    ev.generation = generation;
    ev.remote = address;
    ev.host = options.host;
    queue_net_event(std::move(ev));
  }
  // The Lookup events are queued by now, so they come ahead of the first attempt's events. A
  // caller that passes false has to call StartAttempts itself, or no attempt is made.
  if (startAttempts) start_next_attempt(socketId, generation);
  return 0;
}

void NetMgr::StartAttempts(int32_t socketId, uint64_t generation) {
  // A socket destroyed before its first attempt was closed by the destroy; start_next_attempt
  // leaves it alone.
  {
    std::lock_guard lock(registry().mutex);
    const NetSocketEntry* e = find_socket_gen_locked(socketId, generation);
    // A second call, or one after Connect has started the attempts itself, finds nextAttempt
    // raised and does nothing.
    if (!e || e->nextAttempt != 0) return;
  }
  start_next_attempt(socketId, generation);
}

}  // namespace NodeCompat
