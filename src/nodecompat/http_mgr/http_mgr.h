#pragma once

// The native side of the script http and https modules: client requests (pooled per origin
// in agents) and servers, run on the event library's loop threads. A static facade over
// process-wide tables guarded by one mutex. Objects are named by ids (from 1 per kind, never
// 0) and stamped with generations; every operation answers at once with a bool, an id or a
// record and never throws, and whatever happens later on the network is queued as an
// HttpEvent for the owning script context, which is woken to take it. Owners are keys only:
// HttpMgr never enters an engine.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "evlib/hio_bytes.h"
#include "nodecompat/http_mgr/http_event.h"
#include "nodecompat/http_mgr/http_mgr_server.h"
#include "nodecompat/http_mgr/http_mgr_types.h"

struct JSContext;

namespace NodeCompat {

class HttpMgr {
 public:
  HttpMgr() = delete;

  // Owner queues.
  // The owner's queued events in order, then the idle timeouts due now. Once per loop turn.
  static std::vector<HttpEvent> TakeEvents(JSContext* owner);
  static bool HasPendingEvents(JSContext* owner);
  // Milliseconds to the owner's earliest deadline; 0 when one is due; INT64_MAX when none.
  static int64_t NextTimeoutMs(JSContext* owner);
  // Drops everything the owner has, without events; null: every owner.
  static void ReleaseOwner(JSContext* owner);

  // Client requests. Refusals: 0, false, nothing, or a write result that is not accepted.
  static int32_t CreateRequest(const HttpRequestOptions& options, JSContext* owner);
  static std::optional<HttpRequestInfo> GetRequestInfo(int32_t id, JSContext* owner);
  static bool SetRequestHeader(int32_t id, const std::string& name, const std::string& value);
  static bool SetRequestHeaderValues(int32_t id, const std::string& name, const std::vector<std::string>& values);
  static bool RemoveRequestHeader(int32_t id, const std::string& name);
  static void SetRequestTimeout(int32_t id, int32_t ms);
  static bool SetRequestSocketKeepAlive(int32_t id, bool enable, int32_t initialDelayMs);
  static bool SetRequestSocketNoDelay(int32_t id, bool enable);
  // The bytes are taken over, or borrowed from their lender until they are written.
  static HttpRequestWriteResult WriteRequest(int32_t id, hio_bytes data);
  static bool FlushRequestHeaders(int32_t id);
  // Takes the request's connection (its own, or its agent's turn) without sending anything:
  // the head still goes out with the first write, flushHeaders or end. False when the
  // request is gone.
  static bool StartRequest(int32_t id);
  // False when the request is gone or already ended.
  static bool EndRequest(int32_t id);
  // Whether the script wrote exactly the body its Content-Length declares: the wire then holds
  // the whole request, and its end adds nothing to it.
  static bool RequestBodyWhole(int32_t id);
  // The request holds a connection of its own or of its agent's pool (not one it waits for);
  // `reused` tells whether that pool connection served an earlier request.
  static bool RequestHasSocket(int32_t id, bool* reused);
  // The script's own address lookup: an address and family 4 or 6, or an error code.
  static bool CompleteRequestLookup(int32_t id, const std::string& address, int32_t family,
                                    const std::string& errorCode, const std::string& errorMessage);
  static void DestroyRequest(int32_t id);
  // The owner saw the end of a response whose connection the pool keeps (`reusable`: it goes
  // back to the pool), or destroyed the request, its response or its socket before that end
  // (the connection closes and serves nobody else). False when no connection is held for it.
  static bool ReleaseHeldSocket(int32_t id, uint64_t generation, bool reusable);

  // Agents. Id -1 names the owner's default agent.
  static int32_t CreateAgent(const HttpAgentOptions& options, JSContext* owner);
  static bool DestroyAgent(int32_t agentId, JSContext* owner);
  static std::optional<HttpAgentSnapshot> GetAgentSnapshot(int32_t agentId, JSContext* owner);

  // Servers: lifecycle (CloseServer: 0 closing started, 1 no such server, 2 not listening,
  // 3 already closing), connections, response state and writing, holds, upgraded sockets.
  static int32_t CreateServer(JSContext* owner, const HttpServerOptions& options);
  static HttpListenResult ListenServer(int32_t id, const std::string& host, int32_t port,
                                       const HttpListenOptions& listenOptions);
  static uint32_t CloseServer(int32_t id);
  static ServerAddress GetServerAddress(int32_t id);
  static std::optional<uint64_t> GetServerConnectionCount(int32_t id);
  static ServerSnapshot GetServerSnapshot(int32_t id);
  static bool SetServerTimeout(int32_t id, int32_t ms);
  static bool SetServerRequestTimeout(int32_t id, int32_t ms);
  static bool SetServerHeadersTimeout(int32_t id, int32_t ms);
  static bool SetServerKeepAliveTimeout(int32_t id, int32_t ms);
  static bool SetServerKeepAliveTimeoutBuffer(int32_t id, int32_t ms);
  static bool SetServerMaxRequestsPerSocket(int32_t id, uint64_t count);
  // Whether the owner listens for 'upgrade': without a listener a request that asks for a
  // protocol switch is an ordinary request.
  static bool SetServerUpgradeListened(int32_t id, bool listened);
  static bool CloseAllServerConnections(int32_t serverId);
  static bool CloseIdleServerConnections(int32_t serverId);
  static bool CloseServerConnection(int32_t serverId, int32_t connectionId, bool send408,
                                    uint64_t connectionGeneration);
  // The inactivity time-out of one connection (its socket's setTimeout), counted from now; it
  // replaces the server's `timeout` for that connection, 0 turning it off. False: gone.
  static bool SetServerConnectionTimeout(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration,
                                         int32_t ms);
  // Bytes the owner writes itself on a connection's socket, and with `end` the end of its
  // sending side after them. On a connection it was told failed (a client error) the end
  // closes it. On one that still speaks HTTP the bytes take their place among the owner's
  // other operations on it (kept back with them while a handler runs) and the end half-closes
  // it: the peer's answer to that ends the connection. Gone: the connection closed meanwhile
  // (nothing to send to).
  enum class RawWrite { Queued, Gone };
  static RawWrite WriteServerConnection(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration,
                                        const std::string& bytes, bool end);
  // The owner handled what came before its peer's end of data: a connection whose answers
  // are not all ended closes now (after what is written), as the hang-up of its peer it
  // likely is; otherwise it closes after its last answer. True when it closes now.
  // Only the answers to the first `requestSequence` requests count (the owner saw those).
  static bool EndServerConnectionInput(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration,
                                       uint64_t requestSequence);
  static bool SetResponseStatus(int32_t id, int32_t status, const std::string& reason);
  static bool SetResponseHeader(int32_t id, const std::string& name, const std::string& value);
  static bool SetResponseHeaderValues(int32_t id, const std::string& name, const std::vector<std::string>& values);
  static bool RemoveResponseHeader(int32_t id, const std::string& name);
  static bool SetResponseSendDate(int32_t id, bool flag);
  static bool AddResponseTrailer(int32_t id, const std::string& name, const std::string& value);
  static HttpWriteResult WriteServerResponseWithToken(int32_t id, std::string bytes);
  // `headGiven`: the script gave the head before the body (writeHead), so a body without a
  // length goes chunked even when it all comes with the end, as it would had the head gone first.
  static bool EndServerResponse(int32_t id, std::string lastBytes, bool headGiven = false);
  // The script called end on the response; its end step follows once the writes before it are
  // done. A held first chunk then goes with the end, and the answer is no longer owed.
  static void NoteServerResponseEnding(int32_t id);
  static bool ServerResponseEnding(int32_t id);
  static bool WriteServerInformational(int32_t id, int32_t status, const HttpHeaderMap& headers);
  static bool DestroyServerResponse(int32_t id);
  static bool AcquireServerConnectionHold(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration);
  static void ReleaseServerConnectionHold(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration);
  static bool DestroyUpgradedSocket(int32_t id);
  static bool PauseUpgradedSocket(int32_t id);
  static bool ResumeUpgradedSocket(int32_t id);
  static bool WriteUpgradedSocket(int32_t id, const std::string& bytes);

  // Read back-pressure: while an owner's body stream is full, the connection (server side)
  // or the exchange (client side) stops reading, so a peer cannot queue body bytes without
  // bound; resuming a connection that is not paused does nothing.
  static bool PauseServerConnectionRead(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration);
  static bool ResumeServerConnectionRead(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration);
  static bool PauseRequestRead(int32_t id);
  static bool ResumeRequestRead(int32_t id);
};

}  // namespace NodeCompat
