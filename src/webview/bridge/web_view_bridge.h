#pragma once

// The native end of the page bridge. Page texts arrive from the web view host on the UI
// thread and wait in the inbound queue; the logic thread checks and dispatches them to
// the script adapter; answers and script events wait in the outbound queue until a UI
// tick posts them into the page, at most kFlushBatch per tick. Both queues are bounded
// in bytes; the outbound bound also covers what was posted and the page has not run yet
// (the host reports each text taken), so a stuck or slow page cannot pile texts up in
// the web process. All state sits behind one mutex in a shared State; every callback handed
// out (host message handler, event sink, invoke completions) holds it weakly, so a call
// that arrives after the bridge is gone does nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/invoke_result.h"
#include "webview/bridge/invoke_request.h"

namespace core::webview {
class IWebViewHost;
}

namespace core::webview::bridge {

using InvokeCompletion = std::function<void(const core::bridge::InvokeResult&)>;

// Where accepted page invokes and page events go.
class IScriptBridgeAdapter {
 public:
  virtual ~IScriptBridgeAdapter() = default;
  // True: the adapter took the invoke and calls `completion` exactly once, at any time,
  // on any thread. False: it does not take it.
  virtual bool handle_invoke(const core::bridge::InvokeRequest& request, InvokeCompletion completion) = 0;
  virtual void handle_event(const std::string& name, const std::string& payload) = 0;
  // Whether a page text may be dispatched on the thread that received it.
  virtual bool allows_inline_dispatch() = 0;
};

class WebViewBridge {
 public:
  struct State;

  WebViewBridge();
  ~WebViewBridge();
  WebViewBridge(const WebViewBridge&) = delete;
  WebViewBridge& operator=(const WebViewBridge&) = delete;

  // Neither host nor adapter is owned.
  void set_host(IWebViewHost* host);
  void set_adapter(IScriptBridgeAdapter* adapter);
  void set_permission_checker(std::function<bool(const std::string&)> checker);
  // Before init: stores the context. After init the context is frozen, and one with
  // another instance breaks the bridge.
  void set_protocol_context(const std::string& instance, uint64_t generation);

  // Registers the page message handler and the prelude with the host.
  bool init(const std::string& ns);

  // Queues a script event (or status) for the page; any thread.
  std::function<void(const std::string& name, const std::string& payload)> make_event_sink();

  bool is_script_ready() const;
  void notify_script_ready();  // UI thread, at the page's DOM ready
  void reset_document();       // UI thread, when a new document commits
  void flush_outbound();       // UI thread, every tick
  void drain_inbound();        // logic thread, every turn
  // Waits until no dispatch and no flush runs outside the lock, then forgets host,
  // adapter and every queue. Call it from neither of those.
  void shutdown();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace core::webview::bridge
