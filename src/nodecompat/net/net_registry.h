#pragma once

// NetMgr's records, its registry and the routines its parts share. Internal to the library.
//
// One mutex guards every container and every field of every entry, on script threads and on
// the net loop alike. It is never held while calling into the event library (except to make
// a new client object), while waiting for the loop, or while waking a context. Callbacks on
// the loop carry ids and generations, never entries.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "evlib/event_loop_thread.h"
#include "evlib/sockaddr_u.h"
#include "evlib/tcp_client.h"
#include "evlib/tcp_server.h"
#include "nodecompat/core/queue_charge.h"
#include "nodecompat/net/net_types.h"

namespace NodeCompat::net_detail {

using ClientPtr = std::shared_ptr<hv::TcpClient>;
using ServerPtr = std::shared_ptr<hv::TcpServer>;
using ChannelPtr = std::shared_ptr<hv::SocketChannel>;
// A connection's read buffer, left uninitialised: the kernel writes what is read, and the
// pages no read reaches are never touched (many idle sockets stay cheap).
using ReadBufferPtr = std::shared_ptr<char[]>;

constexpr uint64_t kDefaultHighWaterMark = 16384;
constexpr size_t kReadBufferSize = 65536;

enum class NetSocketState : int32_t { Idle = 0, Resolving = 1, Attempting = 2, Connected = 3, Closed = 4 };
enum class NetEndMode : int32_t { None = 0, End = 1, Destroy = 2, DestroySoon = 3, Reset = 4 };
enum class NetServerState : int32_t { Idle = 0, Listening = 1, Closing = 2, Closed = 3 };

struct NetResolvedAddress {
  sockaddr_u sockaddr{};
  NetAddress address;
};

struct NetConnectAttempt {
  ClientPtr client;
  uint8_t started = 0;
  uint8_t finished = 0;
  uint8_t timedOut = 0;
  uint8_t abandoned = 0;
};

struct NetWriteRequest {
  uint64_t writeId = 0;
  std::string data;
  uint64_t length = 0;
  uint8_t sent = 0;     // every byte handed to the event library
  uint64_t handed = 0;  // bytes handed so far
};

// Writes reach the event library in slices of at most this many bytes, and only while it
// holds fewer than this many unsent: a large write, or a writer that ignores the drain
// signal, waits in the socket's own queue instead of running into the library's bound.
constexpr uint64_t kHandOverBytes = 1u << 20;

// What one socket's read data may hold in its owner's queue before the socket stops reading:
// several reads of a fast peer per turn, and no more than a slow script works through in a
// turn or two.
constexpr uint64_t kQueuedReadLimit = 1u << 20;

struct NetSocketEntry {
  int32_t id = 0;
  int32_t serverId = 0;
  JSContext* owner = nullptr;
  uint8_t keepAfterClose = 0;
  uint64_t generation = 0;
  NetSocketState state = NetSocketState::Idle;
  NetEndMode endMode = NetEndMode::None;
  ClientPtr client;
  ChannelPtr channel;
  ReadBufferPtr readBuffer;
  uint8_t allowHalfOpen = 0;
  uint8_t paused = 0;
  uint8_t noDelay = 0;
  uint8_t keepAlive = 0;
  int32_t keepAliveInitialDelay = 0;
  uint64_t highWaterMark = kDefaultHighWaterMark;
  NetConnectOptions connectOptions;
  std::vector<NetResolvedAddress> addresses;
  std::vector<NetConnectAttempt> attempts;
  uint64_t nextAttempt = 0;
  int32_t attemptsInFlight = 0;
  int32_t lastError = 0;
  std::vector<NetError> attemptErrors;
  std::vector<NetAddress> attemptedAddresses;
  int64_t lastActivityMs = 0;
  int64_t timeoutMs = 0;
  uint8_t timeoutFired = 0;
  uint8_t readEnded = 0;
  uint8_t writeEnded = 0;
  uint8_t destroyed = 0;
  uint8_t errored = 0;
  uint8_t errorEmitted = 0;
  uint8_t endEmitted = 0;
  uint8_t closed = 0;
  uint8_t needDrain = 0;
  uint8_t removeOnTake = 0;
  uint8_t countedByServer = 0;
  std::deque<NetWriteRequest> writeQueue;
  // Bytes of the writes at the front of the queue that the event library has taken; those
  // it no longer holds are out, and their writes are done.
  uint64_t handedBytes = 0;
  // One thread hands writes over at a time, so they reach the connection in queue order;
  // a flush asked for meanwhile makes that thread look again before it stops.
  uint8_t flushing = 0;
  uint8_t flushRequested = 0;
  std::deque<std::string> pausedData;
  // The socket's Data events in its owner's queue: it reads only while this is not full and
  // the script has not paused it.
  QueueCharge<NetEvent> queued{kQueuedReadLimit};
  uint64_t bufferSize = 0;
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;
  NetAddress local;
  NetAddress remote;
};

struct NetServerEntry {
  int32_t id = 0;
  JSContext* owner = nullptr;
  uint64_t generation = 0;
  ServerPtr server;
  // The io id of the listening socket once accepting has started (read and written on the
  // net loop only).
  std::shared_ptr<uint32_t> listenerId;
  uint8_t allowHalfOpen = 0;
  uint8_t pauseOnConnect = 0;
  uint8_t noDelay = 0;
  uint8_t keepAlive = 0;
  int32_t keepAliveInitialDelay = 0;
  uint64_t highWaterMark = kDefaultHighWaterMark;
  std::string host;
  int32_t port = 0;
  int32_t backlog = 511;
  uint8_t ipv6Only = 0;
  uint8_t reusePort = 0;
  NetAddress bound;
  NetServerState state = NetServerState::Idle;
  int32_t connections = 0;
  int32_t maxConnections = -1;
};

struct ChannelRoute {
  int32_t socketId = 0;
  uint64_t generation = 0;
};

struct RetiredClient {
  JSContext* owner = nullptr;
  ClientPtr client;
};

struct RetiredServer {
  JSContext* owner = nullptr;
  ServerPtr server;
  std::shared_ptr<uint32_t> listenerId;
};

// What TakeEvents and NextTimeout look at for one owner, so that a turn costs nothing per
// open socket: the sockets with an idle timeout, and those to erase once closed.
struct OwnerIndex {
  std::unordered_set<int32_t> timed;
  std::vector<int32_t> removals;
};

struct NetRegistry {
  std::mutex mutex;
  std::unordered_map<int32_t, std::unique_ptr<NetSocketEntry>> sockets;
  std::unordered_map<uint32_t, ChannelRoute> channels;
  std::unordered_map<int32_t, std::unique_ptr<NetServerEntry>> servers;
  // Kept across turns (TakeEvents leaves a reserved empty vector), so a busy owner's queue
  // does not regrow from nothing every turn.
  std::unordered_map<JSContext*, std::vector<NetEvent>> queues;
  std::unordered_map<JSContext*, OwnerIndex> owners;
  std::vector<RetiredClient> retiredClients;
  std::vector<RetiredServer> retiredServers;
  std::shared_ptr<hv::EventLoopThread> loopThread;
  hv::EventLoopPtr loop;
};

NetRegistry& registry();

// Ids of created and accepted sockets alike: from 1, never reused.
int32_t next_socket_id();

NetSocketEntry* find_socket_locked(int32_t id);
NetServerEntry* find_server_locked(int32_t id);
// The socket with this id and generation, else null (lock held).
NetSocketEntry* find_socket_gen_locked(int32_t id, uint64_t generation);

int64_t now_ms();
void touch_activity(NetSocketEntry& e);
// Sets removeOnTake: the owner's next TakeEvents after the close erases the socket.
void mark_remove_on_take_locked(NetSocketEntry& e);

NetError make_net_error(int32_t number, const std::string& syscall, const std::string& address, int32_t port,
                        const std::string& fallback);

// Events made while the registry lock is held, queued before it goes: a socket that closes
// may be erased by its owner's next TakeEvents as soon as the lock is free, and its last
// events with it, were they queued later. The owners are woken after unlocking.
class HeldEvents {
 public:
  void add(JSContext* owner, NetEvent event);  // lock held
  void add_all(JSContext* owner, std::vector<NetEvent>& events);
  void wake();  // lock released
 private:
  std::vector<JSContext*> owners_;
};

NetEvent make_socket_event(NetEventKind kind, int32_t socketId, uint64_t generation);
NetEvent make_error_event(int32_t socketId, uint64_t generation, const NetError& error);

void queue_net_event(NetEvent event);
// Two events of one socket under one lock: the owner takes them in one batch, one right
// after the other (a connection's Connect and Ready).
void queue_net_event_pair(NetEvent first, NetEvent second);
void queue_end_event(int32_t socketId, uint64_t generation);
void queue_server_close_event(int32_t serverId, uint64_t serverGeneration);
// Appends to the owner's queue directly (lock held). True when the queue was empty: then
// the caller wakes the owner after unlocking. While the queue holds events the owner has
// been woken and has yet to take them, so one wake serves every event that joins it.
bool append_event_locked(JSContext* owner, NetEvent event);
// The same for an event made in place in the queue (for the frequent kinds: no copy of the
// large record); the reference holds until the lock goes.
NetEvent& emplace_event_locked(JSContext* owner, NetEventKind kind, int32_t socketId, uint64_t generation,
                               bool& wake);

// The net loop, started when it does not run (lock held).
hv::EventLoopPtr net_shared_loop();
// Returns once the loop has run everything queued to it before the call.
void quiesce_net_loop(const hv::EventLoopPtr& loop);
// The loop when it runs, else null (lock held).
hv::EventLoopPtr current_loop_locked();

// Has the net loop read the socket, or not, as its pause and queue charge stand when the post
// runs there.
void apply_socket_reading(const hv::EventLoopPtr& loop, int32_t socketId, uint64_t generation);

void retire_client(JSContext* owner, ClientPtr& slot);
void retire_server(JSContext* owner, ServerPtr& slot, const std::shared_ptr<uint32_t>& listenerId);

// Event-library objects are let go on the net loop, after everything queued before, so
// that no callback of theirs runs while they go. Inline when there is no loop.
void close_client_on_loop(const hv::EventLoopPtr& loop, ClientPtr client);
void close_server_on_loop(const hv::EventLoopPtr& loop, ServerPtr server, std::shared_ptr<uint32_t> listenerId,
                          bool stop);
void release_on_loop(const hv::EventLoopPtr& loop, ChannelPtr channel, ReadBufferPtr buffer);

// Socket I/O shared with connect and accept.
void flush_writes(int32_t socketId, uint64_t generation);
void on_write_complete(int32_t socketId, uint64_t generation, const hv::SocketChannel* channel);
// Whether a connection's write-complete callback is one to act on (it runs on the loop).
bool reports_write_complete(const hv::SocketChannel* channel);
// The connection's write-complete callback.
void on_channel_write_complete(int32_t socketId, uint64_t generation, const hv::SocketChannel* channel);
void on_socket_data(int32_t socketId, uint64_t generation, const hv::SocketChannel* channel, const hv::Buffer* buf,
                    int32_t serverId);
// Data on an accepted connection, found through the channel map while the server is the
// same listen.
void on_server_socket_data(int32_t serverId, uint64_t serverGeneration, const hv::SocketChannel* channel,
                           const hv::Buffer* buf);
void on_socket_eof(int32_t socketId, uint64_t generation, const hv::SocketChannel* channel);
void on_socket_closed(int32_t socketId, uint64_t generation, const ChannelPtr& channel);
bool apply_end_mode(int32_t socketId, uint64_t generation);
void destroy_with_error(int32_t socketId, uint64_t generation, const NetError& error);
void fail_pending_writes(NetSocketEntry& e, const NetError& error, std::vector<NetEvent>& out);
void close_socket_channel(const ClientPtr& client, const ChannelPtr& channel, bool reset);
bool attach_read_buffer(int32_t socketId, uint64_t generation, const ChannelPtr& channel);
bool apply_nodelay(int fd, bool enable, NetError* error);
bool apply_keepalive(int fd, bool enable, int32_t delayMs, NetError* error);
NetAddress socket_address_of(int fd, bool local);
NetAddress format_socket_address(const sockaddr_u& addr);
// Server connection accounting (lock held): when the socket's server becomes Closed, its
// ServerClose goes to `held`.
void account_server_close_locked(NetSocketEntry& e, HeldEvents& held);

}  // namespace NodeCompat::net_detail
