// The page prelude in the real browser engine, joined to the native bridge through the
// real host: staging until "script:ready", invoke answers, event listeners on and off,
// and disposal. The page reports what it saw as one last event.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "webview/bridge/web_view_bridge.h"
#include "webview/web_view_host.h"

#if defined(__SANITIZE_THREAD__)
#include <signal.h>

// The browser engine's script heap in this process (page texts become its values) stops
// the UI thread for each collection with a signal and waits for the thread's handler to
// answer. The thread sanitizer holds an asynchronous signal back until the thread next
// enters a call it watches, and delivers the one that should end the handler's wait after
// the handler has already gone on: the engine's hand-shake then loses count, and a flood of
// page texts leaves the UI thread waiting for the heap for good. A signal the sanitizer
// takes for a synchronous one (SIGSYS, which nothing here sends) reaches the handler at
// once. The engine reads this choice once, before its first use in the process.
extern "C" bool JSConfigureSignalForGC(int signal);
[[maybe_unused]] const bool kCollectorSignalChosen = JSConfigureSignalForGC(SIGSYS);
#endif

namespace {

using namespace core::webview;
using namespace core::webview::bridge;
using core::bridge::InvokeRequest;
using core::bridge::InvokeResult;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The page: what it sends before "script:ready" waits in the page until then. Globals it
// defines that look like other hosts' transports carry nothing of the bridge's.
constexpr const char* kPage = R"(<!doctype html><meta charset="utf-8"><script>
const report = {};
const rerouted = [];
window.__engine_post_message = (t) => rerouted.push(t);
window.chrome = {webview: {postMessage: (t) => rerouted.push(t)}};
window.saucer = {internal: {message: (t) => rerouted.push(t)}};
try { Object.defineProperty(window, 'external', {value: {invoke: (t) => rerouted.push(t)}}); } catch (e) {}
const readySeen = [];
Plim.on('script:ready', (detail) => readySeen.push(detail));
const early = Plim.invoke('echo', {a: 1});
Plim.emit('early-event', 1);
(async () => {
  report.echo = await early;
  report.readySeen = readySeen;
  const seen = [];
  const h1 = (d) => seen.push('h1:' + d.n);
  const h2 = (d) => seen.push('h2:' + d.n);
  report.onReturnsHandler = Plim.on('tick', h1) === h1;
  Plim.on('tick', h2);
  await Plim.invoke('emit', {name: 'tick', payload: {n: 1}});
  report.offOne = Plim.off('tick', h1);
  await Plim.invoke('emit', {name: 'tick', payload: {n: 2}});
  report.offAll = Plim.off('tick');
  report.offAgain = Plim.off('tick');
  await Plim.invoke('emit', {name: 'tick', payload: {n: 3}});
  report.seen = seen;
  report.failure = await Plim.invoke('fail').catch((e) => e);
  const hanging = Plim.invoke('hang').catch((e) => e);
  window.dispatchEvent(new Event('pagehide'));
  report.disposed = await hanging;
  report.afterDispose = await Plim.invoke('echo', 2).catch((e) => e);
  report.rerouted = rerouted.length;
  Plim.emit('report', report);
})();
</script>)";

class PageAdapter : public IScriptBridgeAdapter {
 public:
  bool handle_invoke(const InvokeRequest& request, InvokeCompletion completion) override {
    invoked.push_back({request.id, request.name, script_ready()});
    arrivals.push_back("invoke " + request.name + " " + request.id + " " + std::to_string(request.request_generation) +
                       " " + request.instance);
    if (request.name == "echo") {
      completion(InvokeResult::success(request.payload));
    } else if (request.name == "emit") {
      const json args = json::parse(request.payload);
      sink(args["name"], args["payload"].dump());
      completion(InvokeResult::success(""));
    } else if (request.name.starts_with("named")) {
      completion(InvokeResult::success(json(request.name).dump()));
    } else if (request.name == "fail") {
      completion(InvokeResult::failure("", "boom"));
    } else {
      kept.push_back(std::move(completion));
    }
    return true;
  }
  void handle_event(const std::string& name, const std::string& payload) override {
    events.push_back(name);
    payloads.push_back(payload);
    arrivals.push_back("event " + name + (script_ready() ? "" : " before ready"));
    if (name == "report") report = json::parse(payload);
  }
  bool allows_inline_dispatch() override { return false; }

  struct Invoked {
    std::string id;
    std::string name;
    bool script_ready;
  };
  std::function<bool()> script_ready;
  std::function<void(const std::string&, const std::string&)> sink;
  std::vector<Invoked> invoked;
  std::vector<InvokeCompletion> kept;
  std::vector<std::string> events;
  std::vector<std::string> payloads;
  std::vector<std::string> arrivals;
  json report;
};

// Shows `page` joined to the bridge until it reports (or `limit` passes).
void run_page(const char* page, PageAdapter& adapter, std::chrono::seconds limit) {
  testing_support::TempDir dir;
  testing_support::TempDir home;
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  dir.write("app/index.html", page);

  std::unique_ptr<IWebViewHost> host = create_web_view_host();
  WebViewHostOptions options;
  options.app_id = "org.plim.bridge-test";
  options.working_dir = dir.path();
  ASSERT_TRUE(host->init(options));

  {
    WebViewBridge bridge;
    bridge.set_host(host.get());
    bridge.set_adapter(&adapter);
    bridge.set_protocol_context("org.plim.bridge-test", 3);
    adapter.script_ready = [&] { return bridge.is_script_ready(); };
    adapter.sink = bridge.make_event_sink();
    ASSERT_TRUE(bridge.init("Plim"));
    host->set_dom_ready_handler([&] { bridge.notify_script_ready(); });
    host->set_load_started_handler([&] { bridge.reset_document(); });
    host->load_url("app://index.html");

    const auto end = Clock::now() + limit;
    ASSERT_TRUE(host->run_loop([&](float) {
      host->poll();
      bridge.drain_inbound();  // the logic thread's part, here on the UI thread
      bridge.flush_outbound();
      return adapter.report.is_null() && Clock::now() < end;
    }));
  }
  host->destroy_surface();
}

TEST(BridgePage, PreludeInTheBrowser) {
  PageAdapter adapter;
  run_page(kPage, adapter, std::chrono::seconds(30));
  ASSERT_FALSE(adapter.report.is_null());
  const json& r = adapter.report;

  // Nothing left the page before "script:ready"; then the staged texts went in order.
  EXPECT_EQ(r["readySeen"], json::parse("[{}]"));
  ASSERT_GE(adapter.arrivals.size(), 2u);
  EXPECT_EQ(adapter.arrivals[0], "invoke echo 1 3 org.plim.bridge-test");
  EXPECT_EQ(adapter.arrivals[1], "event early-event");
  ASSERT_FALSE(adapter.invoked.empty());
  EXPECT_TRUE(adapter.invoked[0].script_ready);
  EXPECT_EQ(r["echo"], json::parse(R"({"a":1})"));

  EXPECT_EQ(r["onReturnsHandler"], true);
  EXPECT_EQ(r["seen"], json::parse(R"(["h1:1","h2:1","h2:2"])"));
  EXPECT_EQ(r["offOne"], true);
  EXPECT_EQ(r["offAll"], true);
  EXPECT_EQ(r["offAgain"], false);

  EXPECT_EQ(r["failure"], json::parse(R"({"code":"runtime_unavailable","message":"boom"})"));
  const json disposed = json::parse(R"({"code":"renderer_disposed","message":"renderer document was disposed"})");
  EXPECT_EQ(r["disposed"], disposed);
  EXPECT_EQ(r["afterDispose"], disposed);
  EXPECT_EQ(r["rerouted"], 0);

  std::vector<std::string> ids;
  for (const auto& i : adapter.invoked) ids.push_back(i.id + ":" + i.name);
  EXPECT_EQ(ids, (std::vector<std::string>{"1:echo", "2:emit", "3:emit", "4:emit", "5:fail", "6:hang"}));
  EXPECT_EQ(adapter.events, (std::vector<std::string>{"early-event", "report"}));
}

// A title cut through an emoji holds a lone surrogate, in an invoke's payload, an invoke's
// name and an event: each call arrives with U+FFFD in its place, and the bridge stays up.
constexpr const char* kCutTextPage = R"(<!doctype html><meta charset="utf-8"><script>
const cut = '\u{1F600}'.slice(0, 1);
(async () => {
  const r = {};
  r.payload = await Plim.invoke('echo', {title: 'a' + cut}).catch((e) => e);
  r.name = await Plim.invoke('named' + cut).catch((e) => e);
  Plim.emit('event' + cut, {title: cut + 'b'});
  r.later = await Plim.invoke('echo', 1).catch((e) => e);
  Plim.emit('report', r);
})();
</script>)";

TEST(BridgePage, ALoneSurrogateFromThePageKeepsTheBridge) {
  PageAdapter adapter;
  run_page(kCutTextPage, adapter, std::chrono::seconds(30));
  ASSERT_FALSE(adapter.report.is_null()) << "the page's bridge broke";
  const json& r = adapter.report;
  EXPECT_EQ(r["payload"], json::parse(R"({"title":"a\ufffd"})"));
  EXPECT_EQ(r["name"], "named\uFFFD");
  EXPECT_EQ(r["later"], 1);
  ASSERT_EQ(adapter.events, (std::vector<std::string>{"event\uFFFD", "report"}));
  EXPECT_EQ(json::parse(adapter.payloads[0]), json::parse(R"({"title":"\ufffdb"})"));
}

// A page that sends more invokes at once than the bridge's queue holds breaks its bridge:
// every call it made gets an answer or fails with "bridge_broken", and so does every later
// call. The page cannot report over its broken bridge: it keeps its findings in the
// window's name, which outlives a reload, and reports from the next document.
constexpr const char* kFloodPage = R"(<!doctype html><meta charset="utf-8"><script>
if (window.name) {
  Plim.emit('report', JSON.parse(window.name));
} else {
  // 20,000 calls of about 1 KB: five times what the bridge's queue holds.
  const pad = 'x'.repeat(1000);
  const calls = [];
  for (let i = 0; i < 20000; i++) calls.push(Plim.invoke('echo', pad + i));
  Promise.allSettled(calls).then(async (results) => {
    const r = {calls: results.length, resolved: 0, broken: 0, other: 0};
    for (const x of results) {
      if (x.status === 'fulfilled') r.resolved++;
      else if (x.reason && x.reason.code === 'bridge_broken') r.broken++;
      else r.other++;
    }
    r.later = await Plim.invoke('echo', 1).catch((e) => e);
    window.name = JSON.stringify(r);
    location.reload();
  });
}
</script>)";

TEST(BridgePage, AFloodedBridgeFailsEveryCallLeft) {
  PageAdapter adapter;
  run_page(kFloodPage, adapter, std::chrono::seconds(120));
  ASSERT_FALSE(adapter.report.is_null()) << "a call of the flooding page never settled";
  const json& r = adapter.report;
  EXPECT_EQ(r["calls"], 20000);
  EXPECT_GT(r["broken"].get<int>(), 0) << r.dump();
  EXPECT_EQ(r["resolved"].get<int>() + r["broken"].get<int>() + r["other"].get<int>(), 20000);
  EXPECT_EQ(r["later"]["code"], "bridge_broken");
}

}  // namespace
