#include <gtest/gtest.h>
#include <pthread.h>

#include <regex>

#include "engine_fixture.h"
#include "engine/stack_limit.h"

namespace {

using engine_testing::Engine;
using engine_testing::LogCapture;

struct ThreadRun {
  std::string result;
  std::vector<std::pair<int, std::string>> log;
};

// Creates a context on a new thread with the given stack size, fits the limit to that
// thread and runs the deep-recursion script there.
ThreadRun run_on_thread(size_t stack_bytes) {
  ThreadRun run;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    auto* out = static_cast<ThreadRun*>(arg);
    LogCapture log;
    Engine e;
    apply_main_stack_limit(e.runtime->rt);
    out->result = e.run(engine_testing::js_source("deep_recursion.js"));
    out->log = log.lines;
    return nullptr;
  };
  EXPECT_EQ(pthread_create(&thread, &attr, body, &run), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return run;
}

TEST(StackLimit, DeepRecursionThrowsOnSmallAndLargeStacks) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer keeps about 700 KiB of its own in each thread's stack and grows every "
                  "frame past the margin the limit leaves";
#endif
  struct Case {
    size_t stack;
    bool large;  // more than 2 MiB of room: limit = room - 1 MiB, else room / 2
  };
  const Case cases[] = {{1536 * 1024, false}, {8 * 1024 * 1024, true}, {64 * 1024 * 1024, true}};
  const std::regex line(R"(\[Qjs\] main stack limit: (\d+) KiB \(thread reserve (\d+) KiB\))");
  for (const auto& c : cases) {
    ThreadRun run = run_on_thread(c.stack);
    EXPECT_EQ(run.result, "RangeError: Maximum call stack size exceeded") << c.stack;
    ASSERT_EQ(run.log.size(), 1u);
    EXPECT_EQ(run.log[0].first, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(run.log[0].second, m, line)) << run.log[0].second;
    const long limit = std::stol(m[1]), reserve = std::stol(m[2]);
    EXPECT_EQ(reserve, static_cast<long>(c.stack / 1024));
    // The room is the reserve minus what the thread used before the call (a few KiB).
    const long room_estimate = c.large ? limit + 1024 : limit * 2;
    EXPECT_LE(room_estimate, reserve) << c.stack;
    EXPECT_GE(room_estimate, reserve - 64) << c.stack;
  }
}

}  // namespace
