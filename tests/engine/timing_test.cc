/*
 * Tests the performance clock and the animation frame functions that install_timing puts on a
 * context. Requests from every context go into the shared pending list, with ids from one counter,
 * and teardown_timing takes out those of one context. The list and the counter outlive the
 * engines, so the expected ids run on from one engine to the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine_fixture.h"
#include "engine/timing.h"

namespace {

using engine_testing::EngineLogCapture;

// The Engine base is built first, so its context exists when timing is installed on it.
struct TimedEngine : engine_testing::Engine {
  explicit TimedEngine(bool frames = true) { install_timing(context, frames); }
};

std::vector<std::pair<uint32_t, bool>> entries(const std::vector<AnimationFrameRequest>& list) {
  std::vector<std::pair<uint32_t, bool>> out;
  for (const auto& r : list) out.emplace_back(r.id, r.cancelled);
  return out;
}

TEST(Timing, AnimationFrameIdsAndCancellation) {
  auto& lists = animation_frame_lists();
  // Installing writes the log line that is checked below, so the capture has to start before the
  // first TimedEngine.
  EngineLogCapture log;
  {
    TimedEngine a;
    EXPECT_NE(log.text().find("[Timing] performance=installed requestAnimationFrame=installed "
                              "cancelAnimationFrame=installed"),
              std::string::npos)
        << log.text();
    // The literal ids here and below count from 1, so no request may have been made earlier in the
    // process.
    EXPECT_EQ(a.run_file("animation_frames.js"), "0,1,0,2,0");
    // A cancelled request is flagged and stays in the list.
    EXPECT_EQ(entries(lists.pending), (std::vector<std::pair<uint32_t, bool>>{{1, false}, {2, true}}));

    TimedEngine b;
    EXPECT_EQ(b.run("[requestAnimationFrame(() => {}), requestAnimationFrame(() => {})].join()"), "3,4");
    EXPECT_EQ(a.run("requestAnimationFrame(() => {})"), "5");
    // Requests 1, 2 and 5 belong to this context and go, although 5 was added after the other
    // context's 3 and 4.
    teardown_timing(a.context);
    EXPECT_EQ(entries(lists.pending), (std::vector<std::pair<uint32_t, bool>>{{3, false}, {4, false}}))
        << "another context's requests stay, in order";
    teardown_timing(nullptr);
  }
  // The second engine had no teardown call of its own; requests 3 and 4 leave with its context at
  // the end of the block.
  EXPECT_TRUE(lists.pending.empty()) << "a released context takes its requests along";

  TimedEngine rebuilt;
  EXPECT_EQ(rebuilt.run("requestAnimationFrame(() => {})"), "6") << "ids keep growing across worlds";
}

TEST(Timing, ExistingGlobalsAreKept) {
  EngineLogCapture log;
  engine_testing::Engine e;
  // Each global is judged by itself, and a value of any type counts as present, even a string in
  // place of a function.
  e.run("globalThis.performance = { now: () => -1 }; globalThis.cancelAnimationFrame = 'mine';");
  install_timing(e.context, true);
  EXPECT_NE(log.text().find("[Timing] performance=already present requestAnimationFrame=installed "
                            "cancelAnimationFrame=already present"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(e.run("performance.now() + ' ' + cancelAnimationFrame"), "-1 mine");

  TimedEngine cli(false);
  EXPECT_NE(log.text().find("[Timing] performance=installed (CLI mode: no rAF \xE2\x80\x94 there is no frame loop)"),
            std::string::npos)
      << log.text();
  // typeof gives "undefined" for a missing global where a plain read would throw.
  EXPECT_EQ(cli.run("typeof requestAnimationFrame + typeof cancelAnimationFrame"), "undefinedundefined");
}

TEST(Timing, PerformanceNowCountsFromProgramStart) {
  const auto test_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  TimedEngine e;
  const double first = e.ctx().eval("performance.now()", "<t>").as<double>();
  const double second = e.ctx().eval("performance.now()", "<t>").as<double>();
  const double since_test_start =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - test_start).count();
  EXPECT_GE(second, first);
  EXPECT_GE(first, 20.0) << "not since the context was made";
  // The time between program start and test start is unknown, so a minute is allowed for it.
  EXPECT_LE(second, since_test_start + 60'000.0);
  EXPECT_EQ(e.run("performance.now.length + ' ' + requestAnimationFrame.length"), "0 1");
}

}  // namespace
