/*
 * Runs ProcessService from C++ against real child processes and checks its rules on options,
 * handles, threads, streams and termination. The life of a child runs from spawn, which returns a
 * handle, through reads, writes and status calls to close, which is refused until the tree has
 * exited and both outputs were read to their end. Child state and pipes change in the background,
 * so the helpers poll with a time limit instead of expecting a state at once. Errors are compared
 * by their code text. Children still running at the end of a test are left to the service's
 * destructor.
 */
#include "modules/services/process_service.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using Yelt::Process::ProcessError;
using Yelt::Process::ProcessService;
using namespace std::chrono_literals;

// The default is an explicit empty object because a default-built json is null. A braced list of
// pairs whose first items are strings becomes an object, so {{"A", "x"}} works as an environment.
json options(const std::vector<std::string>& argv, json env = json::object()) {
  return {{"argv", argv}, {"cwd", "/"}, {"env", std::move(env)}};
}

json sh(const std::string& script) { return options({"/bin/sh", "-c", script}); }

// The code of the ProcessError that `f` throws, or "" when it throws none.
template <typename F>
std::string code_of(F&& f) {
  // Other exception types pass through and fail the test. The comparisons need what() to hold the
  // bare code, without any explanation after it.
  try {
    f();
  } catch (const ProcessError& e) {
    return e.what();
  }
  return "";
}

// The fixed seed gives the same bytes in each run. They take all byte values, NUL included, so
// handling them as text would show up.
std::string random_bytes(size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Polls the status until `key` is true (at most a minute).
json wait_for(ProcessService& s, uint64_t h, const char* key) {
  // After a timeout the last status is returned as it is, so a caller that depends on `key` has to
  // check it again.
  json st;
  testing_support::eventually([&] {
    st = s.status(h);
    return st[key].get<bool>();
  });
  return st;
}

// Reads one stream to its end (at most a minute).
std::string drain(ProcessService& s, uint64_t h, const char* stream) {
  std::string out;
  const bool ended = testing_support::eventually([&] {
    // Takes without a pause while bytes keep coming and goes back to the poller when a read is
    // empty. The bytes are added before eof is looked at, because the last bytes and the end may
    // come in the same result.
    for (;;) {
      Yelt::Process::ReadResult r = s.read(h, stream, 65536);
      out += r.bytes;
      if (r.eof) return true;
      if (r.bytes.empty()) return false;
    }
  });
  if (!ended) ADD_FAILURE() << stream << " never ended";
  return out;
}

// Signal 0 sends nothing and just tests whether the process exists. A zombie still counts as
// existing, so ESRCH means that the child was also reaped.
bool process_gone(uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

TEST(ProcessService, SpawnChecksOptionsInOrder) {
  testing_support::TempDir dir;
  // The content is a valid script, so the spawn can fail just for the missing execute permission;
  // the file must be written without it.
  const std::string plain = dir.write("plain", "#!/bin/sh\n").string();
  json big = options({"/bin/true"});
  // 20 * 60000 is 1200000 bytes, over the 1048576 allowed in total, while each argument stays
  // under 65536 bytes and the count under 256. No other limit can explain the refusal.
  for (int i = 0; i < 20; ++i) big["argv"].push_back(std::string(60000, 'a'));
  json too_many = options({"/bin/true"});
  // With the program itself this makes 257 arguments, one too many.
  for (int i = 0; i < 256; ++i) too_many["argv"].push_back("x");
  // Takes the object by value, so `base` stays unchanged for the other rows.
  auto with = [](json o, const char* key, json value) {
    o[key] = std::move(value);
    return o;
  };
  auto without = [](json o, const char* key) {
    o.erase(key);
    return o;
  };
  const json base = options({"/bin/true"});
  // Each row breaks one rule of an otherwise valid request. Strings with a NUL give their length,
  // as in "/bin/true\0/x" with 9 + 1 + 2 = 12 bytes; without it they would end at the NUL and pass
  // as valid. The last three rows are well formed and fail when the child is started, hence the
  // other code.
  struct Case {
    const char* what;
    json opts;
    const char* code;
  } cases[] = {
      {"unknown key", with(base, "shell", true), "PROCESS_INVALID_ARGUMENT"},
      {"not an object", json::array(), "PROCESS_INVALID_ARGUMENT"},
      {"empty argv", options({}), "PROCESS_INVALID_ARGUMENT"},
      {"257 arguments", too_many, "PROCESS_INVALID_ARGUMENT"},
      {"no cwd", without(base, "cwd"), "PROCESS_INVALID_ARGUMENT"},
      {"no env", without(base, "env"), "PROCESS_INVALID_ARGUMENT"},
      {"env array", with(base, "env", json::array()), "PROCESS_INVALID_ARGUMENT"},
      {"options over 1 MiB", big, "PROCESS_INVALID_ARGUMENT"},
      {"argument not a string", with(base, "argv", json::array({"/bin/true", 1})), "PROCESS_INVALID_ARGUMENT"},
      {"argument with NUL", options({"/bin/true", std::string("a\0b", 3)}), "PROCESS_INVALID_ARGUMENT"},
      {"program with NUL", options({std::string("/bin/true\0/x", 12)}), "PROCESS_INVALID_ARGUMENT"},
      {"cwd with NUL", with(base, "cwd", std::string("/tmp\0/x", 7)), "PROCESS_INVALID_ARGUMENT"},
      {"env value with NUL", options({"/bin/true"}, {{"A", std::string("x\0y", 3)}}), "PROCESS_INVALID_ARGUMENT"},
      {"env key with NUL", options({"/bin/true"}, {{std::string("A\0B", 3), "y"}}), "PROCESS_INVALID_ARGUMENT"},
      {"argument of 65537 bytes", options({"/bin/true", std::string(65537, 'a')}), "PROCESS_INVALID_ARGUMENT"},
      {"relative cwd", with(base, "cwd", "tmp"), "PROCESS_INVALID_ARGUMENT"},
      {"cwd not a string", with(base, "cwd", 1), "PROCESS_INVALID_ARGUMENT"},
      {"bare program name", options({"true"}), "PROCESS_INVALID_ARGUMENT"},
      {"env value not a string", options({"/bin/true"}, {{"A", 1}}), "PROCESS_INVALID_ARGUMENT"},
      {"keys differing in case", options({"/bin/true"}, {{"Path", "a"}, {"PATH", "b"}}), "PROCESS_INVALID_ARGUMENT"},
      {"empty key", options({"/bin/true"}, {{"", "a"}}), "PROCESS_INVALID_ARGUMENT"},
      {"key with =", options({"/bin/true"}, {{"A=B", "a"}}), "PROCESS_INVALID_ARGUMENT"},
      {"stdinLimit 0", with(base, "stdinLimit", 0), "PROCESS_INVALID_ARGUMENT"},
      {"stdinLimit 1048577", with(base, "stdinLimit", 1048577), "PROCESS_INVALID_ARGUMENT"},
      {"stdoutLimit 4194305", with(base, "stdoutLimit", 4194305), "PROCESS_INVALID_ARGUMENT"},
      {"stdoutLimit 1.5", with(base, "stdoutLimit", 1.5), "PROCESS_INVALID_ARGUMENT"},
      {"stderrLimit -1", with(base, "stderrLimit", -1), "PROCESS_INVALID_ARGUMENT"},
      {"stderrLimit as text", with(base, "stderrLimit", "10"), "PROCESS_INVALID_ARGUMENT"},
      {"missing program", options({"/nonexistent/program"}), "PROCESS_SPAWN_FAILED"},
      {"program not executable", options({plain}), "PROCESS_SPAWN_FAILED"},
      {"missing cwd", with(base, "cwd", "/nonexistent-dir"), "PROCESS_SPAWN_FAILED"},
  };
  ProcessService service;
  // Spawned before the table runs, so that the last line can tell from the next handle whether a
  // refused spawn used up a number.
  const uint64_t first = service.spawn(base);
  for (const Case& c : cases) EXPECT_EQ(code_of([&] { service.spawn(c.opts); }), c.code) << c.what;
  // Failed spawns took no handle; a float limit with no fraction is a number like any.
  EXPECT_EQ(service.spawn(with(base, "stdoutLimit", 4194304.0)), first + 1);
}

TEST(ProcessService, EmptyEnvironmentGivesTheChildNone) {
  ProcessService service;
  // env -0 prints each variable followed by a NUL byte, so an empty output shows that nothing was
  // inherited from the test's own environment.
  const uint64_t h = service.spawn(options({"/usr/bin/env", "-0"}));
  EXPECT_EQ(drain(service, h, "stdout"), "");
  const uint64_t h2 = service.spawn(options({"/usr/bin/env", "-0"}, {{"b", "1"}, {"A", "x y"}}));
  // The json object sorts its keys by byte, so A comes before b although b was given first. The
  // length is 6 bytes for "A=x y" and 4 for "b=1", each with its NUL.
  EXPECT_EQ(drain(service, h2, "stdout"), std::string("A=x y\0b=1\0", 10));
}

TEST(ProcessService, SixteenChildrenAtMostAndHandlesNeverRepeat) {
  ProcessService service;
  std::vector<uint64_t> handles;
  // The sleeps outlast the test, so all sixteen places stay taken while the next spawns are tried.
  for (int i = 0; i < 16; ++i) handles.push_back(service.spawn(options({"/bin/sleep", "30"})));
  for (size_t i = 1; i < handles.size(); ++i) EXPECT_EQ(handles[i], handles[i - 1] + 1);
  // An empty argv is itself an invalid argument, so getting PROCESS_LIMIT shows which check runs
  // first.
  EXPECT_EQ(code_of([&] { service.spawn(options({})); }), "PROCESS_LIMIT");  // the limit comes first
  json unknown = options({"/bin/true"});
  unknown["detached"] = true;
  EXPECT_EQ(code_of([&] { service.spawn(unknown); }), "PROCESS_INVALID_ARGUMENT");  // but not before the keys
  ProcessService other;  // one counter for the whole process
  // The refused spawns above took no number, so this is the next one. That it succeeds at all
  // shows that the limit of sixteen counts per service.
  EXPECT_EQ(other.spawn(options({"/bin/true"})), handles.back() + 1);
}

TEST(ProcessService, OperationArgumentsAreChecked) {
  ProcessService service;
  const uint64_t h = service.spawn(options({"/bin/cat"}));
  // The highest handle in range, not given out here, so it passes any range check and fails at the
  // lookup.
  const uint64_t missing = ProcessService::kMaxHandle;
  const std::string big(65537, 'x');
  const auto* bytes = reinterpret_cast<const uint8_t*>(big.data());
  // The rows with `missing` and a second bad argument fix the order of the checks: read and write
  // look up the handle before the size, while terminate checks its options before the handle. An
  // empty code means that the call must not throw.
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* code;
  } cases[] = {
      {"read 0 bytes", [&] { service.read(h, "stdout", 0); }, "PROCESS_INVALID_ARGUMENT"},
      {"read 65537 bytes", [&] { service.read(h, "stdout", 65537); }, "PROCESS_INVALID_ARGUMENT"},
      {"read STDOUT", [&] { service.read(h, "STDOUT", 10); }, "PROCESS_INVALID_ARGUMENT"},
      {"read stdin", [&] { service.read(h, "stdin", 10); }, "PROCESS_INVALID_ARGUMENT"},
      {"read 65536 bytes", [&] { service.read(h, "stderr", 65536); }, ""},
      {"write 65537 bytes", [&] { service.write(h, bytes, 65537); }, "PROCESS_INVALID_ARGUMENT"},
      {"graceMs 5001", [&] { service.terminate(h, {{"graceMs", 5001}}); }, "PROCESS_INVALID_ARGUMENT"},
      {"forceMs -1", [&] { service.terminate(h, {{"forceMs", -1}}); }, "PROCESS_INVALID_ARGUMENT"},
      {"other key", [&] { service.terminate(h, {{"signal", 9}}); }, "PROCESS_INVALID_ARGUMENT"},
      {"null options", [&] { service.terminate(h, nullptr); }, "PROCESS_INVALID_ARGUMENT"},
      {"bad options first", [&] { service.terminate(missing, {{"graceMs", 1.5}}); }, "PROCESS_INVALID_ARGUMENT"},
      {"status unknown", [&] { service.status(missing); }, "PROCESS_NOT_FOUND"},
      {"read unknown", [&] { service.read(missing, "stdout", 0); }, "PROCESS_NOT_FOUND"},
      {"write unknown", [&] { service.write(missing, bytes, 65537); }, "PROCESS_NOT_FOUND"},
      {"closeStdin unknown", [&] { service.closeStdin(missing); }, "PROCESS_NOT_FOUND"},
      {"terminate unknown", [&] { service.terminate(missing, json::object()); }, "PROCESS_NOT_FOUND"},
      {"close unknown", [&] { service.close(missing); }, "PROCESS_NOT_FOUND"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(c.call), c.code) << c.what;
}

TEST(ProcessService, OtherThreadsAreRefusedWhateverTheirArguments) {
  ProcessService service;
  const uint64_t h = service.spawn(options({"/bin/cat"}));
  std::vector<std::string> codes;
  // Several calls also carry bad arguments, so the owner check must come before those. The codes
  // are collected in the thread and compared after join, so the vector is never used by two
  // threads at once.
  std::thread([&] {
    codes.push_back(code_of([&] { service.spawn(json::array()); }));
    codes.push_back(code_of([&] { service.status(h); }));
    codes.push_back(code_of([&] { service.read(h, "nope", 0); }));
    codes.push_back(code_of([&] { service.write(h, nullptr, 0); }));
    codes.push_back(code_of([&] { service.closeStdin(h); }));
    codes.push_back(code_of([&] { service.close(h); }));
    codes.push_back(code_of([&] { service.terminate(h, json::object()); }));
    codes.push_back(code_of([&] { service.terminate(h, {{"x", 1}}); }));  // option errors come first
  }).join();
  const std::string wrong = "PROCESS_WRONG_OWNER";
  EXPECT_EQ(codes, (std::vector<std::string>{wrong, wrong, wrong, wrong, wrong, wrong, wrong,
                                             "PROCESS_INVALID_ARGUMENT"}));
}

TEST(ProcessService, LongOutputThroughTheLimitArrivesWholeAndInOrder) {
  testing_support::TempDir dir;
  const std::string data = random_bytes(1 << 20);
  const std::string file = dir.write("data", data).string();
  ProcessService service;
  json opts = options({"/bin/cat", file});
  // A quarter of the data, so the child must block and go on several times as reads make room.
  opts["stdoutLimit"] = 262144;
  const uint64_t h = service.spawn(opts);
  // Compared inside EXPECT_TRUE so that a failure does not print a mebibyte of bytes. The drain
  // must come before the wait for the exit: cat cannot finish while its output has no room.
  EXPECT_TRUE(drain(service, h, "stdout") == data);
  EXPECT_EQ(drain(service, h, "stderr"), "");
  json st = wait_for(service, h, "treeExited");
  EXPECT_EQ(st["exitCode"], 0);
  EXPECT_TRUE(st["outputDrained"].get<bool>());
}

TEST(ProcessService, InputThroughASmallQueueComesBackWhole) {
  const std::string data = random_bytes(1 << 20);
  ProcessService service;
  json opts = options({"/bin/cat"});
  opts["stdinLimit"] = 65536;
  const uint64_t h = service.spawn(opts);
  std::string got;
  size_t sent = 0;
  // One thread writes and reads in turn. Sending everything first could stall: with its output
  // unread, cat stops reading, the queue fills and writes accept nothing more.
  testing_support::eventually([&] {
    if (sent < data.size()) {
      const size_t n = std::min<size_t>(65536, data.size() - sent);
      const uint64_t accepted = service.write(h, reinterpret_cast<const uint8_t*>(data.data() + sent), n);
      EXPECT_LE(accepted, n);
      // A write may accept fewer than `n` bytes, even none, so the next one starts at the first
      // byte not taken.
      sent += accepted;
      // Runs once, right after the last byte is accepted, since the outer condition is false from
      // then on.
      if (sent == data.size()) service.closeStdin(h);
    }
    got += service.read(h, "stdout", 65536).bytes;
    return got.size() >= data.size();
  });
  EXPECT_TRUE(got == data) << got.size();
  EXPECT_TRUE(wait_for(service, h, "stdinClosed")["stdinClosed"].get<bool>());
  EXPECT_EQ(code_of([&] { service.write(h, reinterpret_cast<const uint8_t*>("x"), 1); }), "PROCESS_STDIN_CLOSED");
}

TEST(ProcessService, FinishedChildClosesOnlyOnceDrainedAndLeavesNoZombie) {
  ProcessService service;
  const uint64_t h = service.spawn(sh("echo out; echo err >&2; exit 5"));
  json st = wait_for(service, h, "treeExited");
  EXPECT_TRUE(st["rootExited"].get<bool>());
  EXPECT_EQ(st["exitCode"], 5);
  // Kept now because the status is gone once the handle is closed.
  const uint32_t pid = st["pid"].get<uint32_t>();
  // The tree has exited, but unread output still blocks the close, so a script cannot lose it by
  // closing early.
  EXPECT_EQ(code_of([&] { service.close(h); }), "PROCESS_NOT_READY");
  EXPECT_EQ(drain(service, h, "stdout"), "out\n");
  EXPECT_EQ(code_of([&] { service.close(h); }), "PROCESS_NOT_READY");  // stderr still unread
  EXPECT_EQ(drain(service, h, "stderr"), "err\n");
  EXPECT_EQ(code_of([&] { service.close(h); }), "");
  EXPECT_EQ(code_of([&] { service.status(h); }), "PROCESS_NOT_FOUND");
  // Shows that the child was reaped, not just that its handle was dropped.
  EXPECT_TRUE(process_gone(pid));
}

TEST(ProcessService, OutputIsDrainedOnlyWhenBothStreamsHaveEnded) {
  ProcessService service;
  // `exec >&-` closes the shell's stdout while it lives on, waiting in `read` with stderr open.
  // That keeps one stream ended and the other not for as long as the test needs.
  const uint64_t h = service.spawn(sh("echo early; exec >&-; read line; echo late >&2"));
  EXPECT_EQ(drain(service, h, "stdout"), "early\n");  // closed early: ended, not failed
  EXPECT_FALSE(service.read(h, "stdout", 1).failed);
  EXPECT_FALSE(service.status(h)["outputDrained"].get<bool>());
  // The end of the input wakes `read`, and the shell goes on to write to stderr and exit.
  service.closeStdin(h);
  EXPECT_EQ(drain(service, h, "stderr"), "late\n");
  EXPECT_TRUE(wait_for(service, h, "outputDrained")["outputDrained"].get<bool>());
}

TEST(ProcessService, GrandchildKeepsTheTreeUntilTerminated) {
  ProcessService service;
  // The shell exits at once, while the sleep in the background lives on and holds the output pipes
  // it inherited.
  const uint64_t h = service.spawn(sh("sleep 100 & exit 0"));
  json st = wait_for(service, h, "rootExited");
  EXPECT_EQ(st["exitCode"], 0);
  // Gives the service time to notice the root's exit, so that a tree wrongly reported as gone
  // would show.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(service.status(h)["treeExited"].get<bool>());
  EXPECT_EQ(code_of([&] { service.close(h); }), "PROCESS_NOT_READY");
  // With no grace time the forced kill comes at once, so `forced` is expected although a plain
  // sleep would also end on SIGTERM.
  json ended = service.terminate(h, {{"graceMs", 0}, {"forceMs", 5000}});
  EXPECT_TRUE(ended["forced"].get<bool>());
  EXPECT_TRUE(ended["treeExited"].get<bool>());
  EXPECT_EQ(ended["exitCode"], 0);  // the root had exited by itself
  // Both streams can end now that the sleep no longer holds their write ends; close needs them
  // read to eof.
  drain(service, h, "stdout");
  drain(service, h, "stderr");
  EXPECT_EQ(code_of([&] { service.close(h); }), "");
}

TEST(ProcessService, TerminateKillsARunningTreeAfterTheGraceTime) {
  ProcessService service;
  // An ignored signal stays ignored across exec, so the sleep ignores SIGTERM too and the whole
  // tree lasts until the kill.
  const uint64_t h = service.spawn(sh("trap '' TERM; sleep 100"));
  const auto start = std::chrono::steady_clock::now();
  json ended = service.terminate(h, {{"graceMs", 100}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(ended["forced"].get<bool>());
  // 128 + 9: the shell was ended by SIGKILL.
  EXPECT_EQ(ended["exitCode"], 137);
  EXPECT_TRUE(ended["treeExited"].get<bool>());
  EXPECT_TRUE(ended["stdinClosed"].get<bool>());
  // Keys in byte order, `forced` among them.
  std::vector<std::string> keys;
  for (const auto& item : ended.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"exitCode", "forced", "outputDrained", "pid", "rootExited",
                                            "stdinClosed", "stdinFailed", "treeExited"}));
  // A tree that is gone returns at once, unforced.
  json again = service.terminate(h, {{"graceMs", 5000}});
  EXPECT_FALSE(again["forced"].get<bool>());
}

TEST(ProcessService, ChildThatStopsReadingLeavesTheHostAliveWithStdinFailed) {
  ProcessService service;
  const uint64_t h = service.spawn(options({"/bin/true"}));
  // Once the root has exited, nothing reads its stdin, so a later write to the pipe has to fail.
  wait_for(service, h, "rootExited");
  const std::string data(4096, 'x');
  json st;
  EXPECT_TRUE(testing_support::eventually([&] {
    // The failure shows up after a write was already accepted into the queue, so the test keeps
    // writing until the status reports it. From then on write throws, and that must not end the
    // polling.
    try {
      service.write(h, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    } catch (const ProcessError&) {
    }
    st = service.status(h);
    return st["stdinFailed"].get<bool>();
  }));
  EXPECT_TRUE(st["stdinClosed"].get<bool>());
  EXPECT_EQ(code_of([&] { service.write(h, reinterpret_cast<const uint8_t*>("x"), 1); }), "PROCESS_STDIN_CLOSED");
}

TEST(ProcessService, DestructionWaitsOneBudgetForAllTrees) {
  std::vector<uint32_t> pids;
  std::chrono::steady_clock::duration took;
  {
    // Trees that never report gone: each would use a whole budget if waited for in turn.
    std::optional<ProcessService> service;
    // The second argument to launch answers for each tree that it is still there, so the
    // destructor can never see one finish early and has to use its whole time.
    service.emplace([](Yelt::Process::SpawnRequest request) {
      return Yelt::Process::launch(std::move(request), [](pid_t) { return true; });
    });
    for (int i = 0; i < 16; ++i) {
      // The pids are read before the reset, since no status can be asked of a destroyed service.
      pids.push_back(service->status(service->spawn(options({"/bin/sleep", "100"})))["pid"].get<uint32_t>());
    }
    const auto start = std::chrono::steady_clock::now();
    service.reset();
    took = std::chrono::steady_clock::now() - start;
  }
  // One budget of 2 s for all; sixteen budgets in turn would take 32 s.
  EXPECT_GE(took, 1900ms);
  // Half of the 32 s that waiting in turn would take, which leaves a slow machine plenty of room
  // above 2 s.
  EXPECT_LT(took, 16s);
  // The children must be killed and reaped even though their trees were reported alive to the end.
  for (uint32_t pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;
}

}  // namespace
