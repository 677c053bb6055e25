#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>

#include "nodecompat/core/wake_registry.h"
#include "nodecompat/net/net_mgr.h"
#include "nodecompat/net/net_registry.h"

namespace NodeCompat {

namespace net_detail {

namespace {

std::atomic<uint64_t> g_next_write_id{1};

NetError destroyed_stream_error() {
  NetError error;
  error.code = "ERR_STREAM_DESTROYED";
  error.message = "Cannot call write after a stream was destroyed";
  error.syscall = "write";
  return error;
}

int channel_error(const ChannelPtr& channel) { return channel ? channel->error() : 0; }

bool is_socket_channel(const NetSocketEntry& e, const hv::SocketChannel* channel) {
  return channel && e.channel.get() == channel;
}

// The event library's unsent bytes for the connection; 0 once it is closed.
size_t held_bytes(const ChannelPtr& channel) {
  return channel && channel->isOpened() ? hio_write_bufsize(channel->io()) : 0;
}

}  // namespace

void fail_pending_writes(NetSocketEntry& e, const NetError& error, std::vector<NetEvent>& out) {
  for (NetWriteRequest& w : e.writeQueue) {
    NetEvent ev;
    ev.kind = NetEventKind::WriteDone;
    ev.socketId = e.id;
    ev.generation = e.generation;
    ev.writeId = w.writeId;
    ev.writeLength = w.length;
    ev.ok = 0;
    ev.error = error;
    ev.errorNumber = error.errorNumber;
    ev.message = error.message;
    out.push_back(std::move(ev));
  }
  e.writeQueue.clear();
  e.handedBytes = 0;
  e.bufferSize = 0;
  e.needDrain = 0;
}

void account_server_close_locked(NetSocketEntry& e, HeldEvents& held) {
  if (!e.countedByServer || e.serverId == 0) return;
  e.countedByServer = 0;
  NetServerEntry* s = find_server_locked(e.serverId);
  if (!s) return;
  if (s->connections > 0) --s->connections;
  if (s->connections != 0 || s->state != NetServerState::Closing) return;
  s->state = NetServerState::Closed;
  retire_server(s->owner, s->server, s->listenerId);
  NetEvent ev;
  ev.kind = NetEventKind::ServerClose;
  ev.serverId = s->id;
  ev.generation = s->generation;
  held.add(s->owner, std::move(ev));
}

namespace {

struct Completion {
  bool wake = false;       // events went to the owner's empty queue: wake it
  bool more = false;       // writes wait to be handed over
  bool ending = false;     // an end mode waits for the empty queue
  bool ownerWrite = false;  // the caller's own write was done here
};

// Pops the writes whose bytes the connection no longer holds (a write is done when all of
// them are out). The events go to the owner's queue under the lock, so that completions
// found on two threads keep the order of the writes. `ownerWrite` names the write that the
// caller reports done itself (its Write found it done): it gets no event, which would only
// wake its owner for a turn that has nothing to do.
Completion complete_writes_locked(NetSocketEntry& e, uint64_t ownerWrite = 0) {
  Completion c;
  // A closed connection dropped what it still held, so its held count reads 0: counting
  // from it would report every handed write as sent. Those writes fail with the close.
  const uint64_t held = held_bytes(e.channel);
  const bool open = e.channel && e.channel->isOpened();  // after the count: a close clears it
  uint64_t out = open && e.handedBytes > held ? e.handedBytes - held : 0;
  while (!e.writeQueue.empty() && e.writeQueue.front().sent && e.writeQueue.front().length <= out) {
    NetWriteRequest w = std::move(e.writeQueue.front());
    e.writeQueue.pop_front();
    out -= w.length;
    e.handedBytes -= w.length;
    e.bufferSize = e.bufferSize > w.length ? e.bufferSize - w.length : 0;
    if (ownerWrite != 0 && w.writeId == ownerWrite) {
      c.ownerWrite = true;
      continue;
    }
    NetEvent& ev = emplace_event_locked(e.owner, NetEventKind::WriteDone, e.id, e.generation, c.wake);
    ev.writeId = w.writeId;
    ev.writeLength = w.length;
    ev.bufferSize = e.bufferSize;
  }
  if (e.needDrain && e.bufferSize < e.highWaterMark) {
    e.needDrain = 0;
    emplace_event_locked(e.owner, NetEventKind::Drain, e.id, e.generation, c.wake);
  }
  c.more = std::any_of(e.writeQueue.begin(), e.writeQueue.end(), [](const NetWriteRequest& w) { return !w.sent; });
  c.ending = e.endMode != NetEndMode::None && e.writeQueue.empty();
  return c;
}

// What a flush left to do once the lock is gone.
struct FlushOutcome {
  JSContext* owner = nullptr;
  bool wake = false;
  bool ending = false;      // an end mode waits for the empty queue
  bool failed = false;      // the connection refused a slice: destroy with `number`
  bool ownerWrite = false;  // the write named by the flush was done, without an event
  int number = 0;
};

// Hands the socket's unsent writes to the connection in order, in slices, while it holds
// less than the hand-over bound. Entered and left with the lock held; it is let go around
// each hand-over, since the connection may complete the write on this thread. A write done
// here whose id is `ownerWrite` is the caller's to report (see complete_writes_locked).
FlushOutcome flush_writes_locked(std::unique_lock<std::mutex>& lock, int32_t socketId, uint64_t generation,
                                 uint64_t ownerWrite = 0) {
  FlushOutcome out;
  bool mine = false;  // this call holds the socket's flushing turn
  for (;;) {
    NetSocketEntry* e = find_socket_gen_locked(socketId, generation);
    if (!e) break;
    if (e->flushing && !mine) {
      e->flushRequested = 1;  // the thread that is flushing looks again before it stops
      break;
    }
    auto next =
        std::find_if(e->writeQueue.begin(), e->writeQueue.end(), [](const NetWriteRequest& w) { return !w.sent; });
    if (e->state != NetSocketState::Connected || !e->channel || e->destroyed || e->writeEnded ||
        next == e->writeQueue.end() || held_bytes(e->channel) >= kHandOverBytes) {
      if (mine && e->flushRequested) {
        e->flushRequested = 0;
        continue;
      }
      if (mine) e->flushing = 0;
      out.ending = e->endMode != NetEndMode::None && e->writeQueue.empty();
      break;
    }
    e->flushing = 1;
    e->flushRequested = 0;
    mine = true;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(next->length - next->handed, kHandOverBytes));
    // The request keeps only its length once every byte is handed over: a whole write
    // gives its bytes away, and a sliced one lets them go with its last slice.
    std::string slice;
    if (next->handed == 0 && length == next->length) {
      slice = std::move(next->data);
    } else {
      slice = next->data.substr(static_cast<size_t>(next->handed), length);
    }
    next->handed += length;
    if (next->handed == next->length) {
      next->sent = 1;
      std::string().swap(next->data);
    }
    ChannelPtr channel = e->channel;
    touch_activity(*e);
    lock.unlock();

    errno = 0;
    const int sent = channel->isOpened() ? channel->write(slice.data(), length) : -1;
    const int number = sent < 0 ? (channel->error() != 0 ? channel->error() : errno) : 0;

    lock.lock();
    e = find_socket_gen_locked(socketId, generation);
    if (sent < 0) {
      if (e) e->flushing = 0;
      out.failed = true;
      out.number = number;
      break;
    }
    if (!e) break;
    e->handedBytes += length;
    out.owner = e->owner;
    const Completion c = complete_writes_locked(*e, ownerWrite);
    out.wake = c.wake || out.wake;
    out.ownerWrite = c.ownerWrite || out.ownerWrite;
  }
  return out;
}

// The flush's wake, failure or end, after the lock is gone.
void finish_flush(int32_t socketId, uint64_t generation, const FlushOutcome& out) {
  if (out.wake) wake_context(out.owner);
  if (out.failed) {
    destroy_with_error(socketId, generation, make_net_error(out.number, "write", "", 0, "socket write failed"));
    return;
  }
  if (out.ending) apply_end_mode(socketId, generation);
}

}  // namespace

void flush_writes(int32_t socketId, uint64_t generation) {
  std::unique_lock lock(registry().mutex);
  const FlushOutcome out = flush_writes_locked(lock, socketId, generation);
  lock.unlock();
  finish_flush(socketId, generation, out);
}

void on_write_complete(int32_t socketId, uint64_t generation, const hv::SocketChannel* channel) {
  JSContext* owner = nullptr;
  Completion c;
  {
    std::lock_guard lock(registry().mutex);
    NetSocketEntry* e = find_socket_gen_locked(socketId, generation);
    if (!e || (channel && !is_socket_channel(*e, channel))) return;
    owner = e->owner;
    c = complete_writes_locked(*e);
  }
  if (c.wake) wake_context(owner);
  // The library took what it was given: the next slices may go, from the thread that is
  // flushing or, when none is, from here.
  if (c.more && channel) flush_writes(socketId, generation);
  if (c.ending) apply_end_mode(socketId, generation);
}

bool reports_write_complete(const hv::SocketChannel* channel) {
  // A write that went out whole at once reports on the writing thread, before its bytes
  // are counted as handed over; the flush that made it looks again right after.
  return hloop_in_loop_thread(hio_loop(channel->io()));
}

void on_channel_write_complete(int32_t socketId, uint64_t generation, const hv::SocketChannel* channel) {
  if (reports_write_complete(channel)) on_write_complete(socketId, generation, channel);
}

namespace {

// Read bytes of the socket `find` names under the lock: kept while it is paused, else a
// Data event.
template <typename Find>
void deliver_data(const hv::SocketChannel* channel, const hv::Buffer* buf, int32_t serverId, Find find) {
  std::string bytes(static_cast<const char*>(buf->data()), buf->size());
  JSContext* owner = nullptr;
  {
    std::lock_guard lock(registry().mutex);
    NetSocketEntry* e = find();
    if (!e || !is_socket_channel(*e, channel) || e->readEnded || e->destroyed) return;
    e->bytesRead += bytes.size();
    touch_activity(*e);
    if (e->paused) {
      e->pausedData.push_back(std::move(bytes));
      return;
    }
    owner = e->owner;
    // On the loop thread, which alone starts the socket's reading again, so the stop holds.
    if (e->queued.add(bytes.size())) hio_read_stop(channel->io());
    bool wake = false;
    NetEvent& ev = emplace_event_locked(owner, NetEventKind::Data, e->id, e->generation, wake);
    ev.serverId = serverId;
    ev.data = std::move(bytes);
    if (!wake) return;
  }
  wake_context(owner);
}

}  // namespace

void on_socket_data(int32_t socketId, uint64_t generation, const hv::SocketChannel* channel, const hv::Buffer* buf,
                    int32_t serverId) {
  deliver_data(channel, buf, serverId, [&] { return find_socket_gen_locked(socketId, generation); });
}

void on_server_socket_data(int32_t serverId, uint64_t serverGeneration, const hv::SocketChannel* channel,
                           const hv::Buffer* buf) {
  deliver_data(channel, buf, serverId, [&]() -> NetSocketEntry* {
    const NetServerEntry* s = find_server_locked(serverId);
    if (!s || s->generation != serverGeneration) return nullptr;
    const auto route = registry().channels.find(channel->id());
    if (route == registry().channels.end()) return nullptr;
    return find_socket_gen_locked(route->second.socketId, route->second.generation);
  });
}

void on_socket_eof(int32_t socketId, uint64_t generation, const hv::SocketChannel* channel) {
  NetRegistry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    NetSocketEntry* e = find_socket_gen_locked(socketId, generation);
    if (!e || e->destroyed || e->closed || !is_socket_channel(*e, channel) || e->readEnded) return;
    e->readEnded = 1;
    touch_activity(*e);
    if (e->endEmitted) return;
    e->endEmitted = 1;
  }
  queue_end_event(socketId, generation);
}

void on_socket_closed(int32_t socketId, uint64_t generation, const ChannelPtr& channel) {
  HeldEvents held;
  ChannelPtr dropped;
  NetRegistry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    NetSocketEntry* e = find_socket_gen_locked(socketId, generation);
    if (!e || e->closed) return;
    if (e->channel && channel && e->channel != channel) return;
    const int number = channel_error(channel);
    const bool expected =
        e->endMode == NetEndMode::Destroy || e->endMode == NetEndMode::DestroySoon || e->endMode == NetEndMode::Reset;
    const bool hadError = e->errored || (!expected && number != 0);
    std::optional<NetError> error;
    if (hadError && !e->errorEmitted) {
      NetError err = make_net_error(number, "read", "", 0, "socket error");
      if (!err.code.empty()) err.message = "read " + err.code;
      e->errorEmitted = 1;
      error = std::move(err);
    }
    bool end = false;
    if (!expected && !hadError && !e->endEmitted) {
      e->endEmitted = 1;
      e->readEnded = 1;
      end = true;
    }
    std::vector<NetEvent> failed;
    if (!e->writeQueue.empty()) {
      NetError werr;
      if (hadError) {
        if (error) werr = *error;
      } else {
        werr = make_net_error(0, "write", "", 0, "socket closed before write completed");
      }
      if (werr.code.empty()) werr.code = "ERR_STREAM_DESTROYED";
      fail_pending_writes(*e, werr, failed);
    }
    e->state = NetSocketState::Closed;
    e->writeEnded = e->destroyed = e->readEnded = e->closed = 1;
    e->errored = hadError ? 1 : 0;
    if (e->channel) r.channels.erase(e->channel->id());
    // The channel goes with the client that made it, or with the server's table; this is
    // the loop thread, where letting go of it is safe.
    dropped = std::move(e->channel);
    retire_client(e->owner, e->client);
    for (auto& a : e->attempts) retire_client(e->owner, a.client);
    e->attempts.clear();
    e->addresses.clear();
    e->attemptsInFlight = 0;
    if (!e->keepAfterClose) mark_remove_on_take_locked(*e);

    held.add_all(e->owner, failed);
    if (error) held.add(e->owner, make_error_event(socketId, generation, *error));
    if (end) held.add(e->owner, make_socket_event(NetEventKind::End, socketId, generation));
    NetEvent close = make_socket_event(NetEventKind::Close, socketId, generation);
    close.hadError = hadError ? 1 : 0;
    held.add(e->owner, std::move(close));
    account_server_close_locked(*e, held);
  }
  held.wake();
}

bool apply_end_mode(int32_t socketId, uint64_t generation) {
  NetEndMode mode;
  ChannelPtr channel;
  ClientPtr client;
  HeldEvents held;
  NetRegistry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    NetSocketEntry* e = find_socket_gen_locked(socketId, generation);
    if (!e || !e->writeQueue.empty() || e->state != NetSocketState::Connected || e->writeEnded) return false;
    mode = e->endMode;
    if (mode == NetEndMode::End) {
      e->writeEnded = 1;
      channel = e->channel;
    } else if (mode == NetEndMode::DestroySoon || mode == NetEndMode::Reset) {
      e->writeEnded = 1;
      e->destroyed = 1;
      channel = e->channel;
      client = e->client;
      account_server_close_locked(*e, held);
    } else {
      return false;
    }
  }
  if (mode == NetEndMode::End) {
    if (!channel) return false;
    errno = 0;
    const int rc = channel->isOpened() ? hio_shutdown_write_threadsafe(channel->io()) : -1;
    if (rc != 0) {
      const int number = errno;
      destroy_with_error(socketId, generation, make_net_error(number, "shutdown", "", 0, "shutdown write failed"));
      return false;
    }
    NetEvent ev;
    ev.kind = NetEventKind::Finish;
    ev.socketId = socketId;
    ev.generation = generation;
    queue_net_event(std::move(ev));
    return true;
  }
  held.wake();
  close_socket_channel(client, channel, mode == NetEndMode::Reset);
  return false;
}

void destroy_with_error(int32_t socketId, uint64_t generation, const NetError& error) {
  HeldEvents held;
  ClientPtr client;
  ChannelPtr channel;
  NetRegistry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    NetSocketEntry* e = find_socket_gen_locked(socketId, generation);
    if (!e || e->closed) return;
    e->destroyed = 1;
    e->errored = 1;
    e->endMode = NetEndMode::Destroy;
    std::vector<NetEvent> failed;
    fail_pending_writes(*e, error, failed);
    held.add_all(e->owner, failed);
    if (!e->errorEmitted) {
      e->errorEmitted = 1;
      held.add(e->owner, make_error_event(socketId, generation, error));
    }
    client = e->client;
    channel = e->channel;
  }
  held.wake();
  close_socket_channel(client, channel, false);
}

void close_socket_channel(const ClientPtr& client, const ChannelPtr& channel, bool reset) {
  if (channel) {
    hv::EventLoopPtr loop;
    {
      std::lock_guard lock(registry().mutex);
      loop = current_loop_locked();
    }
    // On the loop, where the io cannot close (and its descriptor be reused) under us.
    auto close = [channel, reset] {
      if (!channel->isOpened()) return;
      const int fd = hio_fd(channel->io());
      if (reset) {
        linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      } else {
        ::shutdown(fd, SHUT_RDWR);
      }
      channel->setStatus(hv::Channel::CLOSED);
      hio_close_threadsafe(channel->io());
    };
    if (loop) {
      loop->runInLoop(close);
    } else {
      close();
    }
    return;
  }
  if (client) {
    hv::EventLoopPtr loop;
    {
      std::lock_guard lock(registry().mutex);
      loop = current_loop_locked();
    }
    if (loop) loop->runInLoop([client] {
        if (client->channel && client->channel->status() != hv::Channel::CLOSED) client->closesocket();
      });
  }
}

bool attach_read_buffer(int32_t socketId, uint64_t generation, const ChannelPtr& channel) {
  ReadBufferPtr buffer;
  {
    std::lock_guard lock(registry().mutex);
    NetSocketEntry* e = find_socket_gen_locked(socketId, generation);
    if (!e || e->channel != channel) return false;
    if (!e->readBuffer) e->readBuffer = std::make_shared_for_overwrite<char[]>(kReadBufferSize);
    buffer = e->readBuffer;
  }
  // The entry keeps the buffer while the connection lives: it is let go on the loop after
  // the connection's close.
  if (channel->isOpened()) hio_set_readbuf(channel->io(), buffer.get(), kReadBufferSize);
  return true;
}

bool apply_nodelay(int fd, bool enable, NetError* error) {
  int on = enable ? 1 : 0;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) return true;
  if (error) *error = make_net_error(errno, "setsockopt", "", 0, "TCP_NODELAY failed");
  return false;
}

bool apply_keepalive(int fd, bool enable, int32_t delayMs, NetError* error) {
  int on = enable ? 1 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    if (error) *error = make_net_error(errno, "setsockopt", "", 0, "SO_KEEPALIVE failed");
    return false;
  }
  if (enable && delayMs >= 1 && tcp_keepalive(fd, true, delayMs) != 0) {
    if (error) *error = make_net_error(errno, "setsockopt", "", 0, "TCP keepalive delay failed");
    return false;
  }
  return true;
}

NetAddress format_socket_address(const sockaddr_u& addr) {
  NetAddress out;
  char text[64] = {};
  if (addr.sa.sa_family == AF_INET6) {
    if (inet_ntop(AF_INET6, &addr.sin6.sin6_addr, text, sizeof text)) out.address = text;
    out.port = ntohs(addr.sin6.sin6_port);
    out.family = 6;
  } else if (addr.sa.sa_family == AF_INET) {
    if (inet_ntop(AF_INET, &addr.sin.sin_addr, text, sizeof text)) out.address = text;
    out.port = ntohs(addr.sin.sin_port);
    out.family = 4;
  }
  return out;
}

NetAddress socket_address_of(int fd, bool local) {
  sockaddr_u addr{};
  socklen_t len = sizeof addr;
  const int rc = local ? ::getsockname(fd, &addr.sa, &len) : ::getpeername(fd, &addr.sa, &len);
  if (rc != 0) return {};
  return format_socket_address(addr);
}

}  // namespace net_detail

using namespace net_detail;

NetWriteResult NetMgr::Write(int32_t socketId, std::string bytes) {
  NetWriteResult result;
  std::unique_lock lock(registry().mutex);
  NetSocketEntry* e = find_socket_locked(socketId);
  if (!e || e->destroyed || e->writeEnded || e->endMode != NetEndMode::None ||
      (e->state != NetSocketState::Resolving && e->state != NetSocketState::Attempting &&
       e->state != NetSocketState::Connected)) {
    return result;
  }
  result.writeId = g_next_write_id.fetch_add(1);
  const uint64_t length = bytes.size();
  e->writeQueue.push_back({result.writeId, std::move(bytes), length, 0});
  e->bufferSize += length;
  e->bytesWritten += length;
  touch_activity(*e);
  result.belowHighWaterMark = e->bufferSize < e->highWaterMark ? 1 : 0;
  if (!result.belowHighWaterMark) e->needDrain = 1;
  result.bufferSize = e->bufferSize;
  result.accepted = 1;
  if (e->state != NetSocketState::Connected) return result;
  // Connected: hand the write over now, in the same hold of the lock.
  const uint64_t generation = e->generation;
  const FlushOutcome out = flush_writes_locked(lock, socketId, generation, result.writeId);
  e = out.failed ? nullptr : find_socket_gen_locked(socketId, generation);
  // Done here, the write has no event: the lock was held from its completion to this point
  // (nothing of the socket's is unsent after it), so the socket was not failed meanwhile.
  if (out.ownerWrite) result.completedSync = 1;
  if (e && !e->errored && !e->destroyed) {
    const uint64_t id = result.writeId;
    result.completedSync = result.completedSync || std::none_of(e->writeQueue.begin(), e->writeQueue.end(),
                                                                [id](const NetWriteRequest& w) { return w.writeId == id; });
    result.bufferSize = e->bufferSize;
  }
  lock.unlock();
  finish_flush(socketId, generation, out);
  return result;
}

namespace {

// Records how a socket is to end unless `refused` says it cannot end that way; the
// socket's generation when recorded.
template <typename Refused>
std::optional<uint64_t> record_end_mode(int32_t socketId, NetEndMode mode, Refused refused) {
  std::lock_guard lock(registry().mutex);
  NetSocketEntry* e = find_socket_locked(socketId);
  if (!e || refused(*e)) return std::nullopt;
  e->endMode = mode;
  return e->generation;
}

}  // namespace

int32_t NetMgr::End(int32_t socketId) {
  const auto generation = record_end_mode(socketId, NetEndMode::End, [](const NetSocketEntry& e) {
    return e.destroyed || e.writeEnded || e.endMode != NetEndMode::None;
  });
  if (!generation) return 0;
  return 1 + (apply_end_mode(socketId, *generation) ? 1 : 0);
}

void NetMgr::DestroySoon(int32_t socketId) {
  const auto generation = record_end_mode(socketId, NetEndMode::DestroySoon,
                                          [](const NetSocketEntry& e) { return e.destroyed || e.writeEnded; });
  if (generation) apply_end_mode(socketId, *generation);
}

void NetMgr::ResetAndDestroy(int32_t socketId) {
  const auto generation = record_end_mode(socketId, NetEndMode::Reset,
                                          [](const NetSocketEntry& e) { return e.destroyed || e.closed; });
  if (generation) apply_end_mode(socketId, *generation);
}

void NetMgr::Destroy(int32_t socketId) {
  HeldEvents held;
  ClientPtr client;
  ChannelPtr channel;
  std::vector<ClientPtr> attemptClients;
  hv::EventLoopPtr loop;
  NetRegistry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    NetSocketEntry* e = find_socket_locked(socketId);
    if (!e || e->destroyed || e->closed) return;
    e->destroyed = 1;
    e->endMode = NetEndMode::Destroy;
    std::vector<NetEvent> failed;
    fail_pending_writes(*e, destroyed_stream_error(), failed);
    held.add_all(e->owner, failed);
    account_server_close_locked(*e, held);
    client = e->client;
    channel = e->channel;
    for (auto& a : e->attempts) {
      if (a.client && a.client != client) attemptClients.push_back(a.client);
    }
    if (!client && !channel && attemptClients.empty()) {
      // Nothing to close: the socket is closed now.
      e->state = NetSocketState::Closed;
      e->readEnded = e->writeEnded = e->closed = 1;
      if (!e->keepAfterClose) mark_remove_on_take_locked(*e);
      held.add(e->owner, make_socket_event(NetEventKind::Close, socketId, e->generation));
    }
    loop = current_loop_locked();
  }
  held.wake();
  close_socket_channel(client, channel, false);
  for (auto& c : attemptClients) {
    if (loop) loop->runInLoop([c] {
        if (c->channel && c->channel->status() != hv::Channel::CLOSED) c->closesocket();
      });
  }
}

bool NetMgr::Pause(int32_t socketId) {
  ChannelPtr channel;
  hv::EventLoopPtr loop;
  {
    std::lock_guard lock(registry().mutex);
    NetSocketEntry* e = find_socket_locked(socketId);
    if (!e || e->destroyed) return false;
    e->paused = 1;
    channel = e->channel;
    loop = current_loop_locked();
  }
  if (channel && loop) loop->runInLoop([channel] {
      if (channel->isOpened()) channel->stopRead();
    });
  return true;
}

bool NetMgr::Resume(int32_t socketId) {
  ChannelPtr channel;
  hv::EventLoopPtr loop;
  JSContext* owner = nullptr;
  bool delivered = false;
  bool readEnded = false;
  bool wasPaused = false;
  uint64_t generation = 0;
  NetRegistry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    NetSocketEntry* e = find_socket_locked(socketId);
    if (!e || e->destroyed) return false;
    owner = e->owner;
    wasPaused = e->paused != 0;
    while (!e->pausedData.empty()) {
      NetEvent ev;
      ev.kind = NetEventKind::Data;
      ev.socketId = socketId;
      ev.serverId = e->serverId;
      ev.generation = e->generation;
      ev.data = std::move(e->pausedData.front());
      e->pausedData.pop_front();
      e->queued.add(ev.data.size());
      delivered = append_event_locked(owner, std::move(ev)) || delivered;
    }
    e->paused = 0;
    readEnded = e->readEnded;
    channel = e->channel;
    generation = e->generation;
    loop = current_loop_locked();
  }
  if (delivered) wake_context(owner);
  // Reading is stopped otherwise only by a full queue, which the owner's take starts again,
  // so an unpaused socket already reads, or will once its last resume or take reaches the
  // loop: a stream asks for more after every chunk, and posting to the loop each time would
  // wake its thread for nothing.
  // A connection that has seen the peer's end reads no more. The peer's end may arrive on the
  // loop before this runs there, so the record is looked at again on the loop, where the end
  // is recorded.
  if (wasPaused && channel && loop && !readEnded) apply_socket_reading(loop, socketId, generation);
  return true;
}

// On the loop, where the peer's end is recorded: a connection the peer ended, or one destroyed
// or closed, is not read again.
void net_detail::apply_socket_reading(const hv::EventLoopPtr& loop, int32_t socketId, uint64_t generation) {
  loop->queueInLoop([socketId, generation] {
    ChannelPtr channel;
    bool reads = false;
    {
      std::lock_guard lock(registry().mutex);
      const NetSocketEntry* e = find_socket_gen_locked(socketId, generation);
      if (!e || !e->channel || e->readEnded || e->destroyed || e->closed) return;
      channel = e->channel;
      reads = !e->paused && !e->queued.full();
    }
    if (!channel->isOpened()) return;
    if (reads) {
      channel->startRead();
    } else {
      channel->stopRead();
    }
  });
}

void NetMgr::SetTimeout(int32_t socketId, int64_t ms) {
  std::lock_guard lock(registry().mutex);
  NetSocketEntry* e = find_socket_locked(socketId);
  if (!e) return;
  e->timeoutMs = std::max<int64_t>(ms, 0);
  auto& timed = registry().owners[e->owner].timed;
  if (e->timeoutMs > 0) {
    timed.insert(socketId);
  } else {
    timed.erase(socketId);
  }
  e->timeoutFired = 0;
  e->lastActivityMs = now_ms();
}

bool NetMgr::SetNoDelay(int32_t socketId, bool enable) {
  ChannelPtr channel;
  {
    std::lock_guard lock(registry().mutex);
    NetSocketEntry* e = find_socket_locked(socketId);
    if (!e || e->destroyed) return false;
    e->noDelay = enable ? 1 : 0;
    channel = e->channel;
  }
  if (!channel || !channel->isOpened()) return true;
  return apply_nodelay(hio_fd(channel->io()), enable, nullptr);
}

bool NetMgr::SetKeepAlive(int32_t socketId, bool enable, int32_t initialDelayMs) {
  if (initialDelayMs < 0) return false;
  ChannelPtr channel;
  {
    std::lock_guard lock(registry().mutex);
    NetSocketEntry* e = find_socket_locked(socketId);
    if (!e || e->destroyed) return false;
    e->keepAlive = enable ? 1 : 0;
    e->keepAliveInitialDelay = initialDelayMs;
    channel = e->channel;
  }
  if (!channel || !channel->isOpened()) return true;
  return apply_keepalive(hio_fd(channel->io()), enable, initialDelayMs, nullptr);
}

}  // namespace NodeCompat
