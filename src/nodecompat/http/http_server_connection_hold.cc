/*
 * Pairs one acquire in the manager with at most one release for the same server, connection and
 * generation; the answer kept in held_ decides whether the destructor releases anything.
 */
#include "nodecompat/http/http_server_connection_hold.h"

#include "nodecompat/http_mgr/http_mgr.h"

namespace NodeCompat::Qjs {

ServerConnectionHold::ServerConnectionHold(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration)
    : serverId_(serverId),
      connectionId_(connectionId),
      connectionGeneration_(connectionGeneration),
      held_(HttpMgr::AcquireServerConnectionHold(serverId, connectionId, connectionGeneration)) {}

ServerConnectionHold::~ServerConnectionHold() {
  if (held_) HttpMgr::ReleaseServerConnectionHold(serverId_, connectionId_, connectionGeneration_);
}

}  // namespace NodeCompat::Qjs
