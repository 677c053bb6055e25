#pragma once

// The records of the server half and the inner steps its files share. Records are read and
// written only under `HttpRegistry::http_mgr_mutex`; loop threads carry ids and
// generations, never pointers to records.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "evlib/event_loop.h"
#include "evlib/hio.h"
#include "evlib/http_hijack.h"
#include "evlib/http_response_writer.h"
#include "evlib/http_server.h"
#include "evlib/http_service.h"
#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/http_mgr/http_mgr_registry.h"

namespace NodeCompat {

// The manager's one mutex, which guards the server tables too.
inline HttpRegistryMutex& http_mgr_mutex() { return http_registry().mutex; }

using HttpServerRuntimePtr = std::shared_ptr<HttpServerRuntime>;

// Unsent answer bytes past which a connection reads no further requests: a peer that pipelines
// requests without reading the answers would otherwise have them, and the responses that wait
// for them to be sent, pile up without bound.
inline constexpr size_t kUnsentAnswerLimit = 64u << 10;

struct ServerResponseEntry;

struct PendingServerWrite {
  int32_t responseId = 0;
  uint64_t responseGeneration = 0;
  uint64_t serverGeneration = 0;
  JSContext* owner = nullptr;
  int32_t token = 0;
  uint64_t byteCount = 0;
  bool submitted = false;
};

struct ServerConnectionEntry {
  uint32_t id = 0;
  uint64_t generation = 0;
  int32_t descriptor = -1;
  hio_t* socket = nullptr;
  std::shared_ptr<const HttpTlsInfo> tls;
  hv::EventLoopPtr loop;
  std::string remoteAddress;
  int32_t remotePort = 0;
  int64_t connectedAt = 0;
  int64_t requestStartedAt = 0;
  int64_t lastActivity = 0;
  int64_t idleSince = 0;
  uint64_t requestSequence = 0;
  uint64_t activeResponses = 0;
  bool inMessage = false;
  bool reading = false;
  bool headComplete = false;
  bool requestComplete = false;
  bool idle = true;
  bool closing = false;
  bool timeoutReported = false;
  // The inactivity time-out set on this connection's own socket, which replaces the server's
  // `timeout` for it (0 turns it off); -1 while none was set.
  int32_t socketTimeout = -1;
  // The owner was told of a client error (a request that failed to parse or timed out): the
  // connection is the owner's to answer with raw bytes and to close.
  bool failed = false;
  // The request whose head came last switches protocols (CONNECT, or an upgrade the owner
  // listens for): the server's upgrade handler takes the connection.
  bool upgradeTaken = false;
  bool readPaused = false;  // the owner's request stream is full
  // Body events queued for the owner and not yet taken by its turn. Once full the
  // connection stops reading until a turn takes them: an owner slower than its peer (even
  // one reading in flowing mode, whose pushes never fail) cannot make the queue grow
  // without bound.
  QueueCharge<HttpEvent> queued{kQueuedBodyLimit};
  // Answers the peer has not read passed kUnsentAnswerLimit: the connection reads no further
  // requests until its socket has sent them all.
  bool answersBacked = false;
  int32_t currentResponse = 0;
  int32_t upgradedSocket = 0;
  std::deque<int32_t> waitingResponses;
  std::set<int32_t> responses;
  std::deque<PendingServerWrite> pendingWrites;
  uint64_t pendingBytes = 0;
  uint64_t inFlightWrites = 0;
  bool progressPending = false;
  bool broken = false;
  uint64_t holds = 0;
  std::vector<std::function<void()>> deferredOperations;
  // The end of a response that goes whole, when it is the only operation the holds kept
  // back: the release may write it from the owner's thread (see EndServerResponse).
  struct HeldWholeEnd {
    int32_t responseId = 0;
    uint64_t generation = 0;
    std::shared_ptr<ServerResponseEntry> record;  // the held operation's, with the head
    std::shared_ptr<std::string> lastBytes;
  } heldWholeEnd;
  bool closeWhenRequestComplete = false;
  int32_t lastRequestResponse = 0;
  uint64_t lastRequestGeneration = 0;
  JSContext* lastRequestOwner = nullptr;
};

struct ServerEntry {
  int32_t id = 0;
  uint64_t generation = 0;
  JSContext* owner = nullptr;
  HttpServerRuntimePtr runtime;
  std::string host;
  int32_t port = 0;
  ServerState state = ServerState::Created;
  HttpServerOptions options;
  HttpListenOptions listenOptions;
  std::unordered_map<uint32_t, ServerConnectionEntry> connections;
  uint64_t activeResponses = 0;
  int64_t lastSweepTime = 0;
  bool upgradeListened = false;
};

struct ServerResponseEntry {
  int32_t id = 0;
  uint64_t generation = 0;
  uint64_t serverGeneration = 0;
  int32_t serverId = 0;
  JSContext* owner = nullptr;
  HttpServerRuntimePtr runtime;
  hv::HttpResponseWriterPtr writer;
  HttpRequestPtr request;
  std::string savedExpect;
  hv::EventLoopPtr loop;
  int32_t status = 200;
  std::string reason;
  std::unordered_map<std::string, std::string> headers;
  std::vector<std::string> headerOrder;
  std::unordered_map<std::string, std::vector<std::string>> headerValueLists;
  bool sendDate = true;
  bool deferredClose = false;
  std::unordered_map<std::string, std::string> trailers;
  std::string method;
  std::string url;
  // The request's HTTP version, which the response answers with.
  int32_t httpMajor = 1;
  int32_t httpMinor = 1;
  int32_t connectionId = 0;
  bool headSent = false;
  // The framing, set once as the head is taken (frame_response_locked); the only place the
  // script's framing headers are read.
  bool chunked = false;
  bool hasContentLength = false;
  // The script named the codings itself (Transfer-Encoding): the head carries its line as set
  // and no length of ours.
  bool scriptCodings = false;
  bool bodyForbidden = false;
  // Head and body go in one write at the end, with the body's length.
  bool whole = false;
  // The script called end: its answer is given, though its end step may still wait for the
  // writes before it.
  bool endCalled = false;
  bool ended = false;
  bool endSubmitted = false;
  bool closeAfter = false;
  int32_t keepAliveTimeout = 0;
  uint64_t maxRequests = 0;
  bool requestReceived = false;
  bool handlerRan = false;
  bool overLimit = false;
  bool counted = false;
  bool upgrade = false;
  // The request's place on its connection (1 for the first).
  uint64_t sequence = 0;
  // An informational head was queued for the connection's loop: the final head must follow it there.
  bool informationalQueued = false;
};

struct UpgradedSocketEntry {
  int32_t id = 0;
  uint64_t generation = 0;
  uint64_t serverGeneration = 0;
  int32_t serverId = 0;
  JSContext* owner = nullptr;
  HttpServerRuntimePtr runtime;
  hv::HttpUpgradeHandlePtr handle;
  hv::HttpRawChannelPtr channel;
  int32_t connectionId = 0;
  uint64_t connectionGeneration = 0;
  bool open = true;
  bool paused = false;
  std::string pendingData;
  bool endPending = false;  // the peer's end came while paused, after pendingData
  // The socket's data events in its owner's queue; the socket reads only while this is not
  // full and the owner has not paused it. Every change of its reading is posted with the
  // mutex held, so the changes reach its loop in the order they were decided.
  QueueCharge<HttpEvent> queued{kQueuedBodyLimit};
};

struct HttpConnectionCloseAction {
  HttpServerRuntimePtr runtime;
  int32_t serverId = 0;
  uint64_t serverGeneration = 0;
  uint32_t connectionId = 0;
  bool send408 = false;
};

namespace HttpServerTables {

// The tables; under the mutex.
extern std::unordered_map<int32_t, ServerEntry> server_table;
extern std::unordered_map<int32_t, ServerResponseEntry> response_table;
extern std::unordered_map<int32_t, UpgradedSocketEntry> upgraded_socket_table;

ServerEntry* find_http_server_locked(int32_t id);
int32_t next_server_id_locked();
int32_t next_response_id_locked();
// Matches a server, response or upgraded-socket event and finds its owner (false: dropped).
bool match_server_event_locked(const HttpEvent& event, JSContext*& owner);
// Queues a matched event for its owner while the mutex is held; the owner to wake after the
// unlock, or null when the event was dropped or the owner already has a wake on its way.
JSContext* push_http_event_locked(HttpEvent&& event);
ServerResponseEntry* find_http_response_locked(int32_t id);
UpgradedSocketEntry* find_upgraded_socket_locked(int32_t id);
// The server when it exists with this listen generation and runtime.
ServerEntry* match_server_locked(int32_t id, uint64_t generation, const HttpServerRuntime* runtime);
ServerConnectionEntry* find_connection_locked(ServerEntry* server, uint32_t connectionId);

// Every event about a server's connection is made here, with who it is about and whom it
// goes to: the server and its listen generation, the connection, the owner and, for an
// event of a response or an upgraded socket, that record. `generation` names the record the
// owner matches the event against: the response's when there is one, else the listen's.
HttpEvent server_event(HttpEventType type, int32_t serverId, uint64_t serverGeneration, uint32_t connectionId,
                       uint64_t connectionGeneration, JSContext* owner, int32_t responseId = 0,
                       uint64_t responseGeneration = 0);
// The same for a connection's own event, and for one of a response on it; both carry the
// peer's address.
HttpEvent connection_event(HttpEventType type, const ServerEntry& s, const ServerConnectionEntry& c);
HttpEvent response_event(HttpEventType type, const ServerEntry& s, const ServerConnectionEntry& c, int32_t responseId,
                         uint64_t responseGeneration, JSContext* owner);

bool connection_is_active(const ServerConnectionEntry& c);
bool response_has_header(const ServerResponseEntry& r, const std::string& name);

void queue_connection_close(const HttpConnectionCloseAction& action);
void queue_server_close_check(int32_t serverId, JSContext* owner, uint64_t serverGeneration);
// Wakes an owner that was given events under the mutex (null: nobody).
void wake_owner(JSContext* owner);
// Fills the request fields of a server event.
void fill_server_request_event(HttpEvent& event, const HttpRequest& request);

// Loop-side callbacks of a listening server, bound to its id, listen generation and runtime.
void on_server_connection(int32_t serverId, uint64_t generation, const HttpServerRuntimePtr& runtime, hio_t* io,
                          bool opened);
// A TLS connection whose handshake failed before it was set up: reported as a client error
// and a close, though no connection entry was ever made for it.
void on_server_handshake_failure(int32_t serverId, uint64_t generation, const HttpServerRuntimePtr& runtime,
                                 hio_t* io);
void on_server_http_state(int32_t serverId, uint64_t generation, const HttpServerRuntimePtr& runtime, hio_t* io,
                          const hv::HttpContextPtr& ctx, http_parser_state state, const char* data, size_t len);
void on_server_input_end(int32_t serverId, uint64_t generation, const HttpServerRuntimePtr& runtime, hio_t* io);
// Whether the connection's last request head switches protocols (see `upgradeTaken`).
bool server_connection_takes_upgrade(int32_t serverId, uint64_t generation, const HttpServerRuntimePtr& runtime,
                                     hio_t* io);
void on_server_request(int32_t serverId, uint64_t generation, const HttpServerRuntimePtr& runtime,
                       const HttpRequestPtr& request, const hv::HttpResponseWriterPtr& writer);
void on_server_hijack(int32_t serverId, uint64_t generation, const HttpServerRuntimePtr& runtime,
                      const HttpRequestPtr& request, const hv::HttpUpgradeHandlePtr& handle);
// A socket write callback that comes inside a write step on the same thread: noted for the
// step's end to report (true), rather than reported in a lock turn of its own.
bool note_write_of_step(uint32_t connectionId);
// The socket's write callback: bytes left the writer's queue.
void on_server_socket_write(hio_t* io, const void* buf, int bytes);

// Closes every connection that is idle (or all) and not closing; under the mutex, the
// actions are returned for queueing after it.
void close_connections_locked(ServerEntry& server, bool idleOnly, std::vector<HttpConnectionCloseAction>& out);

// The owner-queue half of the take: sweeps the owner's servers (under the mutex).
struct SweepResult {
  std::vector<HttpConnectionCloseAction> closes;
  std::vector<std::pair<HttpServerRuntimePtr, HttpEvent>> closedServers;
};
void sweep_server_connections_locked(JSContext* owner, int64_t now, std::vector<HttpEvent>& events, SweepResult& out);
int64_t server_next_deadline_locked(JSContext* owner, int64_t now, int64_t best);
// Erases the owner's server records (every owner's for null); the runtimes and raw channels
// are handed back to be stopped and closed after the mutex.
void release_owner_servers_locked(JSContext* owner, std::vector<HttpServerRuntimePtr>& runtimes,
                                  std::vector<hv::HttpRawChannelPtr>& channels);

// Runs or defers an operation for a connection's loop (deferred while the connection is held).
void post_to_server_connection(int32_t serverId, uint32_t connectionId, const hv::EventLoopPtr& loop,
                               std::function<void()> operation);
// Under the mutex: keeps the operation for the connection's release when it is held (true).
bool defer_while_held_locked(int32_t serverId, uint32_t connectionId, std::function<void()>& operation);
// Queues the operation on the loop (runs it here without one).
void run_on_server_loop(const hv::EventLoopPtr& loop, std::function<void()> operation);
// What the write and finish steps leave for after the mutex: the owner to wake, connection
// closes, and close checks of closing servers.
struct ServerWriteAfterUnlock {
  JSContext* wake = nullptr;
  std::vector<HttpConnectionCloseAction> closes;
  std::vector<std::tuple<int32_t, JSContext*, uint64_t>> closeChecks;
  void run();
};
void finish_server_response(const ServerResponseEntry& copy);
void finish_server_response_locked(ServerEntry& server, ServerConnectionEntry& connection, int32_t responseId,
                                   bool counted, bool deferredClose, ServerWriteAfterUnlock& after);
void on_server_write_progress(int32_t serverId, uint64_t generation, const HttpServerRuntime* runtime,
                              uint32_t connectionId, bool failed, int code, bool reportSubmitted);
void on_server_write_progress_locked(int32_t serverId, uint64_t generation, const HttpServerRuntime* runtime,
                                     uint32_t connectionId, bool failed, int code, bool reportSubmitted,
                                     ServerWriteAfterUnlock& after);

// Read back-pressure from the owner's queue. Charges a body event queued for the owner; true
// when the connection must stop reading now (the caller stops it after the mutex, on the
// connection's loop thread).
bool note_queued_body_locked(ServerConnectionEntry& connection, const HttpEvent& event);
// The owner's turn took these events: their charges leave the connections, and a connection
// stopped for a full queue reads again once it has room (and its stream is not paused).
void credit_taken_bodies_locked(const std::vector<HttpEvent>& taken);
// At a request's head: true when the answers before it that the peer has not read passed
// kUnsentAnswerLimit, so the connection must stop reading (the caller stops it after the mutex)
// until its socket has sent them all (resume_backed_answers_locked). Checked only there, so a
// request whose body is being read is never stopped by its own answer.
bool note_unsent_answers_locked(ServerConnectionEntry& connection);
void resume_backed_answers_locked(int32_t serverId, const ServerConnectionEntry& connection);

// Lowering of a counter without passing 0.
inline void drop_count(uint64_t& v, uint64_t by = 1) { v = v > by ? v - by : 0; }

}  // namespace HttpServerTables

}  // namespace NodeCompat
