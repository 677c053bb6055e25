// The server half's entry points into the registry's queue operations. Until servers join
// the registry there is nothing to match, sweep, time or release: events that name a server
// or a response find no object and are dropped, as the events of any vanished object are.

#include "net/managers/http_mgr_registry.h"

namespace NodeCompat::http_server_hooks {

bool match_event_locked(const HttpEvent&, JSContext*&) { return false; }

void sweep_locked(JSContext*, int64_t, std::vector<HttpEvent>&, HttpTakeAfterUnlock&) {}

void next_timeout_locked(JSContext*, int64_t, int64_t&) {}

void release_owner_locked(JSContext*, HttpAfterUnlock&) {}

}  // namespace NodeCompat::http_server_hooks
