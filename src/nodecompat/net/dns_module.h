#pragma once

// The script-thread side of the dns module: the natives that start lookups, the
// per-context table of outstanding requests, the loop turn's delivery of finished ones
// and the context's teardown. Everything here runs on the thread of the request's
// context, so the tables take no lock; the lookups themselves run on the resolver pool.

#include <quickjs.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/value.h"
#include "nodecompat/net/dns_result.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

enum class RequestKind : int32_t {
  Lookup = 0,   // lookup
  Resolve = 1,  // resolve, resolve4, resolve6
  Reverse = 2,  // reverse
};

// One outstanding request, owned by its context's table.
struct PendingDnsRequest {
  uint32_t id = 0;  // also the id of its keep-alive handle
  RequestKind kind = RequestKind::Lookup;
  bool all = false;  // always true for a resolve, false for a reverse
  bool ttl = false;  // resolves only
  std::string hostname;  // the address text for a reverse; shown in errors
  qjs::Value callback;
  std::future<DnsResult> result;
  std::future<void> task;  // the pool's job that runs the lookup
};

class DnsWakeLink;

struct DnsContextState {
  uint32_t next_id = 1;
  std::unordered_map<uint32_t, PendingDnsRequest> requests;
  // Where the context's finished lookups send their wake; cut at teardown.
  std::shared_ptr<DnsWakeLink> link;
};

// Start one request; throw std::runtime_error "callback must be a function" for a
// callback that is not one, and the pool's error when it refuses the job (nothing is
// recorded then).
void start_lookup(qjs::Context& context, std::string hostname, int family, bool all, int order_family, int hints,
                  qjs::Value callback, RequestKind kind, bool ttl);
void start_reverse(qjs::Context& context, std::string address, qjs::Value callback);

qjs::Value build_dns_module(const std::shared_ptr<qjs::Context>& context);
// Calls the callbacks of the requests that finished before the call; answers how many.
int drain_dns_completions(const std::shared_ptr<qjs::Context>& context);
// True when a finished request waits for delivery; running ones hold their keep-alive.
bool dns_has_pending_work(JSContext* ctx);
// The context goes: lookups that have not started are withdrawn, running ones finish
// unseen and wake nobody, and no callback is called any more.
void cleanup_dns_context(const std::shared_ptr<qjs::Context>& context);
// The error a failed request's callback gets; owned by the caller, or the exception
// marker when the engine fails.
JSValue make_dns_error(JSContext* ctx, const DnsResult& result, const std::string& hostname, RequestKind kind);
// Fills the loop's dns slot; once, before any context runs.
void install_dns_loop_hooks();

}  // namespace NodeCompat::Qjs
