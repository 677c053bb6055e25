// The native side of one page invoke, without the browser and the script: the envelope
// check, dispatch to an adapter that answers at once, the response envelope and the
// flush. Prints round trips per second and the latency spread per payload size, and the
// envelope check's throughput. Cadences (16 ms tick, 8 ms turn) are not part of this.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "webview/bridge/bridge_protocol.h"
#include "webview/bridge/web_view_bridge.h"
#include "support/null_web_view_host.h"

namespace {

using namespace core::webview;
using namespace core::webview::bridge;
using Clock = std::chrono::steady_clock;

// Each invoke makes its whole trip on the main thread: main hands the text to the host's handler,
// drain_inbound passes it on to the adapter, and flush_outbound sends the answer back to the host.
// The three calls have to come in that order, and together they make up one timed span. Host and
// adapter do next to nothing, so the spans show mostly the bridge's own cost. A second part times
// the envelope check alone on one large text.
class SinkHost : public testing_support::NullWebViewHost {
 public:
  void post_message(const std::string& message, std::function<void()> taken) override {
    posted_bytes += message.size();
    taken();
  }
  size_t posted_bytes = 0;
};

class EchoAdapter : public IScriptBridgeAdapter {
 public:
  // Completes before it returns and hands the payload back, so the answer grows with the request.
  bool handle_invoke(const core::bridge::InvokeRequest& request, InvokeCompletion completion) override {
    completion(core::bridge::InvokeResult::success(request.payload));
    return true;
  }
  void handle_event(const std::string&, const std::string&) override {}
  bool allows_inline_dispatch() override { return false; }
};

// A run of 'p' needs no JSON escaping, so one payload byte adds exactly one byte of text. Instance
// "bench" and generation 1 repeat the protocol context set in main.
std::string invoke_text(int id, size_t payload_bytes) {
  return R"({"generation":1,"id":")" + std::to_string(id) + R"(","instance":"bench","name":"echo",)" +
         R"("payload":")" + std::string(payload_bytes, 'p') + R"(","type":"invoke","v":1})";
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main() {
  SinkHost host;
  EchoAdapter adapter;
  WebViewBridge bridge;
  bridge.set_host(&host);
  bridge.set_adapter(&adapter);
  bridge.set_protocol_context("bench", 1);
  if (!bridge.init("Plim")) return 1;
  bridge.notify_script_ready();

  std::printf("native round trip: page text -> check -> adapter -> response -> flush\n");
  std::printf("%10s %8s %12s %10s %10s %10s\n", "payload", "count", "trips/s", "p50 us", "p99 us", "max us");
  int id = 0;
  for (const size_t bytes : {16u, 1024u, 65536u, 1048576u}) {
    // Larger payloads get fewer rounds: 20000 for 16 and 1024 bytes, 500 for 65536, 50 for 1 MiB.
    const int count = bytes >= 1048576 ? 50 : bytes >= 65536 ? 500 : 20000;
    std::vector<double> spans;
    spans.reserve(static_cast<size_t>(count));
    // This clock also covers building the texts, which the single spans leave out.
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      const std::string text = invoke_text(++id, bytes);
      const auto t0 = Clock::now();
      host.handler(text);
      bridge.drain_inbound();
      bridge.flush_outbound();
      spans.push_back(micros(Clock::now() - t0));
    }
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(spans.begin(), spans.end());
    // With 50 spans the p99 index is 50 * 99 / 100 = 49, the last one, so p99 equals the maximum
    // there; with 20000 it is 19800.
    std::printf("%10zu %8d %12.0f %10.1f %10.1f %10.1f\n", bytes, count, count / total,
                spans[spans.size() / 2], spans[spans.size() * 99 / 100], spans.back());
  }

  const std::string large = invoke_text(1, 4u << 20);
  const int rounds = 10;
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i)
    if (check_inbound_envelope(large, {"bench", 1}).outcome != EnvelopeCheck::Outcome::accepted) return 1;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("envelope check of a 4 MiB invoke: %.1f ms each, %.0f MB/s\n", seconds / rounds * 1e3,
              static_cast<double>(large.size()) * rounds / seconds / 1e6);
  // Worked out, not measured: the waits average 4 + 8 ms and reach 8 + 16 ms, and 64 answers per
  // 16 ms tick make 4,000 a second.
  std::printf("ceiling from the cadences: one page-to-script-to-page trip waits for an 8 ms turn and a 16 ms\n"
              "tick (about 12 ms on average, 24 ms at most); at most 64 answers leave per tick (4,000/s).\n");
  return 0;
}
