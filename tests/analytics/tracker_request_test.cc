/*
 * Checks the requests TrackerMgr builds for analytics events and what it makes of the answers.
 * Request tests fill a tracker with fixed settings, call buildRequest and compare address, headers
 * and body with exact text. Delivery tests pass a response to deliver, or have a send refused, and
 * compare the logged lines and the handler's result. A LogCapture sees only what is logged after
 * its construction, so it is created before the call under test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "analytics/client_id_store.h"
#include "evlib/http_parser.h"
#include "support/temp_dir.h"
#include "tracker_test_support.h"

namespace {

using nlohmann::json;
using tracker_testing::LogCapture;
using tracker_testing::ScopedEnv;
using tracker_testing::TestTracker;

// The secret holds the punctuation that URLs leave unencoded, so it must appear unchanged in the
// address. The negative session id shows up in bodies as the string "-42", not as a number.
struct Configured : TestTracker {
  Configured() {
    measurementId = "G-ABC123";
    apiSecret = "aZ-_.~9";
    clientId = "123.456";
    userAgent = "UA/1";
    sessionId = -42;
  }
};

TEST(TrackerRequest, AddressEncodesOnlyWhatIsNotUnreserved) {
  ScopedEnv collector(TrackerMgr::kCollectorVariable, std::nullopt);
  Configured t;
  const json one = json::array({json{{"name", "a"}}});
  EXPECT_EQ(t.buildRequest(one, 0)->url,
            "https://www.google-analytics.com/mp/collect?measurement_id=G-ABC123&api_secret=aZ-_.~9");
  // A raw & would begin another parameter and a raw line break would split the request line, so
  // they become %26 and %0D%0A. The ü below is encoded byte by byte as UTF-8: %C3%BC.
  t.measurementId = "G-1 &x\r\n";
  t.apiSecret = "s&e=ü";
  t.debug = true;
  EXPECT_EQ(t.buildRequest(one, 0)->url,
            "https://www.google-analytics.com/debug/mp/collect?measurement_id=G-1%20%26x%0D%0A"
            "&api_secret=s%26e%3D%C3%BC");
}

// A setting that holds more than host and port is dropped whole, not trimmed: "evil/path?x=1"
// gives the default origin, not the host before the slash. Port 0 is turned down as well.
TEST(TrackerRequest, CollectorSettingNamesHostAndPortOnly) {
  const struct {
    std::optional<std::string> setting;
    std::string origin;
  } cases[] = {
      {std::nullopt, "https://www.google-analytics.com"},
      {"localhost:8443", "https://localhost:8443"},
      {"127.0.0.1", "https://127.0.0.1"},
      {"[::1]:9000", "https://[::1]:9000"},
      {"evil/path?x=1", "https://www.google-analytics.com"},
      {"host:0", "https://www.google-analytics.com"},
      {"user@host", "https://www.google-analytics.com"},
  };
  for (const auto& c : cases) {
    ScopedEnv collector(TrackerMgr::kCollectorVariable, c.setting);
    EXPECT_EQ(TrackerMgr::collectionOrigin(), c.origin) << c.setting.value_or("<unset>");
  }
}

// Bodies are compared as text, which works because nlohmann::json keeps object keys sorted:
// "debug_mode" comes before "session_id" whatever order they were set in. A session_id from the
// caller, such as the 5 in event "b", is overwritten.
TEST(TrackerRequest, GoldenBodiesAndHeaders) {
  const struct {
    std::string name;
    // debug switches to the validation path and adds validation_behavior; debugMode keeps the
    // normal path and sets debug_mode to 1 in the event, replacing the caller's 0.
    bool debug, debugMode;
    // Only a positive value is written, and only to the first event: 1200 replaces the caller's 7,
    // while 0 removes that 7 and -5 adds nothing.
    int64_t engagement;
    json events;
    json userProperties;
    std::string path, body;
  } cases[] = {
      {"engagement on the first event only, caller's value removed",
       false, false, 1200,
       json::array({json{{"name", "a"}, {"params", {{"engagement_time_msec", 7}}}}}),
       json::object(), "/mp/collect",
       R"({"client_id":"123.456","events":[{"name":"a","params":{"engagement_time_msec":1200,"session_id":"-42"}}]})"},
      {"three events", false, false, 1200,
       json::array({json{{"name", "a"}}, json{{"name", "b"}, {"params", {{"x", 1}, {"session_id", 5}}}},
                    json{{"extra", true}, {"name", "ü"}}}),
       json::object(), "/mp/collect",
       R"({"client_id":"123.456","events":[{"name":"a","params":{"engagement_time_msec":1200,"session_id":"-42"}},)"
       R"({"name":"b","params":{"session_id":"-42","x":1}},{"extra":true,"name":"ü","params":{"session_id":"-42"}}]})"},
      {"no engagement, debugMode marks events", false, true, 0,
       json::array({json{{"name", "a"}, {"params", {{"engagement_time_msec", 7}, {"debug_mode", 0}}}}}),
       json::object(), "/mp/collect",
       R"({"client_id":"123.456","events":[{"name":"a","params":{"debug_mode":1,"session_id":"-42"}}]})"},
      {"debug validates, with user properties", true, false, -5,
       json::array({json{{"name", "a"}}}), json{{"plan", {{"value", "pro"}}}}, "/debug/mp/collect",
       R"({"client_id":"123.456","events":[{"name":"a","params":{"session_id":"-42"}}],)"
       R"("user_properties":{"plan":{"value":"pro"}},"validation_behavior":"ENFORCE_RECOMMENDATIONS"})"},
  };
  ScopedEnv collector(TrackerMgr::kCollectorVariable, "localhost:1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configured t;
    t.debug = c.debug;
    t.debugMode = c.debugMode;
    t.userProperties = c.userProperties;
    const HttpRequestPtr request = t.buildRequest(c.events, c.engagement);
    EXPECT_EQ(request->url, "https://localhost:1" + c.path + "?measurement_id=G-ABC123&api_secret=aZ-_.~9");
    EXPECT_EQ(request->body, c.body);
    EXPECT_EQ(request->method, HTTP_POST_METHOD);
    EXPECT_EQ(request->timeout, 5);
    EXPECT_EQ(request->headers["Content-Type"], "application/json");
    EXPECT_EQ(request->headers["User-Agent"], "UA/1");
  }
}

// Params given as an array make the library's erase by key throw. The exception leaves send before
// the handler is called or a line is logged.
TEST(TrackerRequest, BuildingErrorsComeFromTheJsonLibrary) {
  Configured t;
  LogCapture log;
  EXPECT_THROW(
      {
        try {
          t.send(json::array({json{{"name", "a"}, {"params", json::array()}}}), 0, [](bool) { FAIL(); });
        } catch (const json::exception& e) {
          EXPECT_NE(std::string(e.what()).find("cannot use erase() with array"), std::string::npos);
          throw;
        }
      },
      json::exception);
  EXPECT_TRUE(log.lines().empty());
}

TEST(TrackerDelivery, HandlerLogsAndReportsEachOutcome) {
  const struct {
    std::string name;
    std::optional<int> status;  // none: no response
    std::string body;
    // In debug mode the verdict comes from the body: a 200 passes only with an empty
    // validationMessages list. Even a pass reports delivered as false.
    bool debug;
    std::string line;
    bool delivered;
  } cases[] = {
      {"204 without body", 204, "", false, "[Tracker] delivered (HTTP 204).", true},
      {"server error", 500, "", false, "[Tracker] send failed (HTTP 500).", false},
      {"no response", std::nullopt, "", false, "[Tracker] send failed (HTTP 0).", false},
      {"validation passed", 200, R"({"validationMessages":[]})", true, "[Tracker] Validation passed.", false},
      {"validation messages", 200, R"({"validationMessages":[{"description":"x"}]})", true,
       "[Tracker] Validation failed (HTTP 200).", false},
      {"validation body not JSON", 200, "<html>", true, "[Tracker] Validation failed (HTTP 200).", false},
      {"validation without response", std::nullopt, "", true, "[Tracker] Validation failed (HTTP 0).", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    HttpResponsePtr response;
    if (c.status) {
      response = std::make_shared<HttpResponse>();
      response->status_code = *c.status;
      response->body = c.body;
    }
    // Starts empty so that a handler that is never called matches neither true nor false.
    std::optional<bool> result;
    TrackerMgr::deliver(response, c.debug, [&](bool delivered) { result = delivered; });
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(result, c.delivered);
  }
}

// The answer's body as the client parses it into a response that carries the request's hook.
TEST(TrackerDelivery, AnswerBodyIsKeptOnlyForValidationAndOnlyUpToItsCap) {
  const std::string passed = R"({"validationMessages":[]})";
  const size_t cap = 64 * 1024;
  const struct {
    std::string name;
    bool debug;
    std::string body;
    // Bytes left in response->body. The last case sends 25 + 65536 bytes and keeps 65537, one past
    // the cap. What is kept is still valid JSON padded with spaces, so its failure comes from the
    // length, not from parsing.
    size_t kept;
    std::string line;
  } cases[] = {
      {"plain report keeps nothing", false, std::string(1 << 20, 'x'), 0, "[Tracker] delivered (HTTP 200)."},
      {"validation answer", true, passed, passed.size(), "[Tracker] Validation passed."},
      {"validation answer filling the cap", true, passed + std::string(cap - passed.size(), ' '), cap,
       "[Tracker] Validation passed."},
      {"validation answer past the cap", true, passed + std::string(cap, ' '), cap + 1,
       "[Tracker] Validation failed (HTTP 200)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configured t;
    t.debug = c.debug;
    HttpRequestPtr request = t.buildRequest(json::array({json{{"name", "a"}}}), 0);
    auto response = std::make_shared<HttpResponse>();
    // The hook set by buildRequest decides how much of the body is stored, so it has to be on the
    // response before the first bytes are fed.
    response->http_cb = request->http_cb;
    HttpParser parser(HTTP_CLIENT);
    parser.InitResponse(response.get());
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    // In pieces, as the answer arrives.
    for (size_t at = 0; at < answer.size(); at += 4096) {
      const size_t piece = std::min<size_t>(4096, answer.size() - at);
      ASSERT_EQ(parser.FeedRecvData(answer.data() + at, piece), static_cast<int>(piece));
    }
    ASSERT_TRUE(parser.IsComplete());
    EXPECT_EQ(response->body.size(), c.kept);
    LogCapture log;
    TrackerMgr::deliver(response, c.debug, nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  }
}

// With no client handle, send calls the handler before it returns, so the results can be checked
// at once without waiting.
TEST(TrackerDelivery, RefusedSendAnswersAtOnceAndFirstOpenIsSentAgain) {
  Configured t;
  t.refuseSends();
  testing_support::TempDir dir;
  t.idFilePath = dir / "analytics_client_id";
  std::error_code error;
  ASSERT_TRUE(tracker::writeClientIdFiles(t.idFilePath, t.clientId, true, error));
  LogCapture log;
  std::optional<bool> result;
  t.send(json::array({json{{"name", "a"}}}), 0, [&](bool delivered) { result = delivered; });
  EXPECT_EQ(result, false);
  EXPECT_EQ(log.count("[Tracker] send failed (HTTP 0)."), 1);

  // Each fireEvent tries app_first_open again besides sending its own event, which adds two
  // refused sends per call: 1 + 2 * 2 = 5 failure lines in the end. The marker file stays because
  // neither attempt was delivered.
  t.fireEvent("first", json::object());
  EXPECT_FALSE(t.firstOpenInFlight);
  t.fireEvent("second", json::object());
  EXPECT_EQ(log.count("[Tracker] app_first_open not delivered; marker kept for retry."), 2);
  EXPECT_EQ(log.count("[Tracker] send failed (HTTP 0)."), 5);
  EXPECT_TRUE(std::filesystem::exists(tracker::firstOpenMarkerPath(t.idFilePath)));
}

}  // namespace
