// The smoke probe: waits for the page's bridge, then checks two script handlers through the
// dispatch ("version" and "ping") and quits; any failure sets exit code 20. Its invokes are
// issued from the probe's thread; the dispatch hands them to the logic thread, the only
// thread that enters the script world.
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/plim_app.h"
#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "script/plim_script_dispatch.h"

namespace {

// The probe sleeps this long between checks, so a stop request during the wait for the bridge is
// noticed after about 100 ms.
constexpr auto kReadyPoll = std::chrono::milliseconds(100);
constexpr auto kReadyLimit = std::chrono::seconds(20);
constexpr const char* kInvokeId = "plim-smoke";
constexpr int64_t kInvokeTimeoutMs = 10 * 1000;
// Two seconds longer than the 10 000 ms timeout handed to invoke, so an answer given right at that
// timeout still arrives before the probe gives up by itself.
constexpr auto kCompletionWait = std::chrono::seconds(12);
constexpr int32_t kSmokeFailedExitCode = 20;
// What a roundtrip reports when shutdown released it before the script answered.
constexpr const char* kStoppedMessage = "smoke probe released by shutdown";

}  // namespace

bool PlimApp::smoke_stopping() {
  std::lock_guard<std::mutex> lock(smoke_mutex_);
  return smoke_stop_;
}

// The flag is set and the current waiter copied under one lock, so a roundtrip either registered
// earlier and is woken here, or comes later and sees the flag. The waiter's own mutex is taken
// after smoke_mutex_ is released, so the two are never nested here.
void PlimApp::stop_smoke_probe() {
  std::shared_ptr<SmokeWaiter> waiter;
  {
    std::lock_guard<std::mutex> lock(smoke_mutex_);
    smoke_stop_ = true;
    waiter = smoke_waiter_;
  }
  if (!waiter) return;
  {
    std::lock_guard<std::mutex> lock(waiter->mutex);
    // Changed under the waiter's mutex: otherwise the flag could flip between the waiting thread's
    // check and its sleep, and the notification would be lost.
    waiter->stopped = true;
  }
  waiter->cv.notify_all();
}

PlimApp::RoundtripOutcome PlimApp::smoke_roundtrip(const char* name, const char* payload,
                                                   plim::PlimScriptResult* result) {
  // Shared with the callback, which may run after this method has timed out and returned; the late
  // answer then lands in a living object.
  auto waiter = std::make_shared<SmokeWaiter>();
  {
    std::lock_guard<std::mutex> lock(smoke_mutex_);
    if (smoke_stop_) return RoundtripOutcome::kStopped;
    smoke_waiter_ = waiter;
  }
  script_dispatch->invoke(
      kInvokeId, name, payload,
      [waiter](plim::PlimScriptResult answer) {
        {
          std::lock_guard<std::mutex> lock(waiter->mutex);
          waiter->result = std::move(answer);
          waiter->done = true;
        }
        waiter->cv.notify_one();
      },
      kInvokeTimeoutMs);
  const auto deadline = std::chrono::steady_clock::now() + kCompletionWait;
  std::unique_lock<std::mutex> lock(waiter->mutex);
  waiter->cv.wait_until(lock, deadline, [&] { return waiter->done || waiter->stopped; });
  // Tested before `stopped`, so an answer that arrived together with a shutdown still counts as
  // completed.
  if (waiter->done) {
    *result = waiter->result;
    return RoundtripOutcome::kCompleted;
  }
  return waiter->stopped ? RoundtripOutcome::kStopped : RoundtripOutcome::kTimedOut;
}

void PlimApp::smoke_fail(const std::string& message) {
  engine_log()->error("[PlimApp] smoke FAILED: {}", log_text(message));
  // Set before the quit is requested, so whoever acts on the quit already finds the code; it
  // replaces any earlier value.
  exit_code.exchange(kSmokeFailedExitCode);
  request_quit("plim-smoke-failed");
}

void PlimApp::run_smoke_probe() {
  const auto started = std::chrono::steady_clock::now();
  while (!frontend->is_script_ready()) {
    // A quit before the page is ready is no failure: the exit code stays as it is. A stop during a
    // roundtrip does go through smoke_fail.
    if (quit_requested.load() || smoke_stopping()) {
      engine_log()->info("[PlimApp] smoke aborted: quit requested before UI ready");
      return;
    }
    if (std::chrono::steady_clock::now() - started > kReadyLimit) {
      smoke_fail("前端在 20s 内未完成加载（DOM ready 未到，ui_entry 未命中资产？）");
      return;
    }
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kReadyPoll);
  }
  engine_log()->info("[PlimApp] smoke: frontend document ready");

  // Runs one roundtrip; false (after the failure step) when it gave no usable answer.
  auto roundtrip = [this](const char* name, const char* payload, plim::PlimScriptResult* result) {
    switch (smoke_roundtrip(name, payload, result)) {
      case RoundtripOutcome::kCompleted:
        if (result->ok) return true;
        smoke_fail(std::string(name) + " 往返失败: " + result->message);
        return false;
      case RoundtripOutcome::kStopped:
        smoke_fail(std::string(name) + " 往返失败: " + kStoppedMessage);
        return false;
      case RoundtripOutcome::kTimedOut:
        smoke_fail(std::string(name) + " 往返超时");
        return false;
    }
    return false;
  };

  plim::PlimScriptResult version;
  if (!roundtrip("version", "null", &version)) return;
  std::string engine;
  try {
    const nlohmann::json answer = nlohmann::json::parse(version.result);
    // A missing key gives an empty string, which the comparison below refuses; an answer that is
    // not an object, or a non-string value, throws and ends in the catch.
    engine = answer.value("engine", std::string());
  } catch (const nlohmann::json::exception& e) {
    smoke_fail(std::string("version 应答不是 JSON: ") + e.what());
    return;
  }
  if (engine != "plim") {
    smoke_fail("version 应答 engine != plim: " + engine);
    return;
  }

  plim::PlimScriptResult ping;
  if (!roundtrip("ping", R"({"smoke":true})", &ping)) return;
  bool passed = false;
  try {
    const nlohmann::json answer = nlohmann::json::parse(ping.result);
    // Passes for {"ok":true,"echo":{"smoke":true}}, which repeats the payload sent. A missing or
    // false "ok" ends the test before "echo" is looked up; with "ok" true, a missing "echo" makes
    // at() throw.
    passed = answer.value("ok", false) && answer.at("echo").value("smoke", false);
  } catch (const nlohmann::json::exception& e) {
    smoke_fail(std::string("ping 应答不是 JSON: ") + e.what());
    return;
  }
  if (!passed) {
    smoke_fail("ping 应答未回环负载: " + ping.result);
    return;
  }
  engine_log()->info("[PlimApp] smoke PASSED (frontend ready + version + ping roundtrip)");
  request_quit("plim-smoke-complete");
}
