/*
 * Drives a script dispatch against a fake endpoint and checks what callers get back from start,
 * invoke, events in both directions, the owner loop and stop. A test usually binds the fake, picks
 * by prepare_mode or invoke_mode whether it answers, throws or holds its answer, and then reads
 * what the fake recorded. Invoke deadlines run on a hand-moved clock: a test advances it and then
 * calls owner_update, where the sweep happens. Completions write into Results objects by pointer,
 * so a pending invoke must be completed before its Results dies. The final test races several
 * threads and only counts completions.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "script/plim_script_dispatch.h"
#include "script_fakes.h"

namespace {

using plim::PlimScriptDispatch;
using plim::PlimScriptResult;
using script_testing::FakeEndpoint;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  // Atomic because a test may advance the time while other threads read it through function().
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
  plim::PlimScriptClock function() const {
    // Copies the pointer instead of capturing this, so the returned function stays valid if the
    // struct is copied or destroyed, and still follows later advances.
    return [ns = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns->load())); };
  }
  // Coarser durations convert to nanoseconds on the way in: advance(10ms) adds 10,000,000 to the
  // counter.
  void advance(std::chrono::nanoseconds by) { *ns += by.count(); }
};

// Every result a completion received, in order.
struct Results {
  // There is no lock here. If a completion runs on another thread, the test must join that thread
  // before it reads this vector.
  std::vector<PlimScriptResult> got;
  plim::PlimScriptCompletion completion() {
    // The completion holds a pointer to this object, so the Results must outlive any dispatch that
    // can still complete the invoke.
    return [this](PlimScriptResult result) { got.push_back(std::move(result)); };
  }
};

// A failure must also carry an empty result text, so a caller cannot mistake leftover output for
// an answer.
void expect_failure(const PlimScriptResult& result, const std::string& code, const std::string& message) {
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.code, code);
  EXPECT_EQ(result.message, message);
  EXPECT_TRUE(result.result.empty());
}

// The fixture's dispatch is destroyed after the locals of a test body. Tests that leave an invoke
// pending therefore call stop() or reset the dispatch themselves; otherwise the destructor would
// complete the invoke into a dead Results.
class DispatchTest : public ::testing::Test {
 protected:
  // Calls clock.function() while the members are being built, which works only because clock is
  // declared before dispatch.
  explicit DispatchTest(int64_t default_timeout = 30000, int64_t startup_deadline = 20000)
      : dispatch(std::make_unique<PlimScriptDispatch>(
            plim::PlimScriptDispatchOptions{"app", default_timeout, startup_deadline, clock.function()})) {}

  // Binds `endpoint` (generation 1) and checks the start succeeded.
  void bind() {
    // The instance is left empty on purpose: start accepts that and fills in its own. The failing
    // ASSERT below would leave only this helper, not the test that called it.
    const PlimScriptResult result = dispatch->start(endpoint, {"", 1, "main.js"});
    ASSERT_TRUE(result.ok) << result.code;
  }

  ManualClock clock;
  std::shared_ptr<FakeEndpoint> endpoint = std::make_shared<FakeEndpoint>(1);
  std::unique_ptr<PlimScriptDispatch> dispatch;
};

TEST_F(DispatchTest, StartBindsTheEndpointWithTheDispatchInstance) {
  EXPECT_FALSE(dispatch->is_endpoint_ready());
  EXPECT_EQ(dispatch->endpoint_backend_name(), "none");
  bind();
  ASSERT_EQ(endpoint->prepared_with.size(), 1u);
  // The request in bind() named no instance, so "app" can only come from the dispatch's options.
  EXPECT_EQ(endpoint->prepared_with[0].instance, "app");
  EXPECT_EQ(endpoint->prepared_with[0].entry, "main.js");
  EXPECT_TRUE(dispatch->is_endpoint_ready());
  EXPECT_EQ(dispatch->endpoint_generation(), 1u);
  EXPECT_EQ(dispatch->endpoint_backend_name(), "fake");
}

// Refusals before binding leave the endpoint passed in untouched.
TEST_F(DispatchTest, StartRefusalsLeaveTheEndpointUntouched) {
  // Occupies the dispatch before the table runs. The rows for a missing endpoint, another instance
  // and another generation still get their own codes, which shows that those checks come before
  // the one for an endpoint already started.
  auto bound = std::make_shared<FakeEndpoint>(1);
  ASSERT_TRUE(dispatch->start(bound, {"app", 1, ""}).ok);
  // Stopped without ever being bound, so its refusal comes from the stop alone and not from an
  // earlier endpoint.
  PlimScriptDispatch stopped({"app", 0, 0, {}});
  stopped.stop();

  struct Case {
    const char* name;
    PlimScriptDispatch* target;
    bool pass_endpoint;
    plim::PlimScriptPrepareRequest request;
    const char* code;
    const char* message;
  } cases[] = {
      {"no endpoint", dispatch.get(), false, {"app", 1, ""}, "runtime_unavailable", "script endpoint is not bound"},
      {"other instance", dispatch.get(), true, {"other", 1, ""}, "instance_mismatch",
       "endpoint instance does not match dispatch"},
      {"other generation", dispatch.get(), true, {"app", 2, ""}, "envelope_missing_field",
       "endpoint generation does not match request"},
      {"stopped", &stopped, true, {"app", 1, ""}, "runtime_unavailable", "script dispatch is stopped"},
      {"already bound", dispatch.get(), true, {"", 1, ""}, "runtime_unavailable", "script endpoint is already started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake with generation 1 for each row keeps the counters at zero, so any sink change,
    // prepare or stop seen below belongs to this refusal.
    auto fresh = std::make_shared<FakeEndpoint>(1);
    expect_failure(c.target->start(c.pass_endpoint ? fresh : nullptr, c.request), c.code, c.message);
    EXPECT_TRUE(fresh->prepared_with.empty());
    EXPECT_EQ(fresh->sink_sets, 0);
    EXPECT_EQ(fresh->stops, 0);
  }
  // The endpoint bound at the top must survive all the refusals: still ready, still named and not
  // stopped.
  EXPECT_EQ(dispatch->endpoint_backend_name(), "fake");
  EXPECT_TRUE(dispatch->is_endpoint_ready());
  EXPECT_EQ(bound->stops, 0);
}

// A start that fails after binding unbinds the endpoint, clears its sink and stops it.
TEST(DispatchStart, FailedStartUnbindsAndStopsTheEndpoint) {
  // The rows differ in how the fake treats prepare. Fail passes the endpoint's own message
  // through, while Throw and SucceedNotReady get messages from the dispatch. Hold gives no answer,
  // so the startup deadline decides.
  struct Case {
    const char* name;
    FakeEndpoint::Prepare mode;
    int64_t startup_deadline;
    const char* code;
    const char* message;
  } cases[] = {
      {"prepare fails", FakeEndpoint::Prepare::Fail, 20000, "entry_failed", "no entry"},
      {"prepare throws", FakeEndpoint::Prepare::Throw, 20000, "entry_failed", "endpoint prepare raised an exception"},
      {"not ready", FakeEndpoint::Prepare::SucceedNotReady, 20000, "runtime_unavailable",
       "endpoint prepare completed without becoming ready"},
      {"no answer, deadline 0", FakeEndpoint::Prepare::Hold, 0, "timeout", "script endpoint startup deadline exceeded"},
      {"no answer, deadline 20 ms", FakeEndpoint::Prepare::Hold, 20, "timeout",
       "script endpoint startup deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlimScriptDispatch dispatch({"app", 30000, c.startup_deadline, {}});
    auto endpoint = std::make_shared<FakeEndpoint>(3);
    endpoint->prepare_mode = c.mode;
    expect_failure(dispatch.start(endpoint, {"app", 3, ""}), c.code, c.message);
    EXPECT_FALSE(dispatch.is_endpoint_ready());
    // Generation 0 means that nothing is bound; the fake itself uses 3, so a leftover binding
    // would show.
    EXPECT_EQ(dispatch.endpoint_generation(), 0u);
    EXPECT_EQ(dispatch.endpoint_backend_name(), "none");
    EXPECT_EQ(endpoint->stops, 1);
    // Two sink calls are one to set it while binding and one to clear it while unbinding.
    EXPECT_EQ(endpoint->sink_sets, 2);
    EXPECT_FALSE(endpoint->sink);
    // A late answer to the abandoned prepare changes nothing.
    if (endpoint->held_prepare) endpoint->held_prepare(PlimScriptResult::success("null"));
    // Unbound again: a new endpoint may start.
    auto next = std::make_shared<FakeEndpoint>(3);
    // This succeeds even in the row with startup deadline 0, because the new fake answers inside
    // prepare and nothing has to be waited for.
    EXPECT_TRUE(dispatch.start(next, {"app", 3, ""}).ok);
  }
}

// Deadline 0 means no waiting, not certain failure: an answer that is already there when prepare
// returns still counts. The Hold row with deadline 0 above shows the other outcome.
TEST(DispatchStart, DeadlineZeroAcceptsAnAnswerGivenInsidePrepare) {
  PlimScriptDispatch dispatch({"app", 0, 0, {}});
  EXPECT_TRUE(dispatch.start(std::make_shared<FakeEndpoint>(1), {"app", 1, ""}).ok);
}

TEST(DispatchStart, WaitsForAnAnswerFromAnotherThread) {
  // The minute only bounds a hang; the answer is expected within a few milliseconds.
  PlimScriptDispatch dispatch({"app", 0, 60000, {}});
  auto endpoint = std::make_shared<FakeEndpoint>(1);
  endpoint->prepare_mode = FakeEndpoint::Prepare::Hold;
  std::thread answer([&] {
    // Polls because start() runs on the main thread and the held completion appears only once
    // prepare has been called there. The endpoint's mutex covers the look at held_prepare from
    // this second thread.
    for (;;) {
      std::this_thread::sleep_for(1ms);
      std::lock_guard lock(endpoint->mutex);
      if (!endpoint->held_prepare) continue;
      // Ready must be set before the answer. A successful prepare from an endpoint that is not
      // ready is turned into a failure, as the "not ready" row above shows.
      endpoint->ready = true;
      endpoint->held_prepare(PlimScriptResult::success("null"));
      return;
    }
  });
  const PlimScriptResult result = dispatch.start(endpoint, {"app", 1, ""});
  answer.join();
  EXPECT_TRUE(result.ok) << result.code;
  EXPECT_EQ(result.result, "null");
}

TEST_F(DispatchTest, InvokeRefusals) {
  Results before;
  // Comes before bind(), so there is no endpoint yet. Its answer must equal the one given after
  // stop().
  dispatch->invoke("1", "ping", "", before.completion(), 0);
  bind();
  Results no_id, no_name;
  dispatch->invoke("", "ping", "", no_id.completion(), 0);
  dispatch->invoke("1", "", "", no_name.completion(), 0);
  dispatch->invoke("2", "ping", "", nullptr, 0);  // no completion: nothing happens at all
  // Checked before the stop as well, because both malformed invokes and the one without a
  // completion were sent while the endpoint was running and could have reached it.
  EXPECT_TRUE(endpoint->invokes.empty());
  dispatch->stop();
  Results after;
  dispatch->invoke("1", "ping", "", after.completion(), 0);

  for (Results* r : {&before, &after}) {
    // The size check before each comparison matters: a refused invoke still owes its caller one
    // completion, neither none nor two.
    ASSERT_EQ(r->got.size(), 1u);
    expect_failure(r->got[0], "runtime_unavailable", "no script endpoint is running");
  }
  for (Results* r : {&no_id, &no_name}) {
    ASSERT_EQ(r->got.size(), 1u);
    expect_failure(r->got[0], "envelope_missing_field", "invoke id and name are required");
  }
  EXPECT_TRUE(endpoint->invokes.empty());
}

TEST_F(DispatchTest, InvokeReachesTheEndpointAndCompletesOnce) {
  bind();
  Results results;
  dispatch->invoke("7", "echo", R"({"a":1})", results.completion(), 0);
  // No owner_update is needed here: the invoke comes from the thread that bound the endpoint, so
  // it goes straight through and the echo is back before invoke returns.
  ASSERT_EQ(endpoint->invokes.size(), 1u);
  const plim::PlimScriptInvokeRequest& request = endpoint->invokes[0];
  EXPECT_EQ(request.instance, "app");
  EXPECT_EQ(request.generation, 1u);
  EXPECT_EQ(request.id, "7");
  EXPECT_EQ(request.name, "echo");
  ASSERT_EQ(results.got.size(), 1u);
  EXPECT_TRUE(results.got[0].ok);
  EXPECT_EQ(results.got[0].result, R"({"a":1})");
}

TEST_F(DispatchTest, EndpointThatThrowsGivesHandlerThrew) {
  bind();
  // The exception must end as a failed result for this invoke and must not escape from invoke()
  // into the caller.
  endpoint->invoke_mode = FakeEndpoint::Invoke::Throw;
  Results results;
  dispatch->invoke("1", "boom", "", results.completion(), 0);
  ASSERT_EQ(results.got.size(), 1u);
  expect_failure(results.got[0], "handler_threw", "endpoint invoke raised an exception");
}

TEST_F(DispatchTest, DuplicateIdIsRefusedWhileTheFirstIsPending) {
  bind();
  endpoint->invoke_mode = FakeEndpoint::Invoke::Hold;
  Results first, second, third;
  dispatch->invoke("a", "slow", "", first.completion(), 0);
  // Refused inside the call, while the first invoke with the same id stays pending and untouched.
  dispatch->invoke("a", "slow", "", second.completion(), 0);
  ASSERT_EQ(second.got.size(), 1u);
  expect_failure(second.got[0], "duplicate_request_id", "request id is already pending");
  EXPECT_TRUE(first.got.empty());

  auto held = endpoint->take_held();
  ASSERT_EQ(held.size(), 1u);
  // Answering the held invoke removes "a" from the pending ids, which the third invoke below
  // depends on.
  held[0].second(PlimScriptResult::success("1"));
  ASSERT_EQ(first.got.size(), 1u);
  EXPECT_EQ(first.got[0].result, "1");

  dispatch->invoke("a", "slow", "", third.completion(), 0);  // the id is free again
  EXPECT_TRUE(third.got.empty());
  // take_held hands over the held answers and leaves the list empty, so the one entry here is the
  // third invoke alone.
  EXPECT_EQ(endpoint->take_held().size(), 1u);
  // Stops explicitly while third is still alive, since the fixture's dispatch outlives this local.
  dispatch->stop();
  EXPECT_EQ(third.got.size(), 1u);
}

// A refusal's completion may call back into the dispatch.
TEST_F(DispatchTest, RefusalCompletionMayReenterTheDispatch) {
  bind();
  endpoint->invoke_mode = FakeEndpoint::Invoke::Hold;
  // Keeps "a" pending so that the next invoke with the same id is refused and its completion runs
  // inside invoke().
  dispatch->invoke("a", "slow", "", [](PlimScriptResult) {}, 0);
  Results inner;
  bool reentered = false;
  // Calls invoke and send_event from within the refusal. If the dispatch ran this completion while
  // holding a non-recursive lock of its own, the nested calls would hang.
  dispatch->invoke("a", "slow", "", [&](PlimScriptResult) {
    reentered = true;
    dispatch->invoke("b", "slow", "", inner.completion(), 0);
    dispatch->send_event("ev", "");
  }, 0);
  EXPECT_TRUE(reentered);
  // The two held invokes are the first "a" and the nested "b"; the refused "a" must not be among
  // them.
  EXPECT_EQ(endpoint->take_held().size(), 2u);
  EXPECT_EQ(endpoint->delivered.size(), 1u);
  dispatch->stop();
  EXPECT_EQ(inner.got.size(), 1u);
}

// The deadline counts from acceptance on the options' clock; the sweep runs in owner_update.
TEST(DispatchTimeout, FirstUpdateAtOrAfterTheDeadlineTimesOut) {
  // Zero and negative timeouts both mean "use the default", and a default of zero means no
  // deadline at all, written as nullopt.
  struct Case {
    const char* name;
    int64_t default_timeout;
    int64_t timeout;
    std::optional<std::chrono::milliseconds> deadline;
  } cases[] = {
      {"default applies to 0", 30000, 0, 30000ms},
      {"default applies to negative", 30000, -5, 30000ms},
      {"own timeout wins", 30000, 5, 5ms},
      {"no default, no own timeout", 0, 0, std::nullopt},
      {"own timeout without default", 0, 1, 1ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Results results;  // outlives the dispatch, whose stop completes what is left
    PlimScriptDispatch dispatch({"app", c.default_timeout, 0, clock.function()});
    auto endpoint = std::make_shared<FakeEndpoint>(1);
    endpoint->invoke_mode = FakeEndpoint::Invoke::Hold;
    ASSERT_TRUE(dispatch.start(endpoint, {"app", 1, ""}).ok);
    dispatch.invoke("1", "slow", "", results.completion(), c.timeout);

    // A row without a deadline jumps a hundred years instead. That is about 3.15e18 nanoseconds,
    // which still fits the signed 64-bit counter with its limit near 9.22e18.
    const auto span = c.deadline.value_or(std::chrono::hours(24 * 365 * 100));
    // Stops one nanosecond short, then takes that last step below. With a 5 ms timeout nothing may
    // happen at 4,999,999 ns, and the invoke must time out at exactly 5,000,000 ns.
    clock.advance(span - 1ns);
    dispatch.owner_update(0.008f);
    EXPECT_TRUE(results.got.empty());
    clock.advance(1ns);
    dispatch.owner_update(0.008f);
    if (!c.deadline) {
      EXPECT_TRUE(results.got.empty());
      continue;
    }
    ASSERT_EQ(results.got.size(), 1u);
    expect_failure(results.got[0], "timeout", "script invoke timed out");
    // The script's late answer is dropped.
    endpoint->take_held()[0].second(PlimScriptResult::success("late"));
    // One more turn after the late answer would show a second completion if the timed-out invoke
    // were still kept somewhere.
    dispatch.owner_update(0.008f);
    EXPECT_EQ(results.got.size(), 1u);
  }
}

// A late answer for a timed-out invoke must not complete a newer invoke with the same id.
TEST_F(DispatchTest, LateAnswerDoesNotCompleteALaterInvokeWithTheSameId) {
  bind();
  endpoint->invoke_mode = FakeEndpoint::Invoke::Hold;
  Results first, second;
  dispatch->invoke("x", "slow", "", first.completion(), 10);
  // Reaches the 10 ms deadline exactly, so the following update completes the first invoke and
  // frees the id "x" for the second.
  clock.advance(10ms);
  dispatch->owner_update(0.f);
  dispatch->invoke("x", "slow", "", second.completion(), 0);
  auto held = endpoint->take_held();
  ASSERT_EQ(held.size(), 2u);
  // The entries are in invoke order, so this answers the timed-out call while another "x" is
  // pending. An answer matched by id alone would wrongly complete the second invoke here.
  held[0].second(PlimScriptResult::success("meant for the first"));
  EXPECT_TRUE(second.got.empty());
  held[1].second(PlimScriptResult::success("second"));
  ASSERT_EQ(second.got.size(), 1u);
  EXPECT_EQ(second.got[0].result, "second");
  ASSERT_EQ(first.got.size(), 1u);
  EXPECT_EQ(first.got[0].code, "timeout");
}

TEST_F(DispatchTest, StopCompletesEveryPendingInvokeOnce) {
  bind();
  endpoint->invoke_mode = FakeEndpoint::Invoke::Hold;
  std::array<Results, 3> results;
  for (int i = 0; i < 3; ++i) dispatch->invoke(std::to_string(i), "slow", "", results[i].completion(), 0);
  bool handler_called = false;
  dispatch->set_event_handler([&](plim::PlimScriptEvent) { handler_called = true; });
  dispatch->stop();
  // A second stop must do nothing: the counts below still expect one completion per invoke and one
  // stop of the endpoint.
  dispatch->stop();
  for (Results& r : results) {
    ASSERT_EQ(r.got.size(), 1u);
    expect_failure(r.got[0], "runtime_unavailable", "script dispatch stopped");
  }
  // The fake still holds the three answers after the stop. Calling them must be harmless and must
  // not complete anything again.
  for (auto& [id, done] : endpoint->take_held()) done(PlimScriptResult::success("late"));
  for (Results& r : results) EXPECT_EQ(r.got.size(), 1u);
  EXPECT_EQ(endpoint->stops, 1);
  EXPECT_FALSE(endpoint->sink);
  EXPECT_FALSE(dispatch->is_endpoint_ready());
  EXPECT_EQ(dispatch->endpoint_backend_name(), "none");
  // The handler is still installed at this point, so its silence is due to the stop, which cleared
  // the endpoint's sink.
  endpoint->emit({"app", 1, "late", ""});
  EXPECT_FALSE(handler_called);
}

TEST_F(DispatchTest, DestroyingTheDispatchStopsItAndDropsLaterAnswers) {
  bind();
  endpoint->invoke_mode = FakeEndpoint::Invoke::Hold;
  Results results;
  dispatch->invoke("1", "slow", "", results.completion(), 0);
  // Copies the sink because stopping clears the endpoint's own. The copy can then be called after
  // the dispatch is destroyed, as an endpoint with an event in flight might do.
  auto sink = endpoint->sink;
  // Destruction must do the work of stop(): complete the pending invoke, then stop the endpoint
  // once.
  dispatch.reset();
  ASSERT_EQ(results.got.size(), 1u);
  EXPECT_EQ(results.got[0].message, "script dispatch stopped");
  endpoint->take_held()[0].second(PlimScriptResult::success("late"));
  sink({"app", 1, "late", ""});  // the state is gone: dropped
  EXPECT_EQ(results.got.size(), 1u);
  EXPECT_EQ(endpoint->stops, 1);
}

TEST_F(DispatchTest, EventsTowardsTheScript) {
  // Events are dropped, not queued, when no endpoint is bound: this one does not turn up after
  // bind(). An empty name and a stopped dispatch drop them too, so "tick" alone arrives.
  dispatch->send_event("before", "");
  bind();
  dispatch->send_event("", "1");
  dispatch->send_event("tick", "2");
  dispatch->stop();
  dispatch->send_event("after", "3");
  ASSERT_EQ(endpoint->delivered.size(), 1u);
  const plim::PlimScriptEvent& event = endpoint->delivered[0];
  EXPECT_EQ(event.instance, "app");
  EXPECT_EQ(event.generation, 1u);
  EXPECT_EQ(event.name, "tick");
  EXPECT_EQ(event.payload, "2");
}

// Script events are filtered by instance only; the endpoint stamps its own generation.
TEST_F(DispatchTest, EventsFromTheScript) {
  bind();
  std::vector<plim::PlimScriptEvent> got;
  dispatch->set_event_handler([&](plim::PlimScriptEvent event) { got.push_back(std::move(event)); });
  endpoint->emit({"other", 1, "foreign", ""});
  endpoint->emit({"app", 2, "other generation", "p"});
  // Replaces the collecting handler. Its exception must be swallowed by the dispatch, or it would
  // come out of emit and end the test.
  dispatch->set_event_handler([](plim::PlimScriptEvent) { throw std::runtime_error("swallowed"); });
  endpoint->emit({"app", 1, "thrown", ""});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "other generation");
  EXPECT_EQ(got[0].payload, "p");

  // Taken before the stop clears it. Together with the handler installed again after the stop,
  // this leaves the stopped dispatch as the only reason why the event does not arrive.
  auto sink = endpoint->sink;
  dispatch->stop();
  dispatch->set_event_handler([&](plim::PlimScriptEvent event) { got.push_back(std::move(event)); });
  sink({"app", 1, "after stop", ""});
  EXPECT_EQ(got.size(), 1u);
}

TEST(DispatchOwnerLoop, AnswersWithoutAnEndpoint) {
  ManualClock clock;
  PlimScriptDispatch dispatch({"app", 0, 0, clock.function()});
  // With no endpoint the dispatch gives neutral answers: init and post-shutdown succeed, pumping
  // answers true, and nothing is running or asks to exit. The calls without a result just have to
  // return.
  EXPECT_TRUE(dispatch.owner_init());
  EXPECT_TRUE(dispatch.owner_post_shutdown());
  EXPECT_FALSE(dispatch.owner_is_running());
  EXPECT_TRUE(dispatch.owner_pump_pending_jobs());
  EXPECT_FALSE(dispatch.owner_take_exit_request());
  dispatch.owner_update(0.f);
  dispatch.owner_shutdown();
  dispatch.owner_run_loop();
  dispatch.owner_stop_workers();
}

TEST_F(DispatchTest, OwnerLoopForwardsToTheBoundEndpointUntilStopped) {
  bind();
  EXPECT_TRUE(dispatch->owner_init());
  dispatch->owner_update(0.f);
  dispatch->owner_run_loop();
  // From here the fake answers the opposite of the unbound defaults, except for owner_init, which
  // is true in both. A default returned by mistake would therefore fail the test.
  EXPECT_TRUE(dispatch->owner_is_running());
  EXPECT_FALSE(dispatch->owner_pump_pending_jobs());
  EXPECT_TRUE(dispatch->owner_take_exit_request());
  dispatch->owner_stop_workers();
  dispatch->owner_shutdown();
  EXPECT_FALSE(dispatch->owner_post_shutdown());
  const std::vector<std::string> expected = {
      "owner_init", "owner_update", "owner_run_loop", "owner_is_running", "owner_pump_pending_jobs",
      "owner_take_exit_request", "owner_stop_workers", "owner_shutdown", "owner_post_shutdown"};
  EXPECT_EQ(endpoint->owner_calls, expected);
  dispatch->stop();
  // After the stop the unbound default true is back, and the fake's call list must not have grown.
  EXPECT_TRUE(dispatch->owner_post_shutdown());
  EXPECT_EQ(endpoint->owner_calls.size(), expected.size());
}

// Only the thread that bound the endpoint calls into it: another thread's invoke and
// event are accepted at once and reach the endpoint at the owner's next turn.
TEST_F(DispatchTest, ForeignThreadCallsRunOnTheOwnerThread) {
  bind();
  Results results;
  // Joined at once, so both calls have returned before the checks. The empty lists then show that
  // they were queued without waiting for the owner.
  std::thread([&] {
    dispatch->invoke("1", "echo", "42", results.completion(), 0);
    dispatch->send_event("ping", "");
  }).join();
  EXPECT_TRUE(endpoint->invokes.empty());
  EXPECT_TRUE(endpoint->delivered.empty());
  EXPECT_TRUE(results.got.empty());

  // The test's main thread ran bind() and is therefore the owner; this turn hands over both queued
  // calls.
  dispatch->owner_update(0.f);
  ASSERT_EQ(endpoint->invoke_threads.size(), 1u);
  EXPECT_EQ(endpoint->invoke_threads[0], std::this_thread::get_id());
  ASSERT_EQ(results.got.size(), 1u);
  EXPECT_EQ(results.got[0].result, "42");
  EXPECT_EQ(endpoint->delivered.size(), 1u);
}

// A queued call whose invoke timed out or was stopped before the owner's turn never
// reaches the endpoint, and its completion runs once.
TEST_F(DispatchTest, QueuedInvokesCompleteThroughTimeoutAndStop) {
  bind();
  Results timed_out, stopped;
  std::thread([&] { dispatch->invoke("t", "echo", "", timed_out.completion(), 5); }).join();
  // The deadline passes while the invoke is still queued. The sweep must win over the hand-over in
  // the next turn, since the endpoint must see no invoke at all.
  clock.advance(5ms);
  dispatch->owner_update(0.f);
  ASSERT_EQ(timed_out.got.size(), 1u);
  expect_failure(timed_out.got[0], "timeout", "script invoke timed out");

  std::thread([&] { dispatch->invoke("s", "echo", "", stopped.completion(), 0); }).join();
  // Stops from a thread that is not the owner; the queued invoke must still get its one
  // completion.
  std::thread([&] { dispatch->stop(); }).join();
  dispatch->owner_update(0.f);
  ASSERT_EQ(stopped.got.size(), 1u);
  expect_failure(stopped.got[0], "runtime_unavailable", "script dispatch stopped");
  EXPECT_TRUE(endpoint->invokes.empty());
}

// Eight threads invoke while another stops the dispatch and the owner thread turns: every
// accepted or refused invoke completes exactly once.
TEST(DispatchRace, EveryInvokeCompletesExactlyOnceUnderAnInvokeStopRace) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  // One counter per invoke, 8 * 200 = 1600, starting at zero. It is declared before the dispatch
  // because completions may still write to it while the dispatch is destroyed.
  std::vector<std::atomic<int>> completions(kThreads * kPerThread);
  ManualClock clock;
  PlimScriptDispatch dispatch({"app", 1, 0, clock.function()});
  auto endpoint = std::make_shared<FakeEndpoint>(1);
  ASSERT_TRUE(dispatch.start(endpoint, {"app", 1, ""}).ok);
  // Set after start and before the threads exist, so no thread can see the mode change.
  endpoint->invoke_mode = FakeEndpoint::Invoke::Hold;

  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // n is unique across all threads even where the id is not. For t = 1 and i = 2, n is 202
        // but the id is "201", the one used at i = 1, so the invoke may be refused as a duplicate
        // and is still counted in its own slot.
        const int n = t * kPerThread + i;
        // Every third id repeats one of this thread's earlier ones.
        const std::string id = std::to_string(i % 3 == 2 ? n - 1 : n);
        // Odd i pass 0 and take the 1 ms default, even i pass 1000 ms, so short and long deadlines
        // are mixed among the pending invokes.
        dispatch.invoke(id, "work", "", [&completions, n](PlimScriptResult) { ++completions[n]; }, i % 2 ? 0 : 1000);
      }
      ++finished;
    });
  }
  // Waits for half of the threads, so that the stop tends to land while others are still invoking:
  // earlier invokes meet a running endpoint, later ones a stopped dispatch.
  std::thread stopper([&] {
    while (finished.load() < kThreads / 2) std::this_thread::yield();
    dispatch.stop();
  });
  int turn = 0;
  while (finished.load() < kThreads) {
    dispatch.owner_update(0.f);
    auto held = endpoint->take_held();
    for (size_t k = 0; k < held.size(); ++k) {
      if (k % 2) held[k].second(PlimScriptResult::success("done"));  // half answer now, half time out
    }
    // Steps by 1 to 6 ms and then 0 in a cycle of seven turns, so some turns expire invokes and
    // some leave the time unchanged.
    clock.advance(std::chrono::milliseconds(++turn % 7));
  }
  // All invoking threads and the stop must be finished before the last turn and the late answers;
  // otherwise an invoke could still arrive after the final count.
  for (std::thread& thread : threads) thread.join();
  stopper.join();
  dispatch.owner_update(0.f);
  for (auto& [id, done] : endpoint->take_held()) done(PlimScriptResult::success("late"));
  // Zero would mean a lost completion and two a doubled one, for example a timeout followed by a
  // late answer.
  for (size_t n = 0; n < completions.size(); ++n) ASSERT_EQ(completions[n].load(), 1) << "invoke " << n;
}

}  // namespace
