// Listening and accepting: the listening socket is opened on the owner's thread and handed to
// an event-library server on the net loop; each accepted connection becomes a socket record
// of its own, served like any connected socket.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "nodecompat/net/net_lookup.h"
#include "nodecompat/net/net_mgr.h"
#include "nodecompat/net/net_registry.h"

namespace NodeCompat {

using namespace net_detail;

namespace {

// Resolves the host and opens the first address that takes socket, bind and listen. Returns the
// listening descriptor, which the caller then owns, with its real address in `bound`; on failure
// returns -1 with `error` filled in and no descriptor left open. The name lookup can block, so
// Listen calls this without the registry lock.
int open_listen_socket(const NetListenOptions& options, NetAddress& bound, NetError& error) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The wildcard addresses come from a null name: the resolver refuses an empty one.
  const char* node = options.host.empty() ? nullptr : options.host.c_str();
  NetLookupResult found = net_lookup(node, options.port, hints);
  if (found.status != 0) {
    // The error number is kept positive: a status of -2 is stored as 2. The smallest int has no
    // positive counterpart, so negating it would overflow; it becomes the largest int32 instead.
    error.errorNumber = found.status == std::numeric_limits<int>::min() ? std::numeric_limits<int32_t>::max()
                                                                         : (found.status < 0 ? -found.status : found.status);
    error.code = found.status == EAI_AGAIN ? "EAI_AGAIN" : "ENOTFOUND";
    error.message = "getaddrinfo " + error.code + " " + options.host;
    error.syscall = "getaddrinfo";
    error.address = options.host;
    error.port = options.port;
    return -1;
  }
  std::vector<sockaddr_u> candidates;
  // IPv6 addresses are tried before IPv4 ones, each family in the resolver's order. With no host
  // this prefers the IPv6 wildcard, which also takes IPv4 clients unless ipv6Only is set.
  for (int family : {AF_INET6, AF_INET}) {
    for (const sockaddr_u& a : found.addresses) {
      if (a.sa.sa_family == family) candidates.push_back(a);
    }
  }
  int lastError = 0;
  for (const sockaddr_u& candidate : candidates) {
    const int fd = ::socket(candidate.sa.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    // reusePort is refused rather than ignored: each candidate ends in EOPNOTSUPP, so the listen
    // fails with that error.
    if (options.reusePort) {
      lastError = EOPNOTSUPP;
      ::close(fd);
      continue;
    }
    // A port left in TIME_WAIT binds again; one that is listening still gives EADDRINUSE.
    int on = 1;
    // Written for both values, because the system's default for IPV6_V6ONLY can be changed by
    // configuration.
    int v6only = options.ipv6Only ? 1 : 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (candidate.sa.sa_family == AF_INET6 &&
         ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) ||
        ::bind(fd, &candidate.sa, sockaddr_len(&candidate)) != 0 || ::listen(fd, options.backlog) != 0) {
      lastError = errno;
      ::close(fd);
      continue;
    }
    // Read back from the socket, not copied from the options: a listen on port 0 learns here which
    // port the kernel chose.
    bound = socket_address_of(fd, true);
    return fd;
  }
  // Each candidate that fails leaves a nonzero lastError, so zero means the lookup gave no IPv6 or
  // IPv4 address at all, and the error then names getaddrinfo.
  error = make_net_error(lastError, lastError != 0 ? "listen" : "getaddrinfo", options.host, options.port,
                         "listen failed");
  return -1;
}

// The socket an accepted connection belongs to, through the channel map.
bool route_channel(const hv::SocketChannel* channel, ChannelRoute& route) {
  // The route is copied out under the lock. Callers go on with an id and a generation, which stay
  // valid to look up even if the socket record is erased meanwhile.
  std::lock_guard lock(registry().mutex);
  auto it = registry().channels.find(channel->id());
  if (it == registry().channels.end()) return false;
  route = it->second;
  return true;
}

// Compares the generation alone, not the state, so a closing server still counts as current and
// its open connections keep being served. The answer may be outdated once the lock goes;
// on_server_connection therefore checks again under its own lock.
bool server_is_current(int32_t serverId, uint64_t generation) {
  std::lock_guard lock(registry().mutex);
  NetServerEntry* s = find_server_locked(serverId);
  return s && s->generation == generation;
}

// Runs after the socket record is registered, since the helpers find it by id. The literal 1 is
// the generation on_server_connection gives each accepted socket. False means the caller must not
// report the connection to the script.
bool apply_accepted_options(int32_t socketId, const ChannelPtr& channel, uint8_t noDelay, uint8_t keepAlive,
                            int32_t keepAliveDelay, uint8_t pauseOnConnect) {
  if (!attach_read_buffer(socketId, 1, channel)) return false;
  const int fd = hio_fd(channel->io());
  NetError error;
  if (!apply_nodelay(fd, noDelay, &error) || !apply_keepalive(fd, keepAlive, keepAliveDelay, &error)) {
    destroy_with_error(socketId, 1, error);
    return false;
  }
  // Stopped before the Connection event is queued, in step with the record's `paused` flag, which
  // was set when the record was made.
  if (pauseOnConnect) channel->stopRead();
  return true;
}

// The event library calls this both when a connection opens and when it closes; isConnected tells
// the two apart. An opened one is registered under the lock, set up after it, and only then
// reported to the owner.
void on_server_connection(int32_t serverId, uint64_t generation, const ChannelPtr& channel) {
  if (!channel->isConnected()) {
    ChannelRoute route;
    // A connection that was dropped or turned away was never put in the channel map, so its close
    // finds no route and is not reported.
    if (route_channel(channel.get(), route)) on_socket_closed(route.socketId, route.generation, channel);
    return;
  }
  const int fd = hio_fd(channel->io());
  const NetAddress local = socket_address_of(fd, true);
  const NetAddress remote = socket_address_of(fd, false);
  // Starts as Gone, which stands if the server was removed, listens anew or is no longer Listening
  // by the time the lock is taken.
  enum { Gone, Dropped, Accepted } outcome = Gone;
  int32_t socketId = 0;
  uint8_t noDelay = 0, keepAlive = 0, pauseOnConnect = 0;
  int32_t keepAliveDelay = 0;
  NetRegistry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    NetServerEntry* s = find_server_locked(serverId);
    if (s && s->generation == generation && s->state == NetServerState::Listening) {
      // A negative maximum means no limit. With a maximum of 2, the third connection is dropped
      // while two are open; a maximum of 0 drops every one.
      if (s->maxConnections < 0 || s->connections < s->maxConnections) {
        auto e = std::make_unique<NetSocketEntry>();
        socketId = e->id = next_socket_id();
        e->serverId = serverId;
        e->owner = s->owner;
        e->generation = 1;
        e->state = NetSocketState::Connected;
        e->channel = channel;
        e->allowHalfOpen = s->allowHalfOpen;
        e->noDelay = noDelay = s->noDelay;
        e->keepAlive = keepAlive = s->keepAlive;
        e->keepAliveInitialDelay = keepAliveDelay = s->keepAliveInitialDelay;
        e->highWaterMark = s->highWaterMark;
        e->paused = pauseOnConnect = s->pauseOnConnect;
        e->local = local;
        e->remote = remote;
        e->lastActivityMs = now_ms();
        // Marks the socket as part of the server's connection count, which is raised below under
        // the same lock. Flag and count must change together, or a closing server would reach zero
        // too early or not at all.
        e->countedByServer = 1;
        // Route and record appear under one lock, so a later callback for this channel never finds
        // the one without the other.
        r.channels[channel->id()] = {socketId, 1};
        r.sockets.emplace(socketId, std::move(e));
        ++s->connections;
        outcome = Accepted;
      } else {
        outcome = Dropped;
      }
    }
  }
  if (outcome == Gone) {
    channel->close(true);
    return;
  }
  if (outcome == Dropped) {
    NetEvent ev;
    ev.kind = NetEventKind::Drop;
    ev.serverId = serverId;
    ev.generation = generation;
    ev.local = local;
    ev.remote = remote;
    queue_net_event(std::move(ev));
    channel->close();
    return;
  }
  if (!apply_accepted_options(socketId, channel, noDelay, keepAlive, keepAliveDelay, pauseOnConnect)) return;
  NetEvent ev;
  ev.kind = NetEventKind::Connection;
  ev.socketId = socketId;
  ev.serverId = serverId;
  // This is the socket's own generation; the listen's goes in serverGeneration. In the Drop event
  // above there is no socket, so `generation` there holds the listen's.
  ev.generation = 1;
  ev.serverGeneration = generation;
  ev.local = local;
  ev.remote = remote;
  queue_net_event(std::move(ev));
}

// The callbacks capture the server id and the generation of this listen, not the entry, which may
// be gone when they run. Must be called before startAccept, so that the first connection already
// finds them.
void install_server_callbacks(int32_t serverId, uint64_t generation, const ServerPtr& server) {
  server->onConnection = [serverId, generation](const ChannelPtr& ch) {
    if (server_is_current(serverId, generation)) {
      on_server_connection(serverId, generation, ch);
    } else if (ch->isConnected()) {
      ch->close(true);
    } else if (ChannelRoute route; route_channel(ch.get(), route)) {
      // A connection accepted by an earlier listen still reports its close.
      on_socket_closed(route.socketId, route.generation, ch);
    }
  };
  server->onMessage = [serverId, generation](const ChannelPtr& ch, hv::Buffer* buf) {
    on_server_socket_data(serverId, generation, ch.get(), buf);
  };
  server->onEnd = [serverId, generation](const ChannelPtr& ch) {
    ChannelRoute route;
    if (server_is_current(serverId, generation) && route_channel(ch.get(), route)) {
      on_socket_eof(route.socketId, route.generation, ch.get());
    }
  };
  server->onWriteComplete = [serverId, generation](const ChannelPtr& ch, hv::Buffer*) {
    ChannelRoute route;
    if (reports_write_complete(ch.get()) && server_is_current(serverId, generation) &&
        route_channel(ch.get(), route)) {
      on_channel_write_complete(route.socketId, route.generation, ch.get());
    }
  };
}

}  // namespace

// Returns 0 when listening, 1 when the server is unknown or changed while the socket was being
// opened, 2 when already listening, 3 when closing, 4 for a bad port or backlog, 5 when the name
// was not found and 6 for other failures to open. For 5 and 6 an Error event is queued as well.
int32_t NetMgr::Listen(int32_t serverId, const NetListenOptions& options) {
  if (options.port < 0 || options.port > 65535 || options.backlog < 1) return 4;
  uint64_t generation;
  hv::EventLoopPtr loop;
  NetRegistry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    NetServerEntry* s = find_server_locked(serverId);
    if (!s) return 1;
    if (s->state == NetServerState::Listening) return 2;
    if (s->state == NetServerState::Closing) return 3;
    // Raised before the socket is opened, so a failed listen uses up a generation too. From here
    // on, callbacks of an earlier listen no longer count as current.
    generation = ++s->generation;
    s->host = options.host;
    s->port = options.port;
    s->backlog = options.backlog;
    s->ipv6Only = options.ipv6Only;
    s->reusePort = options.reusePort;
    s->bound = {};
    s->connections = 0;
    loop = net_shared_loop();
  }
  NetAddress bound;
  NetError error;
  const int fd = open_listen_socket(options, bound, error);
  if (fd < 0) {
    NetEvent ev;
    ev.kind = NetEventKind::Error;
    ev.serverId = serverId;
    ev.generation = generation;
    ev.error = error;
    ev.errorNumber = error.errorNumber;
    ev.message = error.message;
    queue_net_event(std::move(ev));
    return error.code == "ENOTFOUND" ? 5 : 6;
  }
  auto server = std::make_shared<hv::TcpServer>(loop);
  server->listenfd = fd;
  server->host = bound.address;
  server->port = bound.port;
  server->worker_threads = 0;
  // Set whatever the script chose: its own allowHalfOpen travels in each socket's record, and the
  // peer's end arrives through onEnd.
  server->allow_half_open = true;
  install_server_callbacks(serverId, generation, server);
  auto listenerId = std::make_shared<uint32_t>(0);
  {
    std::lock_guard lock(r.mutex);
    NetServerEntry* s = find_server_locked(serverId);
    // The lock was free while the name was resolved and the socket opened, so another thread may
    // have removed the server or started a newer listen. This attempt then gives up its own socket
    // and leaves the entry alone.
    if (!s || s->generation != generation || s->state == NetServerState::Closing) {
      ::close(fd);
      // The descriptor is closed already and its number may be reused, so the server object must
      // not keep it.
      server->listenfd = -1;
      close_server_on_loop(loop, std::move(server), nullptr, true);
      return 1;
    }
    s->server = server;
    s->listenerId = listenerId;
    s->bound = bound;
    // Set before startAccept: a connection accepted while the state was anything else would be
    // closed as Gone.
    s->state = NetServerState::Listening;
  }
  server->startAccept();
  // Remembered so that closing the server closes the listening socket alone, never a
  // later socket that reused its descriptor.
  loop->queueInLoop([hloop = loop->loop(), fd, listenerId] {
    if (hio_t* listener = hio_get(hloop, fd)) *listenerId = hio_id(listener);
  });
  NetEvent ev;
  ev.kind = NetEventKind::Listening;
  ev.serverId = serverId;
  ev.generation = generation;
  ev.local = bound;
  queue_net_event(std::move(ev));
  return 0;
}

// Returns 0 when closing has begun, 1 for an unknown server, 2 when it is not listening and 3 when
// it is closing already. Open connections are left running; the server stays Closing until the
// last of them ends.
int32_t NetMgr::CloseServer(int32_t serverId) {
  ServerPtr server;
  std::shared_ptr<uint32_t> listenerId;
  bool closed = false;
  uint64_t generation = 0;
  hv::EventLoopPtr loop;
  NetRegistry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    NetServerEntry* s = find_server_locked(serverId);
    if (!s) return 1;
    if (s->state == NetServerState::Idle || s->state == NetServerState::Closed) return 2;
    if (s->state == NetServerState::Closing) return 3;
    // Taken before retire_server below gets the entry's own pointer, as the listener has still to
    // be closed through it on the loop.
    server = s->server;
    listenerId = s->listenerId;
    s->state = NetServerState::Closing;
    s->bound = {};
    if (s->connections == 0) {
      s->state = NetServerState::Closed;
      retire_server(s->owner, s->server, s->listenerId);
      closed = true;
    }
    generation = s->generation;
    loop = current_loop_locked();
  }
  close_server_on_loop(loop, std::move(server), std::move(listenerId), false);
  // The listening socket is gone before this returns, so the closed report (now or when the
  // last connection ends) never precedes it: the port binds again at once and a connect is
  // refused rather than reaching the old listener.
  quiesce_net_loop(loop);
  if (closed) queue_server_close_event(serverId, generation);
  return 0;
}

// Takes effect at the next accept: connections already over a lowered limit stay open. Here -1
// lifts the limit, and Listen does not reset the value, so it holds for later listens too.
bool NetMgr::SetMaxConnections(int32_t serverId, int32_t maxConnections) {
  if (maxConnections < -1) return false;
  std::lock_guard lock(registry().mutex);
  NetServerEntry* s = find_server_locked(serverId);
  if (!s) return false;
  s->maxConnections = maxConnections;
  return true;
}

}  // namespace NodeCompat
