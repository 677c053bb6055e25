/*
 * Provides two recording doubles for opposite ends of the script road: FakeBackend sits beneath an
 * endpoint, FakeEndpoint beneath the dispatch. A test sets their public fields to choose the
 * answers, drives the code above them, then reads the recorded calls back. FakeBackend has no
 * lock, so its calls and reads must not overlap between threads. FakeEndpoint guards its records
 * with one mutex and runs completions and the event sink outside it, so those callbacks may call
 * back into the endpoint.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "script/plim_script_endpoint.h"
#include "script/script_backend.h"

namespace script_testing {

// A script backend that records what reaches it and answers as told.
class FakeBackend : public IScriptBackend {
 public:
  explicit FakeBackend(const char* backend_name = "quickjs") : backend_name(backend_name) {}

  // Only the pointer is kept, so the text must outlive the fake; a string literal does.
  const char* backend_name;
  bool before_init_answer = true;
  bool init_answer = true;
  bool post_shutdown_answer = true;
  bool context_marked = false;
  // How invoke_async answers; by default the completion is kept in `held`.
  std::function<void(const std::string&, const std::string&, InvokeDone&)> on_invoke;
  // Nothing here runs these completions: an invoke stays unanswered until the test calls its
  // entry.
  std::vector<InvokeDone> held;
  std::vector<std::pair<std::string, std::string>> events;
  std::filesystem::path script_root;
  std::filesystem::path verified_root;
  std::string entry_script;
  EventEmitter emitter;
  // Counts by operation name. Methods that do not touch this map, such as hot_reload, read as 0
  // however often they were called.
  std::map<std::string, int> calls;

  int count(const std::string& operation) const {
    // Uses find rather than indexing, which would insert a zero entry and could not be done in a
    // const method.
    auto found = calls.find(operation);
    return found == calls.end() ? 0 : found->second;
  }

  const char* name() override { return backend_name; }
  void set_args(int, char**) override { ++calls["set_args"]; }
  void set_entry_script(std::string entry) override { entry_script = std::move(entry); }
  bool set_text_pair(std::string, std::string) override { return false; }
  bool set_script_root(const std::filesystem::path& root) override {
    // An empty root is stored as well, although the answer for it is false.
    script_root = root;
    return !root.empty();
  }
  void set_verified_root(const std::filesystem::path& root) override { verified_root = root; }
  void set_cli_mode(bool) override {}
  bool is_cli_mode() override { return false; }
  // The comma operator counts first and then yields the preset answer, so a call told to fail is
  // still counted.
  bool before_init() override { return ++calls["before_init"], before_init_answer; }
  bool init() override { return ++calls["init"], init_answer; }
  void update(float) override { ++calls["update"]; }
  void shutdown() override { ++calls["shutdown"]; }
  bool post_shutdown() override { return ++calls["post_shutdown"], post_shutdown_answer; }
  void run_loop() override { ++calls["run_loop"]; }
  bool is_running() override { return ++calls["is_running"], true; }
  bool pump_pending_jobs() override { return ++calls["pump_pending_jobs"], true; }
  bool pump_due_timers() override { return ++calls["pump_due_timers"], true; }
  int64_t next_timeout_ms() override { return ++calls["next_timeout_ms"], 7; }
  bool has_ref_handles() override { return ++calls["has_ref_handles"], true; }
  void backend_hook() override { ++calls["backend_hook"]; }
  bool invoke_sync(const std::string&, const char*, std::string*) override { return false; }
  bool invoke_text(const std::string&, const std::string&, std::string*) override { return false; }
  bool deliver_event(const std::string& event_name, const std::string& payload) override {
    events.emplace_back(event_name, payload);
    return true;
  }
  void invoke_async(const std::string& handler, const std::string& payload, InvokeDone done) override {
    ++calls["invoke_async"];
    // The hook gets the completion by reference and may run it or move it out to keep. If it does
    // neither, the completion is dropped when this call returns.
    if (on_invoke)
      on_invoke(handler, payload, done);
    else
      held.push_back(std::move(done));
  }
  void set_event_emitter(EventEmitter next) override {
    // An empty emitter counts as a clear. The test of `next` has to come before the move below,
    // which leaves it unspecified.
    ++calls[next ? "set_event_emitter" : "clear_event_emitter"];
    emitter = std::move(next);
  }
  bool take_cli_exit_code(int*) override { return false; }
  bool peek_cli_exit_code(int*) override { return false; }
  // Reading clears the mark, so one set to true is reported once and the following call returns
  // false.
  bool is_context_marked() override { return std::exchange(context_marked, false); }
  bool hot_reload() override { return false; }
  void stop_workers() override { ++calls["stop_workers"]; }
};

// A script endpoint for the dispatch: answers prepare and invokes as told, records every
// call (with the calling thread for invokes), and is safe to call from several threads.
class FakeEndpoint : public plim::IPlimScriptEndpoint, public plim::IPlimScriptOwnerLoop {
 public:
  // Succeed and SucceedNotReady give the same answer, but only the first sets `ready`, so a test
  // can have a successful prepare while is_ready() stays false.
  enum class Prepare { Succeed, Fail, Throw, Hold, SucceedNotReady };
  enum class Invoke { Echo, Hold, Throw };

  explicit FakeEndpoint(uint64_t gen = 1) : generation_(gen) {}

  Prepare prepare_mode = Prepare::Succeed;
  Invoke invoke_mode = Invoke::Echo;

  uint64_t generation() const override { return generation_; }
  const std::string& backend_name() const override { return name_; }

  void prepare(const plim::PlimScriptPrepareRequest& request, plim::PlimScriptCompletion done) override {
    // A unique_lock, because it must be released before `done` runs: a completion that calls
    // is_ready() would otherwise block on the mutex its own thread holds. The request is recorded
    // first, so a throwing prepare leaves a trace too.
    std::unique_lock lock(mutex);
    prepared_with.push_back(request);
    switch (prepare_mode) {
      case Prepare::Throw: throw std::runtime_error("prepare");
      // There is one slot: a second held prepare replaces the first completion.
      case Prepare::Hold: held_prepare = std::move(done); return;
      case Prepare::Fail:
        lock.unlock();
        done(plim::PlimScriptResult::failure("entry_failed", "no entry"));
        return;
      case Prepare::Succeed: ready = true; [[fallthrough]];
      case Prepare::SucceedNotReady:
        lock.unlock();
        done(plim::PlimScriptResult::success("null"));
        return;
    }
  }
  bool is_ready() override {
    std::lock_guard lock(mutex);
    // A stop is final, since `stops` only grows here: with ready true and stops at 1 this is
    // false, and a later successful prepare does not change that.
    return ready && stops == 0;
  }
  void invoke(const plim::PlimScriptInvokeRequest& request, plim::PlimScriptCompletion done) override {
    std::unique_lock lock(mutex);
    // Both lists grow under one lock, so invokes[i] and invoke_threads[i] describe the same call,
    // including one that then throws.
    invokes.push_back(request);
    invoke_threads.push_back(std::this_thread::get_id());
    if (invoke_mode == Invoke::Throw) throw std::runtime_error("invoke");
    if (invoke_mode == Invoke::Hold) {
      held_invokes.emplace_back(request.id, std::move(done));
      return;
    }
    lock.unlock();
    done(plim::PlimScriptResult::success(request.payload));
  }
  void deliver_event(const plim::PlimScriptEvent& event) override {
    std::lock_guard lock(mutex);
    delivered.push_back(event);
  }
  void stop() override {
    std::lock_guard lock(mutex);
    // Only counts: held invokes are neither answered nor dropped by a stop.
    ++stops;
  }
  void set_event_sink(EventSink next) override {
    std::lock_guard lock(mutex);
    // Installing an empty sink counts as well, so setting and then clearing gives 2.
    ++sink_sets;
    sink = std::move(next);
  }

  // Emits a script event through the sink the dispatch installed.
  void emit(plim::PlimScriptEvent event) {
    // The sink is copied under the lock and called without it, so it may re-enter the endpoint. A
    // sink replaced in between can still receive this one event.
    EventSink copy;
    {
      std::lock_guard lock(mutex);
      copy = sink;
    }
    if (copy) copy(std::move(event));
  }
  // Takes the held invoke completions out.
  std::vector<std::pair<std::string, plim::PlimScriptCompletion>> take_held() {
    std::lock_guard lock(mutex);
    // Swapping in an empty list hands each completion out once, and the caller runs them with the
    // mutex free.
    return std::exchange(held_invokes, {});
  }

  // The owner calls give fixed answers and log their names in order, so a test can check the
  // sequence the dispatch makes.
  bool owner_init() override { return record("owner_init"), true; }
  void owner_update(float) override { record("owner_update"); }
  void owner_shutdown() override { record("owner_shutdown"); }
  bool owner_post_shutdown() override { return record("owner_post_shutdown"), false; }
  void owner_run_loop() override { record("owner_run_loop"); }
  bool owner_is_running() override { return record("owner_is_running"), true; }
  bool owner_pump_pending_jobs() override { return record("owner_pump_pending_jobs"), false; }
  bool owner_pump_due_timers() override { return record("owner_pump_due_timers"), false; }
  int64_t owner_next_timeout_ms() override { return record("owner_next_timeout_ms"), 0; }
  bool owner_has_ref_handles() override { return record("owner_has_ref_handles"), false; }
  void owner_backend_hook() override { record("owner_backend_hook"); }
  void owner_stop_workers() override { record("owner_stop_workers"); }
  bool owner_take_exit_request() override { return record("owner_take_exit_request"), true; }

  // Public so that a test can lock it while reading fields other threads may still change. It is
  // not recursive: release it before calling a method that locks.
  std::mutex mutex;
  bool ready = false;
  int stops = 0;
  int sink_sets = 0;
  EventSink sink;
  plim::PlimScriptCompletion held_prepare;
  std::vector<plim::PlimScriptPrepareRequest> prepared_with;
  std::vector<plim::PlimScriptInvokeRequest> invokes;
  std::vector<std::thread::id> invoke_threads;
  std::vector<std::pair<std::string, plim::PlimScriptCompletion>> held_invokes;
  std::vector<plim::PlimScriptEvent> delivered;
  std::vector<std::string> owner_calls;

 private:
  void record(const char* operation) {
    // Takes the mutex itself, so callers must not already hold it.
    std::lock_guard lock(mutex);
    owner_calls.emplace_back(operation);
  }
  uint64_t generation_;
  std::string name_ = "fake";
};

}  // namespace script_testing
