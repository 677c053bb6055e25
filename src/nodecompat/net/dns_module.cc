/*
 * Carries a script's dns request to the lookup pool and its result back to the callback. A native
 * checks the callback and launches a job, and the request is filed in a table kept per thread and
 * context. A pool thread runs the resolver, fulfils the result future and then wakes the context
 * through its link. The drain, on the context's own thread, takes ready requests out of the table
 * and calls their callbacks with an error or with the converted result. Script values stay in the
 * table; the job and the script thread share only the resolver task and the wake link. Teardown
 * removes the table entry, cuts the link and withdraws queued jobs.
 */
#include "nodecompat/net/dns_module.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/qjs.h"
#include "nodecompat/core/builtin_script.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/node_error_info.h"
#include "nodecompat/core/script_gate.h"
#include "nodecompat/core/wake_registry.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/net/dns_lookup_pool.h"
#include "nodecompat/net/dns_resolver.h"

extern "C" bool nodecompat_net_vfs_linked();

namespace NodeCompat::Qjs {

// The wake of a finished lookup goes through here. A context that is torn down cuts the
// link first, so a lookup still in the system resolver then wakes nobody: not the gone
// context, and not a later one made at the same address.
class DnsWakeLink {
 public:
  explicit DnsWakeLink(JSContext* ctx) : ctx_(ctx) {}

  // The lock is held across wake_context, so cut() cannot return while a wake is under way, and
  // after it has returned this link no longer touches the context.
  void wake() {
    std::lock_guard lock(mutex_);
    if (ctx_) wake_context(ctx_);
  }

  void cut() {
    std::lock_guard lock(mutex_);
    ctx_ = nullptr;
  }

 private:
  // Guards ctx_, which pool threads read and the context's thread clears.
  std::mutex mutex_;
  JSContext* ctx_;
};

namespace {

// A context runs on one thread only, so each thread keeps the requests of its own contexts.
std::unordered_map<JSContext*, DnsContextState>& dns_contexts() {
  // A call from another thread would see a different, empty map, so every function using it must
  // run on the context's thread.
  thread_local std::unordered_map<JSContext*, DnsContextState> contexts;
  return contexts;
}

// The pointer survives the insertion of other contexts but not the erasure of this one, so look it
// up again after running script.
DnsContextState* find_dns_state(JSContext* ctx) {
  auto found = dns_contexts().find(ctx);
  return found == dns_contexts().end() ? nullptr : &found->second;
}

// Makes the state on first use and gives it its link, so a state found in the map has one. After
// an idle state was erased, the next request starts with a fresh link and with id 1.
DnsContextState& dns_state_for(JSContext* ctx) {
  DnsContextState& state = dns_contexts()[ctx];
  if (!state.link) state.link = std::make_shared<DnsWakeLink>(ctx);
  return state;
}

// Polls without blocking. The valid() test comes first because waiting on a future without a
// shared state is undefined.
template <typename T>
bool is_ready(const std::future<T>& future) {
  return future.valid() && future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

int32_t handle_id(uint32_t id) { return static_cast<int32_t>(id); }

// Queues the resolver task on the pool and files the request under its context. The
// pool job holds only plain copies and the wake link, never a script value.
void launch(JSContext* ctx, PendingDnsRequest request, std::function<DnsResult()> resolve) {
  DnsContextState& state = dns_state_for(ctx);
  // A packaged_task can only be moved, while std::function needs a callable that can be copied;
  // the shared_ptr bridges the two.
  auto resolver = std::make_shared<std::packaged_task<DnsResult()>>(std::move(resolve));
  request.result = resolver->get_future();
  std::shared_ptr<DnsWakeLink> link = state.link;
  try {
    // The link's address doubles as the owner key by which teardown withdraws this context's
    // queued jobs.
    request.task = DnsLookupPool::shared().submit(link.get(), [resolver, link] {
      (*resolver)();
      link->wake();
    });
  } catch (...) {
    // dns_state_for may have made the state just for this request; without others in it, it is
    // dropped again. `state` dangles after the erase.
    if (state.requests.empty()) dns_contexts().erase(ctx);
    throw;
  }
  // The job may already have finished here, but only this thread delivers, so the request is filed
  // before a drain can look for it.
  request.id = state.next_id++;
  const uint32_t id = request.id;
  state.requests.emplace(id, std::move(request));
  register_handle(ctx, HandleKind::DnsRequest, handle_id(id), true, true);
}

// Refuses a bad callback before launch is reached, so no state, job or handle is made for it.
PendingDnsRequest new_request(RequestKind kind, std::string hostname, qjs::Value callback, bool all, bool ttl) {
  if (!callback.context() || !callback.isFunction()) throw std::runtime_error("callback must be a function");
  PendingDnsRequest request;
  request.kind = kind;
  request.all = all;
  request.ttl = ttl;
  request.hostname = std::move(hostname);
  request.callback = std::move(callback);
  return request;
}

// A lookup entry is {address, family}, a resolve entry is the bare address text, or {address, ttl}
// when ttl was asked for. The ttl is always 0, since getaddrinfo reports none.
qjs::Value address_entry(qjs::Context& c, const DnsAddress& address, const PendingDnsRequest& request) {
  if (request.kind == RequestKind::Resolve && !request.ttl) return c.newValue(address.address);
  qjs::Value entry = c.newObject();
  entry.set("address", address.address);
  if (request.kind == RequestKind::Resolve) {
    entry.set("ttl", 0);
  } else {
    entry.set("family", address.family);
  }
  return entry;
}

template <typename T, typename Make>
qjs::Value array_of(qjs::Context& c, const std::vector<T>& items, Make make) {
  qjs::Value array = qjs::Value::checked(c.ctx, JS_NewArray(c.ctx));
  uint32_t index = 0;
  for (const T& item : items) {
    // JS_SetPropertyUint32 takes over the value even when it fails, hence release(): keeping
    // ownership here would free it twice.
    if (JS_SetPropertyUint32(c.ctx, array.get(), index++, make(item).release()) < 0) throw qjs::exception(c.ctx);
  }
  return array;
}

// The callback's arguments for a finished request.
std::vector<qjs::Value> callback_arguments(qjs::Context& c, const PendingDnsRequest& request,
                                           const DnsResult& result) {
  JSContext* ctx = c.ctx;
  // An empty code means success. On failure the error is the only argument.
  if (!result.code.empty()) {
    return {qjs::Value::checked(ctx, make_dns_error(ctx, result, request.hostname, request.kind))};
  }
  std::vector<qjs::Value> args{qjs::Value(ctx, JS_NULL)};
  if (request.kind == RequestKind::Reverse) {
    args.push_back(array_of(c, result.hostnames, [&](const std::string& name) { return c.newValue(name); }));
  } else if (request.all) {
    args.push_back(array_of(c, result.addresses, [&](const DnsAddress& a) { return address_entry(c, a, request); }));
  } else if (!result.addresses.empty()) {
    // Without `all` the callback gets (null, address, family) of the first address, so the
    // resolver's ordering decides which one a script sees.
    args.push_back(c.newValue(result.addresses.front().address));
    args.push_back(c.newValue(result.addresses.front().family));
  }
  return args;
}

// Call it once per request, since get() empties the future. A std::exception from the resolver, or
// a broken promise, becomes an EAI_FAIL result and reaches the callback like any failed lookup.
DnsResult take_result(PendingDnsRequest& request) {
  try {
    return request.result.get();
  } catch (const std::exception& e) {
    DnsResult failed;
    failed.code = "EAI_FAIL";
    failed.message = e.what();
    return failed;
  }
}

// Delivers one finished request; a throwing callback is reported and the drain goes on.
void deliver(qjs::Context& c, PendingDnsRequest request) {
  JSContext* ctx = c.ctx;
  const DnsResult result = take_result(request);
  try {
    std::vector<qjs::Value> args = callback_arguments(c, request, result);
    // argv only borrows the values, so args must live until the call has returned.
    std::vector<JSValueConst> argv;
    for (const qjs::Value& arg : args) argv.push_back(arg.get());
    JSValue returned = call_script(ctx, request.callback.get(), JS_UNDEFINED, static_cast<int>(argv.size()), argv.data());
    if (JS_IsException(returned)) report_uncaught_exception(ctx);
    JS_FreeValue(ctx, returned);
  } catch (const qjs::exception&) {
    report_uncaught_exception(ctx);
  }
}

}  // namespace

void start_lookup(qjs::Context& context, std::string hostname, int family, bool all, int order_family, int hints,
                  qjs::Value callback, RequestKind kind, bool ttl) {
  // Two copies are needed: the job reads one on a pool thread, the request keeps the other for its
  // error text.
  std::string host = hostname;
  PendingDnsRequest request = new_request(kind, std::move(hostname), std::move(callback), all, ttl);
  launch(context.ctx, std::move(request), [host = std::move(host), family, order_family, hints] {
    return resolve_lookup(host, family, order_family, hints);
  });
}

void start_reverse(qjs::Context& context, std::string address, qjs::Value callback) {
  std::string text = address;
  PendingDnsRequest request = new_request(RequestKind::Reverse, std::move(address), std::move(callback), false, false);
  launch(context.ctx, std::move(request), [text = std::move(text)] { return resolve_reverse(text); });
}

// The message is built from syscall, code and host, as in "getaddrinfo ENOTFOUND host.invalid";
// result.message is not used. A reverse failure leaves errno_value unset.
JSValue make_dns_error(JSContext* ctx, const DnsResult& result, const std::string& hostname, RequestKind kind) {
  NodeErrorInfo info;
  info.code = result.code;
  info.syscall = kind == RequestKind::Reverse ? "getHostByAddr" : "getaddrinfo";
  info.message = info.syscall + " " + info.code + " " + hostname;
  if (kind != RequestKind::Reverse) info.errno_value = errno_from_code(info.code);
  info.hostname = hostname;
  return new_error_value(ctx, info);
}

// Hands the dns script an object of three natives. Each returns null at once, and the outcome
// comes later through the callback. A null context gives an empty value.
qjs::Value build_dns_module(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return {};
  if (!nodecompat_net_vfs_linked()) throw std::runtime_error("the dns script is not linked");
  qjs::Context& c = *context;
  const auto null_of = [](qjs::Context& cx) { return qjs::Value(cx.ctx, JS_NULL); };
  qjs::Value natives = c.newObject();
  natives.set("lookup", c.newFunction(
                            [null_of](qjs::Context& cx, std::string hostname, int32_t family, bool all,
                                      int32_t order_family, int32_t hints, qjs::Value callback) {
                              start_lookup(cx, std::move(hostname), family, all, order_family, hints,
                                           std::move(callback), RequestKind::Lookup, false);
                              return null_of(cx);
                            },
                            "lookup", 6));
  natives.set("resolve", c.newFunction(
                             [null_of](qjs::Context& cx, std::string hostname, int32_t family, bool ttl,
                                       qjs::Value callback) {
                               // A resolve asks for all addresses, with no preferred family (0)
                               // and no hints (0), so the system's order is kept.
                               start_lookup(cx, std::move(hostname), family, true, 0, 0, std::move(callback),
                                            RequestKind::Resolve, ttl);
                               return null_of(cx);
                             },
                             "resolve", 4));
  natives.set("reverse", c.newFunction(
                             [null_of](qjs::Context& cx, std::string address, qjs::Value callback) {
                               start_reverse(cx, std::move(address), std::move(callback));
                               return null_of(cx);
                             },
                             "reverse", 2));
  return run_module_text(c.ctx, "dns", natives.get());
}

int drain_dns_completions(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return 0;
  JSContext* ctx = context->ctx;
  DnsContextState* state = find_dns_state(ctx);
  if (!state) return 0;
  // Only what is ready now: requests that callbacks start meanwhile wait for a later turn.
  std::vector<uint32_t> ready;
  // The table is unordered, so callbacks that become ready together need not run in the order the
  // requests were started.
  for (const auto& [id, request] : state->requests) {
    if (is_ready(request.result)) ready.push_back(id);
  }
  int called = 0;
  for (uint32_t id : ready) {
    // A callback may have torn the context's requests down; look again every time.
    state = find_dns_state(ctx);
    if (!state) break;
    auto found = state->requests.find(id);
    if (found == state->requests.end()) continue;
    // Taken out of the table before the callback runs: the callback may start requests, which can
    // rehash the map, or tear the context down, and the request must outlive both.
    PendingDnsRequest request = std::move(found->second);
    state->requests.erase(found);
    release_handle(ctx, HandleKind::DnsRequest, handle_id(id));
    deliver(*context, std::move(request));
    ++called;
  }
  state = find_dns_state(ctx);
  // Drops an idle context's entry; the next request makes a new one.
  if (state && state->requests.empty()) dns_contexts().erase(ctx);
  return called;
}

bool dns_has_pending_work(JSContext* ctx) {
  const DnsContextState* state = find_dns_state(ctx);
  if (!state) return false;
  for (const auto& [id, request] : state->requests) {
    if (is_ready(request.result)) return true;
  }
  return false;
}

void cleanup_dns_context(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return;
  auto found = dns_contexts().find(context->ctx);
  if (found == dns_contexts().end()) return;
  // Moved out and erased first, so that nothing reached while the callbacks are released finds the
  // old entry.
  DnsContextState state = std::move(found->second);
  dns_contexts().erase(found);
  // Cut before the withdrawal, so a job already running can no longer wake the context. The moved
  // state still holds the link, which keeps its address valid as the owner key in the next call.
  state.link->cut();
  DnsLookupPool::shared().cancel_queued(state.link.get());
  // The records go with `state`: their callbacks are released uncalled.
}

void install_dns_loop_hooks() {
  LoopModuleHooks hooks;
  hooks.drain = &drain_dns_completions;
  hooks.has_pending_work = &dns_has_pending_work;
  hooks.cleanup = &cleanup_dns_context;
  set_loop_module_hooks(LoopModule::Dns, hooks);
}

}  // namespace NodeCompat::Qjs
