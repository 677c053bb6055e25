// The transport against a python3 peer on loopback: submission checks, responses passed
// through unchanged, size caps, deadlines with queue time, the in-flight limit, cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "modules/system_http/system_http_fixture.h"
#include "support/net/refused_port.h"

namespace {

using namespace net_testing;
using NodeCompat::SystemHttp::HeaderList;
using NodeCompat::SystemHttp::submit_request;
using Clock = std::chrono::steady_clock;

using SystemHttpTransport = PeerSuite;

std::string header(const Result& result, const std::string& name) {
  for (const auto& [n, v] : result.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

TEST_F(SystemHttpTransport, RefusedSubmissionsCompleteBeforeSubmitReturns) {
  const std::string pad(8192, 'a');
  struct Case {
    RequestOptions options;
    const char* code;
    const char* message;
  };
  RequestOptions long_url = get("http://h/" + pad);
  RequestOptions big_body = get(peer->url("/echo"));
  // One byte over 1 MiB (1048576), the body size that the edge test below sends successfully.
  big_body.body.assign(1048577, 'x');
  RequestOptions no_method = get(peer->url("/ok"));
  no_method.method = "";
  RequestOptions spaced_method = get(peer->url("/ok"));
  spaced_method.method = "GE T";
  RequestOptions bad_name = get(peer->url("/ok"));
  bad_name.headers = {{"Bad Name", "v"}};
  RequestOptions bad_value = get(peer->url("/ok"));
  // Written out as it stands, this value would end its own line and start a second header. The
  // peer's request log is searched for that header after the loop.
  bad_value.headers = {{"X-A", "a\r\nX-Injected: 1"}};
  RequestOptions too_many_bytes = get(peer->url("/ok"));
  // The two values together come to 70000 bytes, before names and separators are counted.
  too_many_bytes.headers = {{"X-A", std::string(40000, 'a')}, {"X-B", std::string(30000, 'b')}};
  const Case cases[] = {
      {long_url, "ERR_INVALID_URL", "invalid request URL"},
      {get("ftp://127.0.0.1/"), "ERR_INVALID_URL", "invalid request URL"},
      {get("http://user:pw@127.0.0.1/"), "ERR_INVALID_URL", "invalid request URL"},
      {big_body, "ERR_REQUEST_TOO_LARGE", "request exceeds size limit"},
      {no_method, "ERR_INVALID_METHOD", "invalid request method"},
      {spaced_method, "ERR_INVALID_METHOD", "invalid request method"},
      {bad_name, "ERR_INVALID_HEADER", "invalid request headers"},
      {bad_value, "ERR_INVALID_HEADER", "invalid request headers"},
      {too_many_bytes, "ERR_INVALID_HEADER", "invalid request headers"},
  };
  for (const Case& c : cases) {
    Completions done;
    auto request = submit_request(c.options, done.callback());
    // There is deliberately no wait here: the callback must already have run, exactly once, when
    // submit_request returns.
    EXPECT_EQ(done.count(), 1) << c.code;
    // An unready request would yield ERR_RESULT_NOT_READY instead of the refusal, so the case
    // stops here rather than comparing the wrong result.
    ASSERT_TRUE(request->is_ready());
    const Result result = request->take_result();
    EXPECT_EQ(result.errorCode, c.code);
    EXPECT_EQ(result.errorMessage, c.message);
    EXPECT_EQ(result.statusCode, 0);
    // A refused submission names no proxy source. A request that gets as far as trying to connect
    // reports "system", even when the connection fails.
    EXPECT_EQ(result.proxySource, "");
  }
  EXPECT_TRUE(std::none_of(peer->requests().begin(), peer->requests().end(),
                           [](const std::string& line) { return line.find("X-Injected") != std::string::npos; }));
}

TEST_F(SystemHttpTransport, LimitsAtTheirEdgesAreAccepted) {
  RequestOptions url = get(peer->url("/ok?"));
  // The padding is worked out from the current length because the peer's address can vary in
  // length. A 26-character base gets 8166 more characters, which makes exactly 8192.
  url.url += std::string(8192 - url.url.size(), 'q');
  EXPECT_EQ(perform(url).statusCode, 200);

  RequestOptions body = get(peer->url("/echo"));
  body.method = "POST";
  body.body.assign(1048576, 'x');
  const Result echoed = perform(body);
  EXPECT_EQ(echoed.statusCode, 200);
  // The peer's first line holds the method and the number of body bytes it received, so this
  // proves the whole 1 MiB arrived without comparing the rest of the echo.
  EXPECT_EQ(echoed.body.substr(0, echoed.body.find('\n')), "POST 1048576");
}

TEST_F(SystemHttpTransport, ResponsesArriveUnchanged) {
  const Result ok = perform(get(peer->url("/ok")));
  EXPECT_EQ(ok.errorCode, "");
  EXPECT_EQ(ok.statusCode, 200);
  // The two escaped bytes are the UTF-8 form of é. The body is compared as 6 raw bytes, so any
  // re-encoding on the way would show.
  EXPECT_EQ(ok.body, "h\xc3\xa9llo");
  EXPECT_EQ(ok.proxySource, "system");
  EXPECT_FALSE(ok.proxyUsed);

  // No redirect is followed and no cookie is kept.
  const Result moved = perform(get(peer->url("/redirect")));
  EXPECT_EQ(moved.statusCode, 302);
  EXPECT_EQ(moved.body, "moved");
  EXPECT_EQ(header(moved, "Location"), "/ok");
  EXPECT_EQ(header(moved, "Set-Cookie"), "k=v");
  // This goes to the same peer that has just set a cookie. A stored cookie would come back in the
  // echoed request headers.
  EXPECT_EQ(perform(get(peer->url("/echo"))).body.find("Cookie"), std::string::npos);

  const Result failed = perform(get(peer->url("/status?code=500")));
  EXPECT_EQ(failed.statusCode, 500);
  // An HTTP error status is still a completed exchange: errorCode stays empty and the body is
  // delivered. Error codes are for requests that got no usable response.
  EXPECT_EQ(failed.errorCode, "");
  EXPECT_EQ(failed.body, "status body");

  // Headers in the server's order, repeats kept, blanks around values removed.
  const Result dup = perform(get(peer->url("/dup")));
  // Keeping just the X- headers makes the comparison independent of what else the server adds,
  // while their relative order is preserved.
  HeaderList custom;
  for (const auto& pair : dup.headers) {
    if (pair.first.starts_with("X-")) custom.push_back(pair);
  }
  // The repeated X-Dup values stay separate and in place around X-Other instead of being joined,
  // and the double blank inside a value survives the trimming at its ends.
  EXPECT_EQ(custom, (HeaderList{{"X-Dup", "1"}, {"X-Other", "in  side"}, {"X-Dup", "2"}}));
  EXPECT_EQ(dup.headers.front().first, "Server");  // the status line is not a header

  RequestOptions head = get(peer->url("/ok"));
  // A HEAD response carries no body even if its headers declare a length, so the request must
  // complete without waiting for one.
  head.method = "HEAD";
  const Result headed = perform(head);
  EXPECT_EQ(headed.statusCode, 200);
  EXPECT_EQ(headed.body, "");
}

TEST_F(SystemHttpTransport, RequestHeadersAsTheCallerGaveThem) {
  RequestOptions options = get(peer->url("/echo"));
  options.method = "PUT";
  options.body = "abc";
  // The transport drops Content-Length and Proxy-Authorization from this list. The other three
  // must pass, including the empty value and the two names that differ only in case.
  options.headers = {{"X-First", "1"}, {"Content-Length", "999"}, {"Proxy-Authorization", "Basic c2VjcmV0"},
                     {"X-Empty", ""}, {"x-first", "2"}};
  const Result result = perform(options);
  ASSERT_EQ(result.statusCode, 200) << result.errorMessage;
  const std::string& echoed = result.body;
  EXPECT_NE(echoed.find("PUT 3\n"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find("User-Agent: YeltSystemHttp/1"), std::string::npos);
  // Matching three adjacent lines checks order, spelling and the empty value at once, and shows
  // that the dropped headers left nothing between their neighbours.
  EXPECT_NE(echoed.find("X-First: 1\nX-Empty: \nx-first: 2"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find("Content-Length: 3"), std::string::npos);
  // The caller's length is replaced. The header is named: "999" alone can be part of the port.
  for (const char* absent : {"Content-Length: 999", "Proxy-Authorization", "Accept:", "Content-Type", "Expect"}) {
    // The caller gave no Accept, Content-Type or Expect, so finding one would mean the transport
    // had added it by itself.
    EXPECT_EQ(echoed.find(absent), std::string::npos) << absent << " in " << echoed;
  }

  // This replaces the whole header list. A User-Agent from the caller is sent in place of the
  // transport's default.
  options.headers = {{"User-Agent", "caller/2"}};
  EXPECT_NE(perform(options).body.find("User-Agent: caller/2"), std::string::npos);
}

TEST_F(SystemHttpTransport, SizeCapsApplyToWhatTheCallerReceives) {
  RequestOptions zipped = get(peer->url("/gzip?n=200000"));
  // The cap equals the inflated size, so it is inclusive: 200000 bytes pass here and the same body
  // fails below at 199999.
  zipped.maxBytes = 200000;
  const Result inflated = perform(zipped);
  EXPECT_EQ(inflated.statusCode, 200);
  EXPECT_EQ(inflated.body, std::string(200000, 'a'));

  zipped.maxBytes = 199999;  // the compressed body is far smaller; the inflated one counts
  const Result over = perform(zipped);
  EXPECT_EQ(over.errorCode, "ERR_RESPONSE_TOO_LARGE");
  EXPECT_EQ(over.errorMessage, "response exceeds size limit");
  // Nothing of an oversized body is handed over, not even the part that fitted under the cap.
  EXPECT_EQ(over.body, "");

  RequestOptions uncapped = get(peer->url("/big?n=4194304"));
  uncapped.maxBytes = UINT64_MAX;
  EXPECT_EQ(perform(uncapped).body.size(), 4194304u);
  uncapped.url = peer->url("/big?n=4194305");  // 4 MiB is the ceiling whatever maxBytes says
  EXPECT_EQ(perform(uncapped).errorCode, "ERR_RESPONSE_TOO_LARGE");

  // The header limit lies between the 60000 accepted below and the 70000 refused here. It reports
  // ERR_NETWORK, not the code used for oversized bodies.
  const Result big_head = perform(get(peer->url("/bighead?n=70000")));
  EXPECT_EQ(big_head.errorCode, "ERR_NETWORK");
  EXPECT_EQ(big_head.errorMessage, "response headers exceed size limit");
  EXPECT_TRUE(big_head.headers.empty());
  EXPECT_EQ(perform(get(peer->url("/bighead?n=60000"))).statusCode, 200);
}

TEST_F(SystemHttpTransport, DeadlineCountsQueueTime) {
  // Five slow requests on four workers: the fifth waits in the queue and still ends at
  // its own deadline, counted from submission.
  Completions done;
  // The handles must be kept until the results are read, because dropping one cancels its request
  // and its callback would never come.
  std::vector<std::shared_ptr<Request>> requests;
  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) {
    RequestOptions slow = get(peer->url("/slow?ms=4000"));
    slow.timeoutMs = 700;
    requests.push_back(submit_request(slow, done.callback()));
  }
  // The minute only keeps a broken run from hanging. The timing that matters is checked against
  // elapsed.
  ASSERT_TRUE(done.wait_for(5, std::chrono::minutes(1)));
  const auto elapsed = Clock::now() - start;
  // The lower bound leaves 10 ms of slack under the 700 ms timeout. The upper bound stays below
  // the peer's 4000 ms delay, so an answer cannot have ended the wait.
  EXPECT_GE(elapsed, std::chrono::milliseconds(690));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
  for (auto& request : requests) {
    const Result result = request->take_result();
    EXPECT_EQ(result.errorCode, "ERR_TIMEOUT");
    EXPECT_EQ(result.errorMessage, "request timed out");
  }

  // A timeout below 1 ms is 1 ms.
  RequestOptions instant = get(peer->url("/slow?ms=2000"));
  // Zero does not mean unlimited: without a deadline this request would succeed after about 2000
  // ms, beyond the 1500 ms bound below.
  instant.timeoutMs = 0;
  const auto before = Clock::now();
  EXPECT_EQ(perform(instant).errorCode, "ERR_TIMEOUT");
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(1500));
}

TEST_F(SystemHttpTransport, InFlightLimitCountsHeldResults) {
  Completions done;
  std::vector<std::shared_ptr<Request>> held;
  // None of these results is taken, so all 32 finished requests go on occupying their slots.
  for (int i = 0; i < 32; ++i) held.push_back(submit_request(get(peer->url("/ok")), done.callback()));
  ASSERT_TRUE(done.wait_for(32, std::chrono::minutes(1)));

  // The 33rd request is refused on the spot. It has no callback, so its outcome is read from the
  // handle alone.
  auto refused = submit_request(get(peer->url("/ok")), nullptr);
  ASSERT_TRUE(refused->is_ready());
  const Result full = refused->take_result();
  EXPECT_EQ(full.errorCode, "ERR_QUEUE_FULL");
  EXPECT_EQ(full.errorMessage, "request queue is full");
  refused.reset();

  // Dropping a finished request's handle gives its slot back at once, even while the
  // worker that ran it has not let go yet.
  for (int round = 0; round < 16; ++round) {
    // The drop must come before the next submission, which would otherwise be the 33rd and be
    // refused. From the second round on, the dropped request is the one that has just called back,
    // when its worker is most likely still to hold it.
    held.pop_back();
    Completions next;
    held.push_back(submit_request(get(peer->url("/ok")), next.callback()));
    ASSERT_TRUE(next.wait_for(1, std::chrono::minutes(1)));
    ASSERT_EQ(held.back()->take_result().statusCode, 200) << "round " << round;
  }

  // A result is taken once.
  EXPECT_EQ(held.front()->take_result().statusCode, 200);
  // The rounds above touched just the back of the list, so the front result was still untaken. A
  // second take reports the same code as a take before completion.
  EXPECT_EQ(held.front()->take_result().errorCode, "ERR_RESULT_NOT_READY");
  EXPECT_EQ(held.front()->take_result().errorMessage, "result unavailable");
}

TEST_F(SystemHttpTransport, CancelledRequestsNeverCallBack) {
  Completions slow_done, cancelled_done;
  std::vector<std::shared_ptr<Request>> busy;
  // Four slow requests keep the four workers busy for about 800 ms, so the next submission has to
  // wait in the queue.
  for (int i = 0; i < 4; ++i) {
    RequestOptions slow = get(peer->url("/slow?ms=800"));
    slow.timeoutMs = 5000;
    busy.push_back(submit_request(slow, slow_done.callback()));
  }
  // The "?queued" mark makes this request recognisable in the peer's log, which is searched at the
  // end.
  auto queued = submit_request(get(peer->url("/ok?queued")), cancelled_done.callback());
  EXPECT_EQ(queued->take_result().errorCode, "ERR_RESULT_NOT_READY");  // before completion
  queued.reset();  // dropped while it waits for a worker

  // A request cancelled on the wire ends at once, silently.
  RequestOptions wire = get(peer->url("/slow?ms=3000&wire"));
  wire.timeoutMs = 5000;
  auto on_wire = submit_request(wire, cancelled_done.callback());
  on_wire->cancel();
  // Unlike a dropped handle, a cancelled one still has a result to read, and it is available as
  // soon as cancel() returns.
  EXPECT_EQ(on_wire->take_result().errorCode, "ERR_CANCELLED");

  ASSERT_TRUE(slow_done.wait_for(4, std::chrono::minutes(1)));
  // The pause gives a wrongly delivered callback time to arrive; a zero count taken at once would
  // prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(cancelled_done.count(), 0);
  // The dropped request must not merely stay silent: it must never have been sent to the peer.
  for (const std::string& line : peer->requests()) EXPECT_EQ(line.find("/ok?queued"), std::string::npos);
}

TEST_F(SystemHttpTransport, TransportFailuresCarryTheirCodes) {
  const Result refused = perform(get("http://127.0.0.1:" + std::to_string(kRefusedPort) + "/"));
  EXPECT_EQ(refused.errorCode, "ERR_CONNECT");
  EXPECT_EQ(refused.errorMessage, "system HTTP operation failed (7)");
  EXPECT_EQ(refused.proxySource, "system");

  // A self-made certificate is refused: verification stays on.
  testing_support::TempDir keys;
  // The folder object is declared before the peer that uses its files, so it is destroyed after
  // that peer.
  const auto [cert, key] = make_self_signed(keys);
  HttpPeer tls({"--tls", cert, key});
  const Result untrusted = perform(get(tls.url("/ok")));
  EXPECT_EQ(untrusted.errorCode, "ERR_TLS");
  // The handshake fails before any HTTP is exchanged, so there is no status to report.
  EXPECT_EQ(untrusted.statusCode, 0);
}

// A response that closes before its declared length is refused, and so is one whose length
// is too large to hold (which the transport would otherwise read until the close).
TEST_F(SystemHttpTransport, ResponsesShorterThanTheirLengthAreRefused) {
  // The lengths are a plain shortfall, the largest signed 64-bit value, one more than that, and a
  // number too large even for an unsigned 64-bit integer.
  for (const char* length : {"100", "9223372036854775807", "9223372036854775808", "100000000000000000000"}) {
    const Result r = perform(get(peer->url(std::string("/short?length=") + length)));
    EXPECT_EQ(r.errorCode, "ERR_NETWORK") << length;
    EXPECT_EQ(r.statusCode, 0) << length;
    EXPECT_TRUE(r.body.empty()) << length;
  }
}

}  // namespace
