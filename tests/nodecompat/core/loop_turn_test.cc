#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "core_fixture.h"
#include "engine/gc_pacer.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/core/timers.h"

namespace {

using namespace NodeCompat::Qjs;
using core_testing::CoreContext;
using core_testing::ExitRecorder;

constexpr MicrotaskBudget kJobsOnly{1000, 0};  // no time limit, so counts are exact
constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

int drained = 0;
int counting_drain(const std::shared_ptr<qjs::Context>&) { return ++drained, 0; }

TEST(LoopTurn, NullContext) {
  EXPECT_EQ(run_loop_turn(nullptr, kJobsOnly), 0);
  EXPECT_EQ(pump_context(nullptr, kJobsOnly), 0);
  EXPECT_EQ(pump_worker_context(nullptr, kJobsOnly), 0);
  EXPECT_EQ(next_timeout_ms(nullptr), kNoDeadline);
  EXPECT_FALSE(has_pending_work(nullptr));
  EXPECT_FALSE(has_pending_microtasks(nullptr));
}

TEST(LoopTurn, JobBudgetLeavesWorkAndSkipsTheDrains) {
  CoreContext c;
  set_loop_module_hooks(LoopModule::Fs, {&counting_drain, nullptr, nullptr, nullptr});
  drained = 0;
  c.run("globalThis.done = 0; for (let i = 0; i < 1500; i++) Promise.resolve().then(() => done++);");
  EXPECT_EQ(pump_context(c.context, kJobsOnly), 0x101);
  EXPECT_EQ(c.run("done"), "1000");
  EXPECT_EQ(drained, 0);
  EXPECT_EQ(pump_context(c.context, kJobsOnly), 1);
  EXPECT_EQ(c.run("done"), "1500");
  EXPECT_EQ(drained, 1);
  clear_loop_module_hooks(LoopModule::Fs);
}

// Two installers of one slot would leave whichever came last; the second one stops the
// process at install instead. An empty slot takes its one owner.
TEST(LoopTurnDeathTest, ASlotIsFilledOnce) {
  EXPECT_DEATH(
      {
        set_loop_module_hooks(LoopModule::Fs, {&counting_drain, nullptr, nullptr, nullptr});
        set_loop_module_hooks(LoopModule::Fs, {nullptr, nullptr, nullptr, nullptr});
      },
      "loop slot [0-9]+ is filled twice");
  set_loop_module_hooks(LoopModule::Fs, {&counting_drain, nullptr, nullptr, nullptr});
  EXPECT_EQ(loop_module_hooks(LoopModule::Fs).drain, &counting_drain);
  clear_loop_module_hooks(LoopModule::Fs);
}

TEST(LoopTurn, TickBudgetCountsTicksAndJobsTogether) {
  CoreContext c;
  c.run("globalThis.n = 0; for (let i = 0; i < 1200; i++) queueMicrotask(() => n++);");
  EXPECT_TRUE(run_microtasks(c.ctx(), kJobsOnly));
  EXPECT_EQ(c.run("n"), "1000");
  EXPECT_TRUE(has_pending_microtasks(c.ctx()));
}

// A budget delays microtasks but never reorders them: after a cut among the promise jobs,
// the jobs left run ahead of the ticks that the earlier jobs queued, and the ticks queued
// by jobs run in the same run as those jobs, as one run without a budget orders them all.
TEST(LoopTurn, BudgetCutsKeepTheMicrotaskOrder) {
  CoreContext c;
  c.context->global().set("nextTick", new_next_tick_function(c.ctx()));
  const std::string chain =
      "globalThis.log = [];"
      "for (let i = 0; i < 3; i++) Promise.resolve().then(() => { log.push('job' + i); nextTick(() => log.push('tick' + i)); });";
  const std::string whole = "job0,job1,job2,tick0,tick1,tick2";
  c.run(chain);
  EXPECT_TRUE(run_microtasks(c.ctx(), kUnboundedMicrotasks));
  EXPECT_EQ(c.run("log.join()"), whole);
  EXPECT_FALSE(has_pending_microtasks(c.ctx()));

  c.run(chain);
  int runs = 0;
  while (has_pending_microtasks(c.ctx()) && runs < 10) {
    EXPECT_TRUE(run_microtasks(c.ctx(), MicrotaskBudget{2, 0}));
    ++runs;
  }
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(c.run("log.join()"), whole);
}

TEST(LoopTurn, IdleContextAndTimerDeadline) {
  CoreContext c;
  EXPECT_EQ(pump_context(c.context, kJobsOnly), 0);
  EXPECT_EQ(next_timeout_ms(c.ctx()), kNoDeadline);
  c.run("setTimeout(() => {}, 250)");
  EXPECT_EQ(pump_context(c.context, kJobsOnly), 0);
  // Time passes between arming and asking; a loaded machine may take a good part of it.
  const int64_t wait = next_timeout_ms(c.ctx());
  EXPECT_GE(wait, 100);
  EXPECT_LE(wait, 250);
  EXPECT_TRUE(has_ref_handles(c.ctx()));
}

TEST(LoopTurn, TimerCallbackReactionRunsInTheSameTurn) {
  CoreContext c;
  c.run("globalThis.seen = ''; setTimeout(() => Promise.resolve().then(() => seen = 'reacted'), 0)");
  EXPECT_EQ(pump_context(c.context, kJobsOnly), 1);
  EXPECT_EQ(c.run("seen"), "reacted");
}

TEST(LoopTurn, ExpiredOwnerRunsMicrotasksOnly) {
  CoreContext c;
  c.run("globalThis.log = []; setImmediate(() => log.push('immediate')); Promise.resolve().then(() => log.push('job'))");
  // The owner is bound from a shared reference that is gone by the time the turn runs.
  loop_state(c.ctx())->owner.reset();
  EXPECT_EQ(run_loop_turn(c.ctx(), kJobsOnly) & 0xff, 1);
  EXPECT_EQ(c.run("log.join()"), "job");
}

// A handle's functions hold only their timer's id: after the context's timer state is
// torn down they find nothing and do nothing, and a timer made afterwards gets a state of
// its own and a working handle.
TEST(LoopTurn, TimerHandleFunctionsAfterTheTimerStateIsGone) {
  CoreContext c;
  c.run("globalThis.t = setTimeout(() => {}, 1000); globalThis.f = [t.ref, t.unref, t.hasRef, t.refresh];");
  cleanup_timers(c.context);
  EXPECT_FALSE(has_ref_handles(c.ctx()));
  EXPECT_EQ(c.run("[t.unref() === t, t.refresh() === t, t.ref() === t, t.hasRef(), String(t), +t].join()"),
            "true,true,true,false,[TimerHandle 1],1");
  EXPECT_FALSE(has_ref_handles(c.ctx()));
  EXPECT_EQ(c.run("const u = setTimeout(() => {}, 1000); [u.hasRef(), String(u) === `[TimerHandle ${u.id}]`].join()"),
            "true,true");
  EXPECT_TRUE(has_ref_handles(c.ctx()));
}

TEST(LoopTurn, UncaughtTimerErrorEndsTheMainContextWithCodeOne) {
  ExitRecorder exits;
  CoreContext c;
  c.run("setTimeout(() => { throw new Error('first') }, 0); setTimeout(() => { throw new Error('second') }, 0)");
  EXPECT_EQ(pump_context(c.context, kJobsOnly) & kTurnWorkRemains, 0);
  EXPECT_EQ(exits.codes, std::vector<int>{1});
  EXPECT_TRUE(is_exiting(c.ctx()));
  EXPECT_FALSE(run_microtasks(c.ctx(), kJobsOnly));
}

TEST(LoopTurn, WorkerFatalErrorLeavesTheTurnAsAnException) {
  CoreContext c;
  mark_worker_context(c.ctx());
  c.run("Promise.reject(new Error('in worker'))");
  EXPECT_THROW(pump_worker_context(c.ctx(), kJobsOnly), qjs::exception);
  EXPECT_EQ(c.run("0"), "0");
  JS_FreeValue(c.ctx(), JS_GetException(c.ctx()));
}

// The checkpoint after a callback runs its promise jobs before the next callback; one that
// fails there shuts the gate, so the timer behind it never runs and the worker's turn ends
// with the error.
TEST(LoopTurn, CheckpointBetweenCallbacksLeavesAFailureToTheTurn) {
  CoreContext c;
  bind_loop_context(c.context);
  c.run("globalThis.log = [];"
        "setTimeout(() => { log.push('t1'); Promise.resolve().then(() => log.push('job of t1')); }, 0);"
        "setTimeout(() => { log.push('t2'); Promise.resolve().then(() => { throw new Error('late'); }); }, 0);"
        "setTimeout(() => log.push('t3'), 0);");
  mark_worker_context(c.ctx());
  EXPECT_THROW(pump_worker_context(c.ctx(), kJobsOnly), qjs::exception);
  JS_FreeValue(c.ctx(), JS_GetException(c.ctx()));
  EXPECT_EQ(c.run("log.join()"), "t1,job of t1,t2");
}

TEST(ProcessExit, WorkerExitIsUncatchable) {
  CoreContext c;
  mark_worker_context(c.ctx());
  qjs::Value exit_fn = c.context->newFunction([](qjs::Context& cx, int code) { process_exit(cx.ctx, code); }, "exit");
  c.context->global().set("workerExit", exit_fn);
  EXPECT_EQ(c.run("try { workerExit(3) } catch (e) { 'caught' }"), "throws Error: worker requested process.exit()");
  EXPECT_EQ(worker_exit_code(c.ctx()), 3);
  EXPECT_TRUE(is_exiting(c.ctx()));
}

TEST(ProcessExit, BeforeExitOncePerIdlePeriodAndExitOnce) {
  CoreContext c;
  c.run("globalThis.events = []; process.on('beforeExit', (c) => events.push('beforeExit ' + c));"
        "process.on('exit', (c) => events.push('exit ' + c));");
  EXPECT_TRUE(emit_before_exit(c.context, 0));
  EXPECT_FALSE(emit_before_exit(c.context, 0));
  EXPECT_TRUE(emit_before_exit(c.context, 2));
  c.run("setTimeout(() => {}, 0)");
  EXPECT_TRUE(has_ref_handles(c.ctx()));
  EXPECT_TRUE(emit_before_exit(c.context, 2));
  EXPECT_TRUE(request_exit(c.ctx(), 0));
  EXPECT_FALSE(emit_exit(c.context, 0));
  EXPECT_EQ(c.run("events.join()"), "beforeExit 0,beforeExit 2,beforeExit 2");
}

struct FormatCase {
  const char* script;
  const char* expected;
};

class UncaughtReport : public testing::TestWithParam<FormatCase> {};

TEST_P(UncaughtReport, JoinsMessageAndDifferentStack) {
  CoreContext c(false);
  qjs::Value v = c.context->eval(GetParam().script, "<test>");
  EXPECT_EQ(format_uncaught_exception(c.ctx(), v.get()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, UncaughtReport,
    testing::Values(FormatCase{"({ toString() { return 'S' }, stack: 'T' })", "S\nT"},
                    FormatCase{"({ toString() { return 'S' }, stack: 'S' })", "S"},
                    FormatCase{"({ toString() { return '' }, stack: 'T' })", "T"},
                    FormatCase{"'plain text'", "plain text"}, FormatCase{"''", "Uncaught exception"},
                    FormatCase{"({ toString() { throw 1 } })", "Uncaught exception"}));


namespace gc_pacing {

size_t heap_bytes(JSRuntime* rt) {
  JSMemoryUsage usage;
  JS_ComputeMemoryUsage(rt, &usage);
  return static_cast<size_t>(usage.malloc_size);
}

// Each turn leaves about 1 MiB of garbage that only the cycle collector can reclaim;
// 100 turns make 100 MiB if it never runs.
constexpr const char* kMakeCycles =
    "globalThis.done = 0; globalThis.cycles = () => { for (let i = 0; i < 4000; i++) {"
    " const a = { pad: new Array(16).fill(i) }; const b = { a }; a.b = b; } done++; };";

struct PacingCase {
  const char* name;
  size_t memory_limit;  // 0: none
};

class GcPacing : public ::testing::TestWithParam<PacingCase> {};

// Collection is deferred by up to the headroom across turns, never forgone: the heap stays
// within the live size, the headroom and one turn's garbage; under a memory limit nothing
// fails for want of a collection.
TEST_P(GcPacing, GarbageCyclesAcrossTurnsStayBounded) {
  CoreContext c;
  JSRuntime* rt = c.runtime->rt;
  if (GetParam().memory_limit != 0) JS_SetMemoryLimit(rt, GetParam().memory_limit);
  c.run(kMakeCycles);
  const size_t live = heap_bytes(rt);
  size_t peak = 0;
  for (int turn = 0; turn < 100; ++turn) {
    ASSERT_EQ(c.run("setImmediate(cycles), 'ok'"), "ok") << "turn " << turn;
    pump_context(c.context, kJobsOnly);
    peak = std::max(peak, heap_bytes(rt));
  }
  EXPECT_EQ(c.run("done"), "100");
  const size_t bound = GetParam().memory_limit != 0 ? GetParam().memory_limit
                                                    : live + qjs::GcPacer::kHeadroom + (size_t{8} << 20);
  EXPECT_LT(peak, bound);
  if (GetParam().memory_limit == 0) {
    EXPECT_GE(JS_GetGCThreshold(rt), qjs::GcPacer::kHeadroom);
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, GcPacing,
                         ::testing::Values(PacingCase{"Unlimited", 0}, PacingCase{"Limit6MiB", size_t{6} << 20}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace gc_pacing

}  // namespace
