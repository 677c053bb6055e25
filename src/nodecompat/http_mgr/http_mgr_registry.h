#pragma once

// HttpMgr's process-wide state: the tables of every kind of object, the owner queues, the id
// and generation counters, and the one mutex that guards them all. Internal to the manager's
// translation units.
//
// Lock discipline: every operation and loop callback takes `mutex`, looks its record up by
// id, checks generation (and owner), changes the record, copies out the shared references it
// needs and lets go. Nothing that can call back into the manager runs with the mutex held:
// closing connections, aborting exchanges, stopping servers, dropping the last reference of
// a client or server, waking owners.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "evlib/hio_bytes.h"
#include "evlib/hssl.h"
#include "evlib/http_client.h"
#include "evlib/http_client_exchange.h"
#include "evlib/http_message.h"
#include "nodecompat/http_mgr/http_event.h"
#include "nodecompat/http_mgr/http_mgr_types.h"
#include "nodecompat/core/queue_charge.h"

namespace hv {
class HttpServer;
struct HttpService;
}  // namespace hv

namespace NodeCompat {

// One TLS context of the event library, freed when the last holder lets go.
class HttpSslContext {
 public:
  explicit HttpSslContext(hssl_ctx_t ctx) : ctx_(ctx) {}
  ~HttpSslContext() { hssl_ctx_free(ctx_); }
  HttpSslContext(const HttpSslContext&) = delete;
  HttpSslContext& operator=(const HttpSslContext&) = delete;
  hssl_ctx_t get() const { return ctx_; }

 private:
  hssl_ctx_t ctx_;
};
using HttpSslContextPtr = std::shared_ptr<HttpSslContext>;

// What one listen of a server shares with its loop callbacks.
struct HttpServerRuntime {
  std::shared_ptr<hv::HttpService> service;
  bool tls = false;
  bool requestPeerCertificate = false;
  HttpSslContextPtr tlsContext;
  std::unordered_map<std::string, HttpSslContextPtr> sniContexts;  // lower-case name
  std::shared_ptr<hv::HttpServer> server;
};

// The most events an owner's turn takes; the rest wait for its next turn, which runs the
// timers that came due first. A peer that floods tiny body pieces would otherwise hold the
// script's loop in one drain for seconds while its timers wait.
inline constexpr size_t kMaxEventsPerTake = 1024;
// What one response or connection may hold in its owner's queue: enough for several reads of
// a fast peer per turn, small beside a large body.
inline constexpr uint64_t kQueuedBodyLimit = 4u << 20;

struct RequestWriteItem {
  int32_t kind = 0;  // 0 head, 1 data, 2 end (the exchange's item numbers)
  int32_t writeId = 0;
  hio_bytes data;
};

struct RequestEntry {
  int32_t id = 0;
  uint64_t generation = 0;
  JSContext* owner = nullptr;
  HttpRequestPtr request;
  HttpHeaderPairs rawHeaders;
  bool setHost = true;
  std::deque<RequestWriteItem> writeQueue;
  uint64_t bufferedBytes = 0;
  uint64_t bodyBytes = 0;  // every body byte the script wrote
  uint64_t pendingDataWrites = 0;
  uint64_t highWaterMark = 65536;
  bool customLookup = false;
  uint64_t maxHeaderSize = 0;
  std::string connectAddress;
  int32_t family = 0;
  std::string localAddress;
  int32_t localPort = 0;
  std::string servername;
  std::string cert;
  std::string key;
  std::string ca;
  bool rejectUnauthorized = true;
  bool https = false;
  bool tlsContextFailed = false;
  HttpSslContextPtr tlsContext;
  bool noDelay = true;
  bool keepAlive = false;
  int32_t keepAliveInitialDelay = 0;
  int32_t timeout = 0;
  bool ended = false;
  bool endWritten = false;  // the exchange reported the end written
  bool startRequested = false;
  bool submitted = false;
  bool headersLocked = false;
  bool headFlushQueued = false;
  bool pumping = false;
  bool needDrain = false;
  bool destroyed = false;
  bool headSeen = false;
  bool bodySeen = false;
  // The response's head and body pieces parsed from the read being handled: queued for the
  // owner together at its end, or with the response's end when the same read completes it.
  std::vector<HttpEvent> stagedBody;
  bool complete = false;
  bool failed = false;
  bool connected = false;
  bool socketClosed = false;
  // The peer ended its data: a response this ends leaves no connection to pool.
  bool peerEnded = false;
  // The connection was reset while the response read to its close was arriving.
  int32_t resetAtEnd = 0;
  // The response ended before the body went out: the body goes on, and the request's last
  // event is its connection's close or, when the connection failed, the failure.
  bool bodyPending = false;
  // The pool connection the request was given had served an earlier request.
  bool socketReused = false;
  // Why the response could not be parsed (a parser code and its description), if it could not.
  std::string parseErrorCode;
  std::string parseErrorReason;
  bool keepSocket = false;
  int32_t keepAliveHintMs = -1;
  bool timeoutReported = false;
  int32_t socketError = 0;
  bool tlsFailure = false;
  std::string errorCode;
  std::string errorMessage;
  std::string errorSyscall;
  std::string tlsVerifyCode;
  std::string tlsVerifyMessage;
  int64_t lastActivity = 0;
  int32_t agentId = -1;
  std::string poolKey;
  bool socketAssigned = false;
  bool privateClient = false;
  std::shared_ptr<hv::HttpClient> client;
  hv::HttpClientExchangePtr exchange;
  bool readPaused = false;  // the owner's response stream is full
  // Response events (body and informational) queued for the owner and not yet taken; the
  // exchange stops reading while the queue is full (see the server connection's charge of the
  // same name).
  QueueCharge<HttpEvent> queued{kQueuedBodyLimit};
  // The connection's handshake verified; carried into reused pooled connections.
  bool tlsVerified = false;
};

struct AgentSocket {
  std::shared_ptr<hv::HttpClient> client;
  int32_t boundRequestId = 0;  // 0 free
  uint64_t lruSequence = 0;
  int64_t idleSince = 0;
  int32_t idleTimeout = 0;
  uint64_t socketId = 0;
  // The pooled connection's handshake verified (a reused connection reports it again).
  bool tlsVerified = false;
  // Its response was read whole, but the owner has not seen that response end: the connection
  // stays with its request (boundRequestId, heldGeneration) until then, and goes back to the
  // pool only from that end, so a request destroyed first never hands its connection on.
  bool held = false;
  uint64_t heldGeneration = 0;
  int32_t heldKeepAliveHintMs = -1;
};

struct AgentEntry {
  int32_t id = 0;
  uint64_t generation = 0;
  JSContext* owner = nullptr;
  bool keepAlive = false;
  int64_t maxSockets = -1;
  int64_t maxTotalSockets = -1;
  int64_t maxFreeSockets = 256;
  int32_t scheduling = 1;
  int32_t keepAliveMsecs = 1000;
  int32_t timeout = 0;
  int32_t agentKeepAliveTimeoutBuffer = 1000;
  bool destroyed = false;
  uint64_t activeSockets = 0;
  uint64_t freeSequence = 1;
  std::deque<int32_t> pendingRequests;
  std::unordered_map<std::string, std::vector<AgentSocket>> origins;
};

// One request bound to a client, to be submitted once the mutex is released.
struct DispatchWork {
  int32_t requestId = 0;
  uint64_t generation = 0;
  HttpRequestPtr request;
  std::shared_ptr<hv::HttpClient> client;
};
using DispatchWorkList = std::vector<DispatchWork>;

// Work that must run after the mutex is released, in order.
using HttpAfterUnlock = std::vector<std::function<void()>>;
// Work after a take's unlock that may add events to the take's result.
using HttpTakeAfterUnlock = std::vector<std::function<void(std::vector<HttpEvent>&)>>;

// The registry's mutex. Every hold is a short step (a look-up and a few field changes), and
// a server's loop thread and its owner's thread take it in turn for every request: one that
// finds it held spins for about as long as such a step before it sleeps, since the sleep and
// the wake that ends it cost many times the wait, and most of all under a hypervisor.
class HttpRegistryMutex {
 public:
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (mutex_.try_lock()) return held();
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mutex_.lock();
    held();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    held();
    return true;
  }
  void unlock() {
    holder_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  // Only the holder ever finds its own id here, so a relaxed read answers for this thread.
  bool held_by_this_thread() const {
    return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  void held() { holder_.store(std::this_thread::get_id(), std::memory_order_relaxed); }

  static constexpr int kSpins = 100;
  std::mutex mutex_;
  std::atomic<std::thread::id> holder_{};
};

// Clients whose last reference went where a client may not end, each waiting for its owner's
// next take (or its release) to end it. A lock of its own: a reference can go with the
// registry's mutex held.
class DeferredClientReleases {
 public:
  // Parks the client for its owner's next take. An owner already released takes nothing
  // again, so its client ends at once on a thread of its own instead.
  void add(JSContext* owner, std::shared_ptr<hv::HttpClient> client);
  // The owner's clients (every owner's for null), to be dropped outside any lock.
  std::vector<std::shared_ptr<hv::HttpClient>> take(JSContext* owner);
  // The owner (every owner for null) is gone: its parked clients, to be dropped outside any
  // lock; its clients that reach `add` later end at once.
  std::vector<std::shared_ptr<hv::HttpClient>> release(JSContext* owner);
  // The owner makes clients again (a new context where a released one was).
  void owner_in_use(JSContext* owner);
  // Keeps a private client (one request's own) that its last holder let go, for the owner's
  // next request without an agent, unless the owner is released or already has
  // kSpareClients kept: true when kept. Its connections close, and its loop thread serves
  // that next request: starting a thread for each such request and joining it afterwards
  // cost more than all the rest of a request over a new connection.
  bool keep_spare(JSContext* owner, hv::HttpClient* client);
  // A kept client of the owner, else null.
  std::unique_ptr<hv::HttpClient> take_spare(JSContext* owner);

 private:
  static constexpr size_t kSpareClients = 4;
  bool released_locked(JSContext* owner) const;

  std::mutex mutex_;
  std::vector<std::pair<JSContext*, std::shared_ptr<hv::HttpClient>>> clients_;
  std::vector<std::pair<JSContext*, std::unique_ptr<hv::HttpClient>>> spares_;
  std::unordered_set<JSContext*> released_;
  // After a release of every owner, the owners seen in use since.
  bool all_released_ = false;
  std::unordered_set<JSContext*> in_use_since_all_released_;
};

struct OwnerTakeRecord {
  size_t room = 0;
  int64_t takenAtNs = 0;
};

struct HttpRegistry {
  HttpRegistryMutex mutex;  // http_mgr_mutex

  std::unordered_map<int32_t, RequestEntry> request_table;
  std::unordered_map<int32_t, AgentEntry> agent_table;
  std::unordered_map<JSContext*, int32_t> default_agent_table;
  std::unordered_map<JSContext*, std::vector<HttpEvent>> owner_event_queues;
  // Per owner, of its last take: how many events its next queue makes room for at once (the
  // take's count, so a busy owner's queue does not grow, moving every event, step by step
  // each turn) and when it took them.
  std::unordered_map<JSContext*, OwnerTakeRecord> owner_takes;
  DeferredClientReleases deferred_client_releases;
  std::vector<JSContext*> pending_wake_owners;
  std::unordered_map<JSContext*, std::unordered_map<std::string, HttpSslContextPtr>> client_tls_context_cache;
};

// The one registry of the process.
HttpRegistry& http_registry();

// Steady clock in whole milliseconds.
int64_t steady_now_ms();
int64_t steady_now_ns();

// Counters. Ids run from 1 to INT32_MAX and wrap to 1; the object ids skip ids that are still
// live (callers hold the mutex for those). Write ids are shared by the whole process and
// never 0.
uint64_t next_generation();
int32_t next_write_id();
uint64_t next_exchange_token();
int32_t next_request_id_locked();
int32_t next_agent_id_locked();
// Draws from an id counter of a kind this file does not know (servers, responses): wraps to
// 1 and skips ids for which `live` holds. Callers hold the mutex when `live` reads a table.
int32_t draw_wrapping_id(std::atomic<int32_t>& counter, const std::function<bool(int32_t)>& live);
// Test seam: the next object and write ids drawn.
void set_http_id_counters_for_testing(int32_t next);

RequestEntry* find_http_request_locked(int32_t id);
// Whether the script wrote exactly the body the request's Content-Length declares: the wire
// then holds the whole request, whether or not its end was called yet.
bool request_body_whole_locked(const RequestEntry& entry);

// Matches the event against the registry, queues it for its owner and wakes the owner
// (unless a wake is already on its way: see append_owner_event_locked).
void push_http_event(HttpEvent event);
// For producers that hold the mutex and have already found the object's owner. True when the
// event is the first since the owner's last take: only then does the owner need a wake, as
// the first event's wake brings it to take the ones queued after it too.
bool append_owner_event_locked(JSContext* owner, HttpEvent&& event);
// A client of `owner` for `host`:`port`. Its last reference may go anywhere: on an event-loop
// thread (the client's own, as a rule, where it would end under its own handler and leave its
// loop thread detached) or with the registry's mutex held (where ending it joins a loop thread
// that may be waiting for that mutex), the client waits among the owner's deferred releases
// instead, so no caller has to know where it stands when it lets go.
// A private client (`spare_on_release`) goes back to the owner's kept clients when there is
// room, and comes from them when one is kept.
std::shared_ptr<hv::HttpClient> make_owned_http_client(const std::string& host, int port, bool https,
                                                       JSContext* owner, bool spare_on_release = false);
// Owners given events under the mutex, woken once each by wake_pending_owners.
void add_pending_wake_locked(JSContext* owner);
void wake_pending_owners();
// Wakes an owner that was given events (null: nobody). On a running event loop's thread the
// wake waits for the end of the loop's iteration (see the loop wakes in the registry).
void wake_owner_after_loop_turn(JSContext* owner);
// An event loop's thread as its loop stops: the owners still to wake are woken, and a later
// wake from the thread goes at once.
void disarm_loop_wakes();

// The server half of the registry. These are the points where the server tables join the
// queue operations; each is called with the mutex held.
namespace http_server_hooks {
// Steps of the push that match server, response and upgraded-socket ids. True keeps the
// event and sets `owner`; only called when serverId or responseId is not 0.
bool match_event_locked(const HttpEvent& event, JSContext*& owner);
// The take's server sweep: events go to `out`, after-unlock work (connection closes, server
// stops with their ServerClose events) to `after`.
void sweep_locked(JSContext* owner, int64_t now, std::vector<HttpEvent>& out, HttpTakeAfterUnlock& after);
// The owner's earliest server deadline folded into `result` (remaining ms).
void next_timeout_locked(JSContext* owner, int64_t now, int64_t& result);
// Erases the owner's responses, upgraded sockets and servers (all for null); closes and stops
// go to `after`.
void release_owner_locked(JSContext* owner, HttpAfterUnlock& after);
}  // namespace http_server_hooks

}  // namespace NodeCompat
