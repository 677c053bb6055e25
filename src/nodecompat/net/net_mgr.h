#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nodecompat/net/net_types.h"

namespace NodeCompat {

// The native side of the script net module: every TCP socket and server that any script
// context opened, all served by one shared event-loop thread (the net loop). A context
// calls these from its own thread; what happens on the net loop comes back as NetEvents
// queued for the owning context, which is woken through wake_context. Owners are only
// keys here: NetMgr never enters an engine.
//
// Records are named by ids that are never reused and stamped with a generation; work of an
// earlier connect or listen, or of a record that is gone, is dropped. An unknown id gets
// the operation's fixed answer.
class NetMgr {
 public:
  NetMgr() = delete;

  // Registry and events.
  static int32_t CreateSocket(JSContext* owner, const NetSocketOptions& options);
  static int32_t CreateServer(JSContext* owner, const NetSocketOptions& options);
  static NetSocketSnapshot Snapshot(int32_t socketId);
  static NetServerSnapshot ServerSnapshot(int32_t serverId);
  // Present only while the server listens.
  static std::optional<NetAddress> ServerAddress(int32_t serverId);
  // The owner's queued events, then the idle timeouts due now. Once per loop turn.
  static std::vector<NetEvent> TakeEvents(JSContext* owner);
  static bool HasPendingWork(JSContext* owner);
  // Milliseconds to the owner's nearest idle timeout; INT64_MAX when none.
  static int64_t NextTimeout(JSContext* owner);
  // The script object let go: an idle or closed socket goes at once, a live one is destroyed
  // and goes with the owner's first TakeEvents after its close.
  static void ReleaseSocket(int32_t socketId);
  // Tears down everything of one context without events; null: of every context.
  static void ReleaseOwner(JSContext* owner);

  // Connect. 0 started; 1 no such socket or it cannot connect (or changed meanwhile); 2
  // already connecting; 3 connected; 4 invalid options; 5 resolution failed (events queued);
  // 6 the filter refused every candidate (nothing queued).
  // With `startAttempts` false the candidates wait for StartAttempts: a script starts them
  // after its current job, so that a socket it destroys in the same job never reaches the
  // peer.
  static int32_t Connect(int32_t socketId, const NetConnectOptions& options, const NetAddressFilter& filter,
                         bool startAttempts = true);
  // Starts the first attempt of the connect of that generation; nothing once the socket was
  // destroyed (its close is then queued) or connects again.
  static void StartAttempts(int32_t socketId, uint64_t generation);

  // Listen and accept. Listen: 0 listening; 1 no such server (or it changed meanwhile); 2
  // listening; 3 closing; 4 bad port or backlog; 5 ENOTFOUND; 6 other failure (an Error
  // event is queued for both). CloseServer: 0 closing; 1 no such server; 2 not listening; 3
  // already closing.
  static int32_t Listen(int32_t serverId, const NetListenOptions& options);
  static int32_t CloseServer(int32_t serverId);
  static bool SetMaxConnections(int32_t serverId, int32_t maxConnections);

  // Socket I/O. A write is done (WriteDone, bufferSize drop) once the event library holds
  // none of its bytes; End and DestroySoon act after that. A write done within its own Write
  // call says so in completedSync and has no WriteDone. End: 0 refused, 1 recorded, 2 send
  // side shut down now.
  static NetWriteResult Write(int32_t socketId, std::string bytes);
  static int32_t End(int32_t socketId);
  static void DestroySoon(int32_t socketId);
  static void ResetAndDestroy(int32_t socketId);
  static void Destroy(int32_t socketId);
  static bool Pause(int32_t socketId);
  static bool Resume(int32_t socketId);
  static void SetTimeout(int32_t socketId, int64_t ms);
  static bool SetNoDelay(int32_t socketId, bool enable);
  static bool SetKeepAlive(int32_t socketId, bool enable, int32_t initialDelayMs);
};

}  // namespace NodeCompat
