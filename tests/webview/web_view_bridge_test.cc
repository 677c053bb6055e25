// The bridge between a recording host and a scripted adapter: queues, budgets, the
// document lifecycle, answers to failures, and shutdown against a running dispatch.
#include "webview/bridge/web_view_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/null_web_view_host.h"

namespace {

using namespace core::webview;
using namespace core::webview::bridge;
using core::bridge::InvokeRequest;
using core::bridge::InvokeResult;
using nlohmann::json;

// Records what the bridge does with the host, in order: "show" and the posted texts.
class RecordingHost : public testing_support::NullWebViewHost {
 public:
  void add_init_script(const std::string& script) override { init_scripts.push_back(script); }
  // The page runs each text at once unless the test holds them: then `held` keeps the
  // reports of the texts the page has not run yet.
  void post_message(const std::string& message, std::function<void()> taken) override {
    calls.push_back(message);
    if (hold) held.push_back(std::move(taken));
    else taken();
  }
  void show_window() override { calls.push_back("show"); }

  // Posted envelopes, parsed, with long runs of one letter cut to 8 (large payloads).
  std::vector<json> posted() const {
    std::vector<json> out;
    for (const auto& c : calls) {
      if (c == "show") continue;
      std::string text;
      for (size_t i = 0; i < c.size(); ++i)
        if (i < 8 || !std::isalpha(static_cast<unsigned char>(c[i])) || c[i] != c[i - 1] || c[i] != c[i - 8])
          text.push_back(c[i]);
      out.push_back(json::parse(text));
    }
    return out;
  }

  std::vector<std::string> calls;
  std::vector<std::string> init_scripts;
  bool hold = false;
  std::vector<std::function<void()>> held;
};

class ScriptedAdapter : public IScriptBridgeAdapter {
 public:
  enum class Mode { keep, decline, raise };

  bool handle_invoke(const InvokeRequest& request, InvokeCompletion completion) override {
    requests.push_back(request);
    if (on_invoke) on_invoke();
    if (mode == Mode::raise) throw std::runtime_error("adapter failure");
    if (mode == Mode::decline) return false;
    completions.push_back(std::move(completion));
    return true;
  }
  void handle_event(const std::string& name, const std::string& payload) override {
    events.emplace_back(name, payload);
  }
  bool allows_inline_dispatch() override { return false; }

  Mode mode = Mode::keep;
  std::function<void()> on_invoke;
  std::vector<InvokeRequest> requests;
  std::vector<InvokeCompletion> completions;
  std::vector<std::pair<std::string, std::string>> events;
};

std::string invoke_text(const std::string& id, const std::string& name, const std::string& payload = "null",
                        uint64_t generation = 5) {
  return json{{"v", 1}, {"instance", "app"}, {"generation", generation}, {"id", id},
              {"type", "invoke"}, {"name", name}, {"payload", json::parse(payload)}}
      .dump();
}

std::string event_text(const std::string& name, const std::string& payload) {
  return json{{"v", 1}, {"instance", "app"}, {"generation", 5}, {"id", nullptr},
              {"type", "event"}, {"name", name}, {"payload", json::parse(payload)}}
      .dump();
}

// The envelope text with some members replaced.
std::string patched(const std::string& text, const json& patch) {
  json e = json::parse(text);
  e.merge_patch(patch);
  return e.dump();
}

// A JSON string result whose response envelope is about `bytes` long.
std::string result_of(size_t bytes) { return "\"" + std::string(bytes - 120, 'r') + "\""; }

class Bridge : public ::testing::Test {
 public:
  void SetUp() override {
    bridge_.set_host(&host_);
    bridge_.set_adapter(&adapter_);
    bridge_.set_protocol_context("app", 5);
    ASSERT_TRUE(bridge_.init("Plim"));
  }

  // The page sends a text; the logic thread's turn dispatches it.
  void page(const std::string& text) {
    host_.handler(text);
    bridge_.drain_inbound();
  }

  // The status that tells the page its bridge stopped, as the page receives it: the
  // error its calls now fail with, or null when none was posted.
  json broken_notice() const {
    for (const json& e : host_.posted())
      if (e["type"] == "status" && e["name"] == "bridge:broken") return e["payload"];
    return nullptr;
  }

  std::vector<json> responses() const {
    std::vector<json> out;
    for (const json& e : host_.posted())
      if (e["type"] == "response") out.push_back(e);
    return out;
  }

  RecordingHost host_;
  ScriptedAdapter adapter_;
  WebViewBridge bridge_;
};

TEST_F(Bridge, InvokeRoundTripWaitsForTheDocument) {
  ASSERT_EQ(host_.init_scripts.size(), 1u);
  EXPECT_NE(host_.init_scripts[0].find("(\"Plim\", \"app\", 5, \"plim\");"), std::string::npos);

  page(invoke_text("1", "echo", R"({"a": 1})"));
  page(invoke_text("2", "old", "null", 4));  // an older generation is still served
  ASSERT_EQ(adapter_.requests.size(), 2u);
  const InvokeRequest& r = adapter_.requests[0];
  EXPECT_EQ(r.instance, "app");
  EXPECT_EQ(r.generation, 5u);
  EXPECT_EQ(r.request_generation, 5u);
  EXPECT_EQ(r.id, "1");
  EXPECT_EQ(r.name, "echo");
  EXPECT_EQ(r.payload, R"({"a":1})");
  EXPECT_EQ(adapter_.requests[1].request_generation, 4u);
  adapter_.completions[0](InvokeResult::success(R"({"b":2})"));
  adapter_.completions[1](InvokeResult::success(""));
  adapter_.completions[0](InvokeResult::success("\"twice\""));  // a second answer is dropped

  page(event_text("page:event", R"([1, 2])"));
  EXPECT_EQ(adapter_.events, (std::vector<std::pair<std::string, std::string>>{{"page:event", "[1,2]"}}));

  bridge_.flush_outbound();  // nothing leaves before the document is ready
  EXPECT_TRUE(host_.calls.empty());
  EXPECT_FALSE(bridge_.is_script_ready());
  bridge_.notify_script_ready();
  EXPECT_TRUE(bridge_.is_script_ready());
  ASSERT_EQ(host_.calls.size(), 4u);
  EXPECT_EQ(host_.calls[0], "show");  // shown once, before anything is posted
  const std::vector<json> posted = host_.posted();
  EXPECT_EQ(posted[0], json::parse(R"({"v":1,"instance":"app","generation":5,"id":null,"type":"status",
                                      "name":"script:ready","payload":{}})"));
  EXPECT_EQ(posted[1], json::parse(R"({"v":1,"instance":"app","generation":5,"id":"1","type":"response",
                                      "name":"echo","payload":{"ok":true,"result":{"b":2}}})"));
  EXPECT_EQ(posted[2]["generation"], 5);  // the generation the bridge holds
  EXPECT_EQ(posted[2]["payload"], json::parse(R"({"ok":true,"result":null})"));

  bridge_.make_event_sink()("app:ready", "{}");
  bridge_.flush_outbound();
  ASSERT_EQ(host_.calls.size(), 5u);
  EXPECT_EQ(host_.posted().back()["name"], "app:ready");
}

TEST(BridgeFailures, BecomeAnswers) {
  const struct {
    const char* name;
    bool deny;
    bool bind_adapter;
    ScriptedAdapter::Mode mode;
    const char* code;
    const char* message;
  } cases[] = {
      {"fs.read", true, true, ScriptedAdapter::Mode::keep, "permission_denied",
       "native permission checker denied invoke"},
      {"x", false, false, ScriptedAdapter::Mode::keep, "runtime_unavailable", "script bridge adapter is not bound"},
      {"x", false, true, ScriptedAdapter::Mode::raise, "handler_threw", "bridge adapter threw during invoke"},
      {"x", false, true, ScriptedAdapter::Mode::decline, "handler_not_found", "bridge adapter rejected invoke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    RecordingHost host;
    ScriptedAdapter adapter;
    adapter.mode = c.mode;
    WebViewBridge bridge;
    bridge.set_host(&host);
    if (c.bind_adapter) bridge.set_adapter(&adapter);
    std::vector<std::string> checked;
    bridge.set_permission_checker([&](const std::string& name) {
      checked.push_back(name);
      return !c.deny;
    });
    bridge.set_protocol_context("app", 5);
    ASSERT_TRUE(bridge.init("Plim"));
    bridge.notify_script_ready();
    for (const char* id : {"1", "2"}) {  // a failure answer leaves the bridge working
      host.handler(invoke_text(id, c.name));
      bridge.drain_inbound();
    }
    bridge.flush_outbound();
    const std::vector<json> posted = host.posted();
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[1]["id"], "1");
    EXPECT_EQ(posted[2]["id"], "2");
    EXPECT_EQ(posted[1]["payload"], (json{{"ok", false}, {"error", {{"code", c.code}, {"message", c.message}}}}));
    EXPECT_EQ(checked, (std::vector<std::string>{c.name, c.name}));
    EXPECT_EQ(adapter.requests.size(), c.deny || !c.bind_adapter ? 0u : 2u);
  }
}

TEST_F(Bridge, DuplicateIdWhilePending) {
  bridge_.notify_script_ready();
  page(invoke_text("7", "slow"));
  page(invoke_text("7", "again"));
  ASSERT_EQ(adapter_.requests.size(), 1u);
  adapter_.completions[0](InvokeResult::success("1"));
  page(invoke_text("7", "later"));  // answered, so the id is free again
  ASSERT_EQ(adapter_.requests.size(), 2u);
  adapter_.completions[1](InvokeResult::success("2"));
  bridge_.flush_outbound();
  const std::vector<json> r = responses();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["name"], "again");
  EXPECT_EQ(r[0]["payload"]["error"],
            (json{{"code", "duplicate_request_id"}, {"message", "request id is already pending for this generation"}}));
  EXPECT_EQ(r[1]["name"], "slow");
  EXPECT_EQ(r[1]["payload"]["result"], 1);
  EXPECT_EQ(r[2]["name"], "later");
}

TEST_F(Bridge, FlushPostsAtMost64PerTick) {
  bridge_.notify_script_ready();
  host_.calls.clear();
  const auto sink = bridge_.make_event_sink();
  for (int i = 0; i < 100; ++i) sink("tick", std::to_string(i));
  std::vector<size_t> batches;
  for (int tick = 0; tick < 3; ++tick) {
    const size_t before = host_.calls.size();
    bridge_.flush_outbound();
    batches.push_back(host_.calls.size() - before);
  }
  EXPECT_EQ(batches, (std::vector<size_t>{64, 36, 0}));
  const std::vector<json> posted = host_.posted();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(posted[static_cast<size_t>(i)]["payload"], i);
}

// With the outbound budget full of events, each answer evicts the oldest events until it
// fits and never displaces an earlier answer; an answer that finds only answers in its
// way is told "backpressure" instead.
TEST_F(Bridge, AnswersEvictEventsNeverAnswers) {
  bridge_.notify_script_ready();
  host_.calls.clear();
  for (int i = 1; i <= 5; ++i) page(invoke_text(std::to_string(i), "big"));
  const auto sink = bridge_.make_event_sink();
  const std::string filler(1000000, 'e');
  // Four events of about 1 MB fit the outbound budget; the fifth is dropped.
  for (int i = 0; i < 5; ++i) sink("fill", "{\"n\":" + std::to_string(i) + ",\"s\":\"" + filler + "\"}");

  const auto flushed = [this] {
    host_.calls.clear();
    for (int tick = 0; tick < 2; ++tick) bridge_.flush_outbound();
    std::vector<std::string> seen;
    for (const json& e : host_.posted()) {
      const json& p = e["payload"];
      if (e["type"] == "event") {
        seen.push_back("event" + p["n"].dump());
        continue;
      }
      const std::string outcome = p["ok"] == true ? "ok" : p["error"]["code"].get<std::string>();
      seen.push_back(e["id"].get<std::string>() + ":" + outcome);
    }
    return seen;
  };
  adapter_.completions[0](InvokeResult::success(result_of(1000000)));
  adapter_.completions[1](InvokeResult::success(result_of(1000000)));
  EXPECT_EQ(flushed(), (std::vector<std::string>{"event2", "event3", "1:ok", "2:ok"}));

  adapter_.completions[2](InvokeResult::success(result_of(2000000)));
  adapter_.completions[3](InvokeResult::success(result_of(2000000)));
  adapter_.completions[4](InvokeResult::success(result_of(1000000)));
  EXPECT_EQ(flushed(), (std::vector<std::string>{"3:ok", "4:ok", "5:backpressure"}));
}

// Texts posted and not yet run by the page keep their place in the outbound budget: a page
// that stops running them meets the full-budget rules (events dropped, answers refused for
// want of room), and what it runs frees room again. A report from an earlier document
// changes nothing.
TEST_F(Bridge, PostedTextsCountUntilThePageRunsThem) {
  bridge_.notify_script_ready();
  host_.hold = true;
  host_.calls.clear();
  const auto sink = bridge_.make_event_sink();
  const std::string filler(1000000, 'e');
  const auto fill = [&](int n) { sink("fill", "{\"n\":" + std::to_string(n) + ",\"s\":\"" + filler + "\"}"); };
  for (int i = 0; i < 4; ++i) fill(i);
  bridge_.flush_outbound();
  ASSERT_EQ(host_.held.size(), 4u);  // about 4 MB in the page, none of it run
  fill(4);                           // no room: dropped
  page(invoke_text("1", "n"));
  page(invoke_text("2", "n"));
  adapter_.completions[0](InvokeResult::success(result_of(300000)));  // no room: refused
  adapter_.completions[1](InvokeResult::success("2"));                // small enough
  bridge_.flush_outbound();

  // The next document starts empty, and its predecessor's late reports count for nothing.
  bridge_.reset_document();
  bridge_.notify_script_ready();
  for (int i = 10; i < 13; ++i) fill(i);
  bridge_.flush_outbound();
  ASSERT_EQ(host_.held.size(), 10u);  // six of the old document, "script:ready" and three events
  for (size_t i = 0; i < 9; ++i) host_.held[i]();  // the page runs all but the last event
  for (int i = 13; i < 17; ++i) fill(i);            // room for three next to the one not run
  bridge_.flush_outbound();
  std::vector<std::string> seen;
  for (const json& e : host_.posted()) {
    if (e["type"] == "response")
      seen.push_back(e["id"].get<std::string>() + ":" +
                     (e["payload"]["ok"] == true ? "ok" : e["payload"]["error"]["code"].get<std::string>()));
    else
      seen.push_back(e["type"] == "event" ? "event" + e["payload"]["n"].dump() : e["name"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"event0", "event1", "event2", "event3", "1:backpressure", "2:ok",
                                            "script:ready", "event10", "event11", "event12", "event13", "event14",
                                            "event15"}));
}

TEST_F(Bridge, BackpressureAnswers) {
  bridge_.notify_script_ready();
  host_.calls.clear();
  for (const char* id : {"1", "2", "3"}) page(invoke_text(id, "n"));
  // Over the response budget on its own.
  adapter_.completions[0](InvokeResult::success(result_of(4200000)));
  // Fits the budget, but the answers queued before fill it.
  adapter_.completions[1](InvokeResult::success(result_of(3000000)));
  adapter_.completions[2](InvokeResult::success(result_of(3000000)));
  bridge_.flush_outbound();
  page(invoke_text("4", "after"));  // the bridge still works
  adapter_.completions[3](InvokeResult::success("4"));
  bridge_.flush_outbound();

  const std::vector<json> r = responses();
  ASSERT_EQ(r.size(), 4u);
  const json backpressure{{"code", "backpressure"}, {"message", "response exceeds bridge queue budget"}};
  EXPECT_EQ(r[0]["payload"]["error"], backpressure);
  EXPECT_EQ(r[1]["payload"]["ok"], true);
  EXPECT_EQ(r[2]["payload"]["error"], backpressure);
  EXPECT_EQ(r[3]["payload"]["result"], 4);
}

TEST_F(Bridge, BreaksWhenNotEvenTheRefusalFits) {
  bridge_.notify_script_ready();
  host_.calls.clear();
  const std::string long_id(400000, 'i');
  page(invoke_text("1", "n"));
  page(invoke_text(long_id, "n"));
  adapter_.completions[0](InvokeResult::success(result_of(4000000)));
  adapter_.completions[1](InvokeResult::success("1"));  // its refusal carries the long id too
  page(invoke_text("3", "after"));
  bridge_.flush_outbound();
  EXPECT_EQ(adapter_.requests.size(), 2u);
  ASSERT_EQ(responses().size(), 1u);
  EXPECT_EQ(responses()[0]["id"], "1");
  // The page learns that the rest will never be answered, after the answer that got through.
  ASSERT_EQ(host_.posted().size(), 2u);
  EXPECT_EQ(host_.posted()[1]["name"], "bridge:broken");
  EXPECT_EQ(broken_notice()["code"], "bridge_broken");
}

TEST_F(Bridge, ProtocolErrorsBreakTheDocument) {
  bridge_.notify_script_ready();
  host_.calls.clear();
  // One answer for the bad envelope (it has an id and a name), none for what follows.
  page(patched(invoke_text("1", "n"), {{"v", 2}}));
  page(invoke_text("2", "n"));
  page(event_text("e", "1"));
  bridge_.flush_outbound();
  ASSERT_EQ(host_.posted().size(), 2u);
  EXPECT_EQ(host_.posted()[0]["id"], "1");
  EXPECT_EQ(host_.posted()[0]["payload"]["error"]["code"], "unsupported_version");
  EXPECT_EQ(host_.posted()[1]["type"], "status");
  EXPECT_EQ(broken_notice(), json::parse(R"({"code":"bridge_broken","message":)"
                                         R"("bridge stopped for this document: the page broke the bridge protocol )"
                                         R"x((unsupported_version)"})x"));
  EXPECT_TRUE(adapter_.requests.empty());
  EXPECT_TRUE(adapter_.events.empty());

  // Load start: page texts until the next DOM ready are dropped; then the bridge works.
  bridge_.reset_document();
  page(invoke_text("3", "n"));
  bridge_.notify_script_ready();
  page(invoke_text("4", "n"));
  ASSERT_EQ(adapter_.requests.size(), 1u);
  EXPECT_EQ(adapter_.requests[0].id, "4");

  // Without an id no answer, yet broken all the same: the pending invoke is forgotten.
  host_.calls.clear();
  page(patched(event_text("e", "1"), {{"instance", 3}}));
  adapter_.completions[0](InvokeResult::success("1"));
  page(invoke_text("5", "n"));
  bridge_.flush_outbound();
  ASSERT_EQ(host_.posted().size(), 1u);  // only the notice, once
  EXPECT_EQ(broken_notice()["code"], "bridge_broken");
  EXPECT_EQ(adapter_.requests.size(), 1u);
  // A new document starts without it.
  bridge_.reset_document();
  bridge_.notify_script_ready();
  host_.calls.clear();
  page(invoke_text("6", "n"));
  adapter_.completions.back()(InvokeResult::success("1"));
  bridge_.flush_outbound();
  ASSERT_EQ(host_.posted().size(), 1u);
  EXPECT_EQ(host_.posted()[0]["id"], "6");
}

TEST_F(Bridge, FloodsAndContextChangesBreakWithoutAnswer) {
  // A flood is answered with nothing but the notice that the bridge stopped.
  const struct {
    const char* label;
    std::function<void(Bridge&)> breach;
    bool forgets_pending;
  } cases[] = {
      {"text over 8 MiB", [](Bridge& t) { t.host_.handler(std::string((8u << 20) + 1, ' ')); }, true},
      {"inbound over 4 MiB",
       [](Bridge& t) {
         t.host_.handler(std::string(3u << 20, 'p'));  // the budget is checked before the text
         t.host_.handler(std::string(2u << 20, 'p'));
       },
       true},
      // Answers already under way still arrive; nothing new is taken.
      {"another instance", [](Bridge& t) { t.bridge_.set_protocol_context("other", 5); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bridge_.reset_document();
    bridge_.notify_script_ready();
    host_.calls.clear();
    adapter_.requests.clear();
    page(invoke_text("p", "n"));
    c.breach(*this);
    page(invoke_text("q", "n"));
    adapter_.completions.back()(InvokeResult::success("1"));
    bridge_.flush_outbound();
    ASSERT_EQ(host_.calls.size(), 1u);
    if (c.forgets_pending) {
      EXPECT_EQ(broken_notice(), json::parse(R"({"code":"bridge_broken","message":)"
                                             R"("bridge stopped for this document: the page sent more than )"
                                             R"(the bridge's queue holds"})"));
    } else {
      EXPECT_EQ(host_.posted()[0]["type"], "response");
    }
    ASSERT_EQ(adapter_.requests.size(), 1u);
    EXPECT_EQ(adapter_.requests[0].id, "p");
  }
}

// A second DOM ready in one document starts afresh: answers to invokes of before are lost.
TEST_F(Bridge, SecondDomReadyForgetsPendingInvokes) {
  bridge_.notify_script_ready();
  page(invoke_text("1", "n"));
  bridge_.notify_script_ready();
  host_.calls.clear();
  adapter_.completions[0](InvokeResult::success("1"));
  bridge_.flush_outbound();
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(Bridge, ShutdownWaitsForARunningDispatch) {
  bridge_.notify_script_ready();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  adapter_.on_invoke = [&] {
    entered.set_value();
    released.wait();
  };
  host_.handler(invoke_text("1", "n"));
  std::thread logic([this] { bridge_.drain_inbound(); });
  entered.get_future().wait();

  std::atomic<bool> shut{false};
  std::thread closer([&] {
    bridge_.shutdown();
    shut = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(shut.load());
  release.set_value();
  logic.join();
  closer.join();
  EXPECT_TRUE(shut.load());
  EXPECT_FALSE(host_.handler);  // the host forgot the bridge's handler

  const size_t posted = host_.calls.size();
  adapter_.completions[0](InvokeResult::success("1"));  // after shutdown: dropped
  bridge_.make_event_sink()("late", "1");
  bridge_.flush_outbound();
  EXPECT_EQ(host_.calls.size(), posted);
}

TEST(BridgeInit, NeedsHostNamespaceAndContext) {
  RecordingHost host;
  WebViewBridge no_host;
  no_host.set_protocol_context("app", 1);
  EXPECT_FALSE(no_host.init("Plim"));
  WebViewBridge no_context;
  no_context.set_host(&host);
  EXPECT_FALSE(no_context.init("Plim"));
  WebViewBridge no_namespace;
  no_namespace.set_host(&host);
  no_namespace.set_protocol_context("app", 1);
  EXPECT_FALSE(no_namespace.init(""));
  EXPECT_TRUE(host.init_scripts.empty());
}

}  // namespace
