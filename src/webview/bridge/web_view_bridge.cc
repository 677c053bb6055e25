#include "webview/bridge/web_view_bridge.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "webview/bridge/bridge_protocol.h"
#include "webview/web_view_host.h"

namespace core::webview::bridge {

using core::bridge::InvokeRequest;
using core::bridge::InvokeResult;

namespace {

struct PendingKey {
  std::string instance;
  std::string id;
  bool operator==(const PendingKey& other) const { return instance == other.instance && id == other.id; }
};

struct PendingKeyHash {
  size_t operator()(const PendingKey& key) const {
    const size_t a = std::hash<std::string>{}(key.instance);
    return a ^ (std::hash<std::string>{}(key.id) + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};

struct PendingInvoke {
  std::string instance;
  uint64_t generation = 0;
  std::string name;
};

struct OutboundMessage {
  std::string text;
  bool critical = false;  // responses and status messages; events are not
};

}  // namespace

struct WebViewBridge::State : std::enable_shared_from_this<WebViewBridge::State> {
  mutable std::mutex mutex;
  std::condition_variable idle_cv;
  IWebViewHost* host = nullptr;
  IScriptBridgeAdapter* adapter = nullptr;
  std::function<bool(const std::string&)> permission_checker;
  ProtocolContext context;
  std::string ns;
  bool initialised = false;
  bool ready = false;
  bool script_ready = false;
  bool window_shown = false;
  bool closed = false;
  bool broken = false;
  // What host and adapter answered when they were bound, so that no call into either
  // runs under the mutex.
  bool host_requires_queue = true;
  bool adapter_allows_inline = false;
  std::thread::id dispatch_thread;
  uint64_t dispatches_in_flight = 0;
  uint64_t flushes_in_flight = 0;
  std::deque<std::string> inbound;
  uint64_t inbound_bytes = 0;
  std::deque<OutboundMessage> outbound;
  uint64_t outbound_bytes = 0;
  // Posted into the page and not yet run by it. These still hold memory on the page's
  // side, so they count against the outbound budget until the host reports them taken: a
  // page that stops or falls behind fills the budget instead of the web process.
  uint64_t posted_bytes = 0;
  // The most this document ever had under way (queued and posted), and the events it lost
  // for want of room: reported once the document is gone, so that a page that fell behind
  // shows what the budget held it to.
  uint64_t most_under_way = 0;
  uint64_t events_dropped = 0;
  // Counts documents, so that a report of a text posted into an earlier document changes
  // nothing in this one.
  uint64_t document = 0;
  std::unordered_map<PendingKey, PendingInvoke, PendingKeyHash> pending;
  // Tells the page that its bridge stopped, so that its calls fail instead of waiting for
  // ever; posted once the answers queued before the break have left. Empty when none is due.
  std::string broken_notice;

  void on_host_message(const std::string& text);
  void drain_inbound();
  void dispatch(const std::string& text);
  void flush_outbound();
  void emit_to_page(const std::string& name, const std::string& payload);
  void complete_invoke(const PendingKey& key, const InvokeResult& result);
  void respond_now(const PendingKey& key, const std::string& name, const InvokeResult& result);
  void reject_envelope(const EnvelopeCheck& check);
  void shutdown();

  // With the mutex held.
  bool enqueue_outbound(std::string text, bool critical, bool at_front);
  void clear_inbound() {
    inbound.clear();
    inbound_bytes = 0;
  }
  void clear_outbound() {
    outbound.clear();
    outbound_bytes = 0;
  }
  // A new document: what the old one held is gone with it.
  void forget_document() {
    if (events_dropped > 0)
      engine_log()->warn("[WebViewBridge] page fell behind: {} events dropped, at most {} of {} bytes under way",
                         events_dropped, most_under_way, kOutboundBudgetBytes);
    events_dropped = 0;
    most_under_way = 0;
    broken_notice.clear();
    pending.clear();
    clear_inbound();
    clear_outbound();
    posted_bytes = 0;
    ++document;
  }
  // Posted texts the page no longer holds; with the mutex held.
  void release_posted(uint64_t of_document, uint64_t length) {
    if (of_document == document) posted_bytes -= std::min(posted_bytes, length);
  }
  void on_taken(uint64_t of_document, uint64_t length) {
    std::lock_guard<std::mutex> lock(mutex);
    release_posted(of_document, length);
  }
  // Stops the bridge for the rest of the document; `why` reaches the page with the
  // failure of every call that is left unanswered.
  void break_bridge(const std::string& why) {
    if (!broken) broken_notice = build_broken_envelope(context, "bridge stopped for this document: " + why);
    broken = true;
    ready = false;
    pending.clear();
  }
  void decrement(uint64_t& count) {
    if (count > 0) --count;
    idle_cv.notify_all();
  }
};

// ---- WebViewBridge ----

WebViewBridge::WebViewBridge() : state_(std::make_shared<State>()) {}

WebViewBridge::~WebViewBridge() {
  bool closed;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    closed = state_->closed;
  }
  if (!closed) state_->shutdown();
}

void WebViewBridge::set_host(IWebViewHost* host) {
  const bool requires_queue = host ? host->requires_queued_dispatch() : true;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->host = host;
  state_->host_requires_queue = requires_queue;
}

void WebViewBridge::set_adapter(IScriptBridgeAdapter* adapter) {
  const bool allows_inline = adapter ? adapter->allows_inline_dispatch() : false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->adapter = adapter;
  state_->adapter_allows_inline = allows_inline;
}

void WebViewBridge::set_permission_checker(std::function<bool(const std::string&)> checker) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->permission_checker = std::move(checker);
}

void WebViewBridge::set_protocol_context(const std::string& instance, uint64_t generation) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->initialised) {
    state_->context = {instance, generation};
    return;
  }
  if (instance != state_->context.instance) {
    state_->broken = true;
    state_->ready = false;
  }
}

bool WebViewBridge::init(const std::string& ns) {
  IWebViewHost* host;
  ProtocolContext context;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    host = state_->host;
    context = state_->context;
  }
  if (!host || context.instance.empty() || ns.empty()) {
    engine_log()->error("[WebViewBridge] init requires host, namespace and protocol context");
    return false;
  }
  const std::string prelude = make_bridge_prelude(ns, context.instance, context.generation);
  if (prelude.empty()) {
    engine_log()->error("[WebViewBridge] init requires the page prelude {} in the embedded files",
                        kBridgePreludePath);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ns = ns;
    state_->initialised = true;
    state_->ready = true;
    state_->closed = false;
  }
  std::weak_ptr<State> weak = state_;
  host->set_message_handler([weak](const std::string& text) {
    if (auto state = weak.lock()) state->on_host_message(text);
  });
  host->add_init_script(prelude);
  return true;
}

std::function<void(const std::string&, const std::string&)> WebViewBridge::make_event_sink() {
  std::weak_ptr<State> weak = state_;
  return [weak](const std::string& name, const std::string& payload) {
    if (auto state = weak.lock()) state->emit_to_page(name, payload);
  };
}

bool WebViewBridge::is_script_ready() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->script_ready;
}

void WebViewBridge::notify_script_ready() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    State& s = *state_;
    if (s.closed) return;
    if (s.script_ready) s.forget_document();  // a second DOM ready without a commit: a new document
    s.script_ready = true;
    s.ready = true;
    s.broken = false;
    s.broken_notice.clear();
    std::string status = build_event_envelope(s.context, "script:ready", "{}");
    if (!status.empty()) s.enqueue_outbound(std::move(status), true, true);
  }
  state_->flush_outbound();
}

void WebViewBridge::reset_document() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  State& s = *state_;
  if (s.closed) return;
  s.ready = false;
  s.script_ready = false;
  s.broken = false;
  s.forget_document();
}

void WebViewBridge::flush_outbound() { state_->flush_outbound(); }
void WebViewBridge::drain_inbound() { state_->drain_inbound(); }
void WebViewBridge::shutdown() { state_->shutdown(); }

// ---- State ----

void WebViewBridge::State::on_host_message(const std::string& text) {
  std::unique_lock<std::mutex> lock(mutex);
  if (closed || broken || !ready) return;
  if (text.size() > kMaxEnvelopeBytes || inbound_bytes + text.size() > kInboundBudgetBytes) {
    // A flood: nothing more is taken from the page until its next document.
    break_bridge("the page sent more than the bridge's queue holds");
    clear_inbound();
    return;
  }
  if (host && adapter && !host_requires_queue && adapter_allows_inline &&
      std::this_thread::get_id() == dispatch_thread) {
    lock.unlock();
    dispatch(text);
    return;
  }
  inbound.push_back(text);
  inbound_bytes += text.size();
}

void WebViewBridge::State::drain_inbound() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return;
    dispatch_thread = std::this_thread::get_id();
  }
  for (;;) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (inbound.empty()) return;
      text = std::move(inbound.front());
      inbound.pop_front();
      inbound_bytes -= text.size();
    }
    dispatch(text);
  }
}

void WebViewBridge::State::dispatch(const std::string& text) {
  ProtocolContext ctx;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed || broken || !ready) return;
    ctx = context;
  }
  const EnvelopeCheck check = check_inbound_envelope(text, ctx);
  if (check.outcome == EnvelopeCheck::Outcome::ignored) return;
  if (check.outcome == EnvelopeCheck::Outcome::failed) {
    reject_envelope(check);
    return;
  }
  const EnvelopeHeader& header = *check.header;

  IScriptBridgeAdapter* bound_adapter;
  std::function<bool(const std::string&)> checker;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed || broken || !ready) return;
    bound_adapter = adapter;
    checker = permission_checker;
    ++dispatches_in_flight;
  }
  // Leaves the in-flight count right whatever happens below.
  struct InFlight {
    State& state;
    ~InFlight() {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.decrement(state.dispatches_in_flight);
    }
  } in_flight{*this};

  if (static_cast<MessageType>(header.type) == MessageType::event) {
    if (!bound_adapter) return;
    try {
      bound_adapter->handle_event(*header.name, header.payload);
    } catch (...) {
    }
    return;
  }

  const std::string& name = *header.name;
  const PendingKey key{ctx.instance, *header.id};
  if (checker) {
    bool allowed = false;
    try {
      allowed = checker(name);
    } catch (...) {
      allowed = false;  // a checker that cannot answer grants nothing
    }
    if (!allowed) {
      respond_now(key, name, InvokeResult::failure("permission_denied", "native permission checker denied invoke"));
      return;
    }
  }
  if (!bound_adapter) {
    respond_now(key, name, InvokeResult::failure("runtime_unavailable", "script bridge adapter is not bound"));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (pending.count(key)) {
      enqueue_outbound(
          build_response_envelope(ctx, key.id, name,
                                  InvokeResult::failure("duplicate_request_id",
                                                        "request id is already pending for this generation"),
                                  false),
          true, false);
      return;
    }
    pending.emplace(key, PendingInvoke{ctx.instance, ctx.generation, name});
  }
  InvokeRequest request{ctx.instance, ctx.generation, header.generation, key.id, name, header.payload};
  std::weak_ptr<State> weak = weak_from_this();
  InvokeCompletion completion = [weak, key](const InvokeResult& result) {
    if (auto state = weak.lock()) state->complete_invoke(key, result);
  };
  bool taken = false;
  try {
    taken = bound_adapter->handle_invoke(request, std::move(completion));
  } catch (...) {
    complete_invoke(key, InvokeResult::failure("handler_threw", "bridge adapter threw during invoke"));
    return;
  }
  if (!taken) complete_invoke(key, InvokeResult::failure("handler_not_found", "bridge adapter rejected invoke"));
}

void WebViewBridge::State::complete_invoke(const PendingKey& key, const InvokeResult& result) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = pending.find(key);
  if (it == pending.end()) return;  // answered already, or forgotten with its document
  const PendingInvoke entry = std::move(it->second);
  pending.erase(it);
  const ProtocolContext origin{entry.instance, entry.generation};
  std::string text = build_response_envelope(origin, key.id, entry.name, result, true);
  if (text.empty() || text.size() > kMaxEnvelopeBytes) {
    break_bridge("an answer could not be written");
    return;
  }
  if (enqueue_outbound(std::move(text), true, false)) return;
  // Answers already queued fill the budget. The page still learns the outcome of its
  // invoke, as a small failure, instead of losing the bridge with every other promise;
  // only when even that cannot be queued does the bridge break.
  std::string refusal = build_response_envelope(
      origin, key.id, entry.name, InvokeResult::failure("backpressure", "response exceeds bridge queue budget"), true);
  if (refusal.empty() || !enqueue_outbound(std::move(refusal), true, false))
    break_bridge("answers to the page exceed the bridge's queue");
}

void WebViewBridge::State::respond_now(const PendingKey& key, const std::string& name, const InvokeResult& result) {
  std::lock_guard<std::mutex> lock(mutex);
  std::string text = build_response_envelope(context, key.id, name, result, false);
  if (!text.empty()) enqueue_outbound(std::move(text), true, false);
}

void WebViewBridge::State::reject_envelope(const EnvelopeCheck& check) {
  std::lock_guard<std::mutex> lock(mutex);
  if (closed) return;
  // Once per document at most: a broken bridge drops the page's texts unread.
  engine_log()->warn("[WebViewBridge] page broke the protocol ({}: {}); bridge stopped until the next document",
                     check.code, log_text(check.message));
  const auto& header = check.header;
  if (header && header->id && header->name && header->instance == context.instance) {
    const ProtocolContext origin{context.instance, std::min(context.generation, header->generation)};
    std::string text = build_response_envelope(origin, *header->id, *header->name,
                                               InvokeResult::failure(check.code, check.message), false);
    if (!text.empty()) enqueue_outbound(std::move(text), true, false);
  }
  break_bridge("the page broke the bridge protocol (" + check.code + ")");
  clear_inbound();
}

void WebViewBridge::State::emit_to_page(const std::string& name, const std::string& payload) {
  std::lock_guard<std::mutex> lock(mutex);
  if (closed || broken || name.empty()) return;
  std::string text = build_event_envelope(context, name, payload);
  if (text.empty()) {
    engine_log()->warn("[WebViewBridge] dropped invalid/oversize outbound event={}", log_text(name));
    return;
  }
  if (!enqueue_outbound(std::move(text), is_status_name(name), false)) ++events_dropped;
}

bool WebViewBridge::State::enqueue_outbound(std::string text, bool critical, bool at_front) {
  const uint64_t length = text.size();
  if (length > kOutboundBudgetBytes) return false;
  const auto over_budget = [&] { return outbound_bytes + posted_bytes + length > kOutboundBudgetBytes; };
  if (critical) {
    // Answers and status messages displace the oldest events, never each other.
    auto it = outbound.begin();
    while (over_budget() && it != outbound.end()) {
      if (it->critical) {
        ++it;
        continue;
      }
      outbound_bytes -= it->text.size();
      it = outbound.erase(it);
    }
  }
  if (over_budget()) return false;
  OutboundMessage message{std::move(text), critical};
  if (at_front) outbound.push_front(std::move(message));
  else outbound.push_back(std::move(message));
  outbound_bytes += length;
  most_under_way = std::max(most_under_way, outbound_bytes + posted_bytes);
  return true;
}

void WebViewBridge::State::flush_outbound() {
  IWebViewHost* target;
  bool show = false;
  std::vector<std::string> batch;
  uint64_t of_document;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed || !script_ready || !host) return;
    target = host;
    if (!window_shown) {
      window_shown = true;
      show = true;
    }
    while (!outbound.empty() && batch.size() < kFlushBatch) {
      const uint64_t length = outbound.front().text.size();
      outbound_bytes -= length;
      posted_bytes += length;
      batch.push_back(std::move(outbound.front().text));
      outbound.pop_front();
    }
    // Outside the budget, which may be what broke: a small text, sent once per document.
    if (outbound.empty() && batch.size() < kFlushBatch && !broken_notice.empty()) {
      posted_bytes += broken_notice.size();
      batch.push_back(std::move(broken_notice));
      broken_notice.clear();
    }
    if (!show && batch.empty()) return;
    of_document = document;
    ++flushes_in_flight;
  }
  size_t handed = 0;  // texts the host took, each of which reports back once
  try {
    if (show) target->show_window();
    std::weak_ptr<State> weak = weak_from_this();
    for (; handed < batch.size(); ++handed) {
      target->post_message(batch[handed], [weak, of_document, length = uint64_t{batch[handed].size()}] {
        if (auto state = weak.lock()) state->on_taken(of_document, length);
      });
    }
  } catch (...) {
    // The rest of this batch is lost; the page's next document starts afresh.
  }
  uint64_t lost = 0;
  for (size_t i = handed; i < batch.size(); ++i) lost += batch[i].size();
  std::lock_guard<std::mutex> lock(mutex);
  release_posted(of_document, lost);
  decrement(flushes_in_flight);
}

void WebViewBridge::State::shutdown() {
  IWebViewHost* old_host;
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (closed) return;
    closed = true;
    ready = false;
    idle_cv.wait(lock, [this] { return dispatches_in_flight == 0 && flushes_in_flight == 0; });
    old_host = host;
    host = nullptr;
    adapter = nullptr;
    permission_checker = nullptr;
    forget_document();
    dispatch_thread = std::thread::id();
  }
  if (old_host) old_host->set_message_handler({});
}

}  // namespace core::webview::bridge
