/*
 * Takes an HTTP server from creation through listening to the start of its close, and holds the
 * tables of servers, responses and upgraded sockets. ListenServer gives the entry a new generation
 * and builds a runtime whose callbacks carry the id, the generation and a weak runtime pointer, so
 * callbacks from an earlier listen can be told apart. The state changes under the manager mutex,
 * while binding the socket, running the server and pushing events happen outside it. The owner
 * learns of listening, failures and close checks through events.
 */
#include "nodecompat/http_mgr/http_mgr_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "nodecompat/http_mgr/http_listen_socket.h"
#include "nodecompat/http_mgr/http_server_tables.h"
#include "nodecompat/http_mgr/http_tls.h"

namespace NodeCompat {

using namespace HttpServerTables;

namespace HttpServerTables {

// These tables are shared state guarded by http_mgr_mutex. The finders below return pointers into
// them, so a caller holds the mutex for as long as it uses the result.
std::unordered_map<int32_t, ServerEntry> server_table;
std::unordered_map<int32_t, ServerResponseEntry> response_table;
std::unordered_map<int32_t, UpgradedSocketEntry> upgraded_socket_table;

ServerEntry* find_http_server_locked(int32_t id) {
  auto it = server_table.find(id);
  return it == server_table.end() ? nullptr : &it->second;
}

ServerResponseEntry* find_http_response_locked(int32_t id) {
  auto it = response_table.find(id);
  return it == response_table.end() ? nullptr : &it->second;
}

UpgradedSocketEntry* find_upgraded_socket_locked(int32_t id) {
  auto it = upgraded_socket_table.find(id);
  return it == upgraded_socket_table.end() ? nullptr : &it->second;
}

// Matches the id, the generation and the runtime together. A callback from an earlier listen gets
// null, because ListenServer renews the generation and a failed run resets the runtime.
ServerEntry* match_server_locked(int32_t id, uint64_t generation, const HttpServerRuntime* runtime) {
  ServerEntry* s = find_http_server_locked(id);
  if (!s || s->generation != generation || s->runtime.get() != runtime) return nullptr;
  return s;
}

// Accepts a null server, so the result of a server lookup can be passed straight in.
ServerConnectionEntry* find_connection_locked(ServerEntry* server, uint32_t connectionId) {
  if (!server) return nullptr;
  auto it = server->connections.find(connectionId);
  return it == server->connections.end() ? nullptr : &it->second;
}

void queue_server_close_check(int32_t serverId, JSContext* owner, uint64_t serverGeneration) {
  // Only a closing server has anything to check; a busy server would otherwise wake its owner
  // once more for every finished response.
  {
    // The lock ends with this block, so the event is pushed without it.
    std::lock_guard lock(http_mgr_mutex());
    const ServerEntry* s = find_http_server_locked(serverId);
    if (!s || s->state != ServerState::Closing) return;
  }
  HttpEvent e;
  e.type = HttpEventType::ServerCloseCheck;
  e.serverId = serverId;
  e.generation = e.serverGeneration = serverGeneration;
  e.owner = owner;
  push_http_event(std::move(e));
}

// Marks connections and collects the actions; the caller queues them after releasing the mutex.
// Those already closing are skipped, so none is collected twice. With one idle, one busy and one
// closing connection, idleOnly yields one action and a full pass two.
void close_connections_locked(ServerEntry& server, bool idleOnly, std::vector<HttpConnectionCloseAction>& out) {
  for (auto& [id, c] : server.connections) {
    if (c.closing || (idleOnly && !c.idle)) continue;
    c.closing = true;
    out.push_back({server.runtime, server.id, server.generation, id, false});
  }
}

}  // namespace HttpServerTables

namespace {

// The listening socket is closed on its own loop, which owns its io.
void queue_listener_close(const HttpServerRuntimePtr& runtime) {
  if (!runtime || !runtime->server) return;
  hv::HttpServer& server = *runtime->server;
  // Slot 1 is the TLS listener and slot 0 the plain one, matching the argument order of
  // setListenFD in ListenServer.
  const int slot = runtime->tls ? 1 : 0;
  const int fd = server.listenfd[slot];
  // Emptying the slot makes a repeated call stop at the test below, and GetServerAddress reports
  // no address for it.
  server.listenfd[slot] = -1;
  if (fd < 0) return;
  if (hv::EventLoopPtr loop = server.loop(0)) {
    // The task captures the loop's shared pointer, which keeps the loop object alive until the
    // task has run. The io is looked up inside the task and closed only if it is still open.
    // Without a loop the descriptor is closed directly.
    loop->queueInLoop([loop, fd] {
      hio_t* io = hio_get(loop->loop(), fd);
      if (io && !hio_is_closed(io)) hio_close(io);
    });
  } else {
    ::close(fd);
  }
}

HttpEvent make_server_error(int32_t id, uint64_t generation, JSContext* owner) {
  HttpEvent e;
  e.type = HttpEventType::ServerError;
  e.serverId = id;
  e.generation = e.serverGeneration = generation;
  e.owner = owner;
  return e;
}

// One fixed message stands for any failure of setup_server_tls; it does not say which of the
// inputs was at fault.
HttpEvent tls_init_failure(int32_t id, uint64_t generation, JSContext* owner) {
  HttpEvent e = make_server_error(id, generation, owner);
  e.errorMessage = "TLS context initialization failed";
  e.errorCode = "ERR_TLS_CONTEXT_INIT";
  e.syscall = "tls";
  e.detail = "invalid certificate, private key, CA PEM, or SNI context";
  return e;
}

// Builds the service whose callbacks forward connection, parser and request events to the
// on_server_ functions. Each callback locks the weak pointer first, which keeps the runtime alive
// for the length of the call; once the runtime is gone, the events are dropped.
std::shared_ptr<hv::HttpService> make_service(int32_t id, uint64_t generation, const HttpServerRuntimePtr& runtime) {
  auto service = std::make_shared<hv::HttpService>();
  service->suppress_default_request_headers = true;
  service->suppress_server_header = true;
  // The library's own keep-alive timeout is set to 0; the script's value lives in the server
  // options as keepAliveTimeout.
  service->keepalive_timeout = 0;
  service->keep_failed_connections = true;
  // The callbacks hold the runtime weakly: the runtime owns the service that owns them.
  std::weak_ptr<HttpServerRuntime> weak = runtime;
  service->connectionHandler = [id, generation, weak](hio_t* io, bool opened) {
    if (auto rt = weak.lock()) on_server_connection(id, generation, rt, io, opened);
  };
  service->handshakeFailureHandler = [id, generation, weak](hio_t* io) {
    if (auto rt = weak.lock()) on_server_handshake_failure(id, generation, rt, io);
  };
  service->httpStateHandler = [id, generation, weak](hio_t* io, const hv::HttpContextPtr& ctx,
                                                     http_parser_state state, const char* data, size_t len) {
    if (auto rt = weak.lock()) on_server_http_state(id, generation, rt, io, ctx, state, data, len);
  };
  service->inputEndHandler = [id, generation, weak](hio_t* io) {
    if (auto rt = weak.lock()) on_server_input_end(id, generation, rt, io);
  };
  service->upgradeHandler = [id, generation, weak](const HttpRequestPtr& req, const hv::HttpUpgradeHandlePtr& handle) {
    if (auto rt = weak.lock()) {
      on_server_hijack(id, generation, rt, req, handle);
    } else if (handle) {
      // With the runtime gone nobody will take over the upgraded connection, so it is closed here
      // rather than left open.
      handle->close();
    }
  };
  service->upgradeTaken = [id, generation, weak](hio_t* io) {
    auto rt = weak.lock();
    // A vanished runtime counts as not taking the upgrade.
    return rt && server_connection_takes_upgrade(id, generation, rt, io);
  };
  service->processor.async_handler = [id, generation, weak](const HttpRequestPtr& req,
                                                            const hv::HttpResponseWriterPtr& writer) {
    if (auto rt = weak.lock()) on_server_request(id, generation, rt, req, writer);
  };
  return service;
}

// Applies a change to the stored options under the mutex and reports whether the server exists. It
// does not reach into a runtime: values that ListenServer has already copied, such as
// handshakeTimeout, keep their old setting there.
template <typename F>
bool set_option(int32_t id, F&& apply) {
  std::lock_guard lock(http_mgr_mutex());
  ServerEntry* s = find_http_server_locked(id);
  if (!s) return false;
  apply(s->options);
  return true;
}

// The member pointer lets one function serve all the time setters. A negative value is refused and
// the old one stays, whereas CreateServer turns it into 0.
bool set_time_option(int32_t id, int32_t ms, int32_t HttpServerOptions::*field) {
  if (ms < 0) return false;
  return set_option(id, [&](HttpServerOptions& o) { o.*field = ms; });
}

}  // namespace

// Records a server and returns its id; no socket or runtime exists until ListenServer.
int32_t HttpMgr::CreateServer(JSContext* owner, const HttpServerOptions& options) {
  ServerEntry entry;
  entry.generation = next_generation();
  entry.owner = owner;
  entry.options = options;
  // Negative times become 0, so -5 is stored as 0.
  for (int32_t HttpServerOptions::*f : {&HttpServerOptions::timeout, &HttpServerOptions::requestTimeout,
                                        &HttpServerOptions::headersTimeout, &HttpServerOptions::keepAliveTimeout,
                                        &HttpServerOptions::keepAliveTimeoutBuffer}) {
    entry.options.*f = std::max(0, entry.options.*f);
  }
  // The checking interval is at least 1, so it cannot be zero or negative.
  entry.options.connectionsCheckingInterval = std::max(1, entry.options.connectionsCheckingInterval);
  std::lock_guard lock(http_mgr_mutex());
  // The id is kept in a local as well, because entry is moved into the table on the next line.
  const int32_t id = entry.id = next_server_id_locked();
  server_table[id] = std::move(entry);
  return id;
}

// Works in stages: claim a generation under the mutex, build the TLS setup, service and socket
// without it, publish the runtime under it again, then run the server. Failures past the first
// checks are returned and, apart from a lost entry, also pushed as a ServerError event.
HttpListenResult HttpMgr::ListenServer(int32_t id, const std::string& hostIn, int32_t port,
                                             const HttpListenOptions& listenOptions) {
  // Port 0 is allowed and lets the system choose; GetServerAddress then reads the real port from
  // the socket.
  if (port > 65535 || port < 0 || listenOptions.backlog < 0) return HttpListenResult::Failed;
  uint64_t generation = 0;
  JSContext* owner = nullptr;
  HttpServerOptions options;
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerEntry* s = find_http_server_locked(id);
    if (!s) return HttpListenResult::NotFound;
    if (s->state == ServerState::Listening) return HttpListenResult::AlreadyListening;
    if (s->state == ServerState::Closing) return HttpListenResult::Closing;
    // Renewed on each attempt, so whatever still carries the previous generation no longer matches
    // this entry.
    s->generation = generation = next_generation();
    s->listenOptions = listenOptions;
    // Copied so that the steps below can read the options without the mutex.
    options = s->options;
    owner = s->owner;
  }

  auto runtime = std::make_shared<HttpServerRuntime>();
  // TLS is set up before the bind, so bad certificate data fails while there is no socket to
  // close.
  if (!setup_server_tls(runtime.get(), options)) {
    push_http_event(tls_init_failure(id, generation, owner));
    return HttpListenResult::Failed;
  }
  runtime->service = make_service(id, generation, runtime);
  // The server gets a raw pointer to the service, so the service must be made first and is kept by
  // the same runtime.
  runtime->server = std::make_shared<hv::HttpServer>(runtime->service.get());
  if (runtime->tls) runtime->server->ssl_ctx = runtime->tlsContext->get();

  // An empty host means all IPv4 interfaces.
  const std::string host = hostIn.empty() ? "0.0.0.0" : hostIn;
  ListenSocketResult sock = bind_listen_socket(host, port, listenOptions.backlog, listenOptions.ipv6Only);
  if (sock.fd < 0) {
    const ListenErrorCode code = listen_error_code(sock);
    HttpEvent e = make_server_error(id, generation, owner);
    e.errorMessage = "HTTP server listen failed";
    // The step that failed is reported as the system call, so the owner can tell which one it was.
    e.syscall = sock.step;
    e.nativeError = sock.error;
    e.errnoValue = code.errnoValue;
    e.errorCode = code.code;
    e.address = host;
    e.port = port;
    e.detail = code.detail;
    push_http_event(std::move(e));
    return HttpListenResult::Failed;
  }

  hv::HttpServer& server = *runtime->server;
  server.setHost(host.c_str());
  if (runtime->tls) {
    server.setListenFD(-1, sock.fd);
  } else {
    server.setListenFD(sock.fd, -1);
  }
  // With a single worker, loop(0) is the loop that owns the listener, which queue_listener_close
  // relies on.
  server.setThreadNum(1);
  server.handshake_timeout_ms = options.handshakeTimeout;
  // Weak again, because the server that stores this callback is itself owned by the runtime.
  std::weak_ptr<HttpServerRuntime> weak = runtime;
  server.onWorkerStart = [id, generation, weak] {
    auto rt = weak.lock();
    if (!rt) return;
    HttpEvent e;
    {
      std::lock_guard lock(http_mgr_mutex());
      // The listening event is sent only if the entry still holds this runtime and is still
      // Listening, so a close that gets in first suppresses it.
      ServerEntry* s = match_server_locked(id, generation, rt.get());
      if (!s || s->state != ServerState::Listening) return;
      e.type = HttpEventType::ServerListening;
      e.serverId = id;
      e.generation = e.serverGeneration = generation;
      e.owner = s->owner;
    }
    push_http_event(std::move(e));
  };
  // After the loop's last callbacks (its connections close as it is freed).
  server.onWorkerStop = [] { disarm_loop_wakes(); };

  {
    std::lock_guard lock(http_mgr_mutex());
    // Looked up again because the mutex was released in between. If the server is gone or another
    // listen has claimed a newer generation, this attempt closes its socket and gives way.
    ServerEntry* s = find_http_server_locked(id);
    if (!s || s->generation != generation) {
      ::close(sock.fd);
      return HttpListenResult::NotFound;
    }
    // Must be filled in before run: the worker's start callback matches the entry by runtime and
    // Listening state, and would otherwise send no listening event.
    s->runtime = runtime;
    s->host = host;
    s->port = port;
    s->state = ServerState::Listening;
    s->lastSweepTime = steady_now_ms();
  }

  // Cleared so that an old errno is not taken for a failure of run. It is read straight after the
  // call, before anything else can change it, and a value still 0 becomes EINVAL.
  errno = 0;
  const int rc = server.run(false);
  const int runErrno = errno != 0 ? errno : EINVAL;
  if (rc != 0) {
    // The worker never took the socket over, so it is still ours to close.
    ::close(sock.fd);
    {
      std::lock_guard lock(http_mgr_mutex());
      ServerEntry* s = find_http_server_locked(id);
      // Undone only if the entry still holds this runtime. Going back to Created lets ListenServer
      // be called again.
      if (s && s->runtime == runtime) {
        s->runtime.reset();
        s->state = ServerState::Created;
      }
    }
    HttpEvent e = make_server_error(id, generation, owner);
    e.errorMessage = "HTTP server listen failed";
    e.nativeError = rc;
    if (runtime->tls) {
      e.errorCode = "ERR_TLS_CONTEXT_INIT";
      e.syscall = "tls";
      e.errnoValue = rc;
    } else {
      // A failure keeps its own errno name rather than passing for an address in use.
      const ListenErrorCode code = listen_error_code(ListenSocketResult{-1, runErrno, "listen"});
      e.errorCode = code.code;
      e.errnoValue = code.errnoValue;
      e.detail = code.detail;
      e.syscall = "listen";
    }
    push_http_event(std::move(e));
    return HttpListenResult::Failed;
  }
  return HttpListenResult::Ok;
}

// Stops accepting and closes idle connections, leaving busy ones to finish. Returns 0 when the
// close has begun, 1 for an unknown id, 2 when not listening and 3 when already closing.
uint32_t HttpMgr::CloseServer(int32_t id) {
  HttpServerRuntimePtr runtime;
  std::vector<HttpConnectionCloseAction> closes;
  JSContext* owner = nullptr;
  uint64_t generation = 0;
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerEntry* s = find_http_server_locked(id);
    if (!s) return 1;
    // Tested before the Listening check below, which would otherwise answer 2 for a closing
    // server.
    if (s->state == ServerState::Closing) return 3;
    if (s->state != ServerState::Listening || !s->runtime) return 2;
    s->state = ServerState::Closing;
    close_connections_locked(*s, true, closes);
    runtime = s->runtime;
    owner = s->owner;
    generation = s->generation;
  }
  queue_listener_close(runtime);
  for (const auto& a : closes) queue_connection_close(a);
  // Queued from here as well, so a server with no connections still gets its check. The state is
  // already Closing, which the check requires.
  queue_server_close_check(id, owner, generation);
  return 0;
}

// Each early return leaves out without ok set, so a server that is not listening gives no address.
ServerAddress HttpMgr::GetServerAddress(int32_t id) {
  ServerAddress out;
  int fd = -1;
  {
    std::lock_guard lock(http_mgr_mutex());
    ServerEntry* s = find_http_server_locked(id);
    if (!s || s->state != ServerState::Listening || !s->runtime || !s->runtime->server) return out;
    fd = s->runtime->server->listenfd[s->runtime->tls ? 1 : 0];
    if (fd < 0) return out;
    // getsockname under the mutex: a close of the listener goes through CloseServer, which
    // takes the descriptor out under the same mutex first.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // Asking the socket gives the bound address, so a listen on port 0 shows the port the system
    // assigned.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return out;
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET6) {
      const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
      // The port arrives in network byte order. Port 8080 is 0x1F90, and read unswapped on a
      // little-endian machine it would be 36895.
      out.port = ntohs(a6->sin6_port);
      out.family = "IPv6";
    } else {
      const auto* a4 = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a4->sin_addr, text, sizeof text);
      out.port = ntohs(a4->sin_port);
      out.family = "IPv4";
    }
    out.address = text;
    out.ok = true;
  }
  return out;
}

// Tells "no running server", which is empty, from "no connections", which is 0. A closing server
// still reports its remaining connections.
std::optional<uint64_t> HttpMgr::GetServerConnectionCount(int32_t id) {
  std::lock_guard lock(http_mgr_mutex());
  ServerEntry* s = find_http_server_locked(id);
  if (!s || !s->runtime || (s->state != ServerState::Listening && s->state != ServerState::Closing)) {
    return std::nullopt;
  }
  return s->connections.size();
}

// Gathered under a single lock, so the state and the counts belong to the same moment. An unknown
// id leaves found unset.
ServerSnapshot HttpMgr::GetServerSnapshot(int32_t id) {
  ServerSnapshot out;
  std::lock_guard lock(http_mgr_mutex());
  ServerEntry* s = find_http_server_locked(id);
  if (!s) return out;
  out.found = true;
  out.generation = s->generation;
  out.listening = s->state == ServerState::Listening;
  out.closing = s->state == ServerState::Closing;
  out.options = s->options;
  out.listenOptions = s->listenOptions;
  out.activeResponses = s->activeResponses;
  // Idle and busy add up to the total, while upgraded connections are counted on top of that
  // split. Three connections, one idle and one of the busy ones upgraded, give 3, 1, 2 and 1.
  for (const auto& [cid, c] : s->connections) {
    ++out.connections;
    if (c.idle) {
      ++out.idleConnections;
    } else {
      ++out.busyConnections;
    }
    if (c.upgradedSocket != 0) ++out.upgradedConnections;
  }
  return out;
}

bool HttpMgr::SetServerTimeout(int32_t id, int32_t ms) {
  return set_time_option(id, ms, &HttpServerOptions::timeout);
}
bool HttpMgr::SetServerRequestTimeout(int32_t id, int32_t ms) {
  return set_time_option(id, ms, &HttpServerOptions::requestTimeout);
}
bool HttpMgr::SetServerHeadersTimeout(int32_t id, int32_t ms) {
  return set_time_option(id, ms, &HttpServerOptions::headersTimeout);
}
bool HttpMgr::SetServerKeepAliveTimeout(int32_t id, int32_t ms) {
  return set_time_option(id, ms, &HttpServerOptions::keepAliveTimeout);
}
bool HttpMgr::SetServerKeepAliveTimeoutBuffer(int32_t id, int32_t ms) {
  return set_time_option(id, ms, &HttpServerOptions::keepAliveTimeoutBuffer);
}
// The count is stored as given, with no range check like that of the time setters.
bool HttpMgr::SetServerMaxRequestsPerSocket(int32_t id, uint64_t count) {
  return set_option(id, [&](HttpServerOptions& o) { o.maxRequestsPerSocket = count; });
}

bool HttpMgr::SetServerUpgradeListened(int32_t id, bool listened) {
  std::lock_guard lock(http_mgr_mutex());
  ServerEntry* s = find_http_server_locked(id);
  if (!s) return false;
  // This flag sits on the entry rather than in the options, so it does not go through set_option.
  s->upgradeListened = listened;
  return true;
}

}  // namespace NodeCompat
