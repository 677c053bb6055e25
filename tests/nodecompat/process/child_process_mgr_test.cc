/*
 * Runs real programs through ChildProcessMgr and compares the events they produce with what each
 * program did. A test typically takes a fresh owner token, spawns under it, polls the events until
 * the child's Closed event, and then removes the child, because events and exit codes are looked
 * up by owner and child id. Small helpers turn an event list into a string of letters or into
 * joined output, so that order and content can be checked apart, while others read /proc to see
 * whether a pid still runs. The last two tests reach the same behaviour from script, through the
 * child_process module.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../core/core_fixture.h"
#include "nodecompat/process/child_process_mgr.h"
#include "nodecompat/process/child_process_module.h"
#include "platform/process/proc_file.h"
#include "platform/process/process_tree.h"
#include "support/eventually.h"

namespace {

using ChildProcess::ChildProcessMgr;
using ChildProcess::ProcessEvent;
using ChildProcess::ProcessEventKind;
using ChildProcess::SpawnOptions;
using ChildProcess::StdioKind;
using namespace std::chrono_literals;
using Env = std::unordered_map<std::string, std::string>;

// Every event of one child until it is closed (or the deadline).
std::vector<ProcessEvent> events_until_closed(uint64_t owner, int32_t id, std::chrono::seconds limit = 1min) {
  std::vector<ProcessEvent> out;
  // The result of the wait is dropped, so at the deadline the caller gets whatever had arrived;
  // tests that need a finished child check that the last event is Closed.
  testing_support::eventually(
      [&] {
        // Each poll is expected to return only events not taken before, so they are gathered in
        // out across polls.
        for (ProcessEvent& e : ChildProcessMgr::TakeChildEvents(owner, id)) {
          out.push_back(std::move(e));
          // Stops at Closed even if the batch holds more; nothing after it reaches the caller.
          if (out.back().kind == ProcessEventKind::Closed) return true;
        }
        return false;
      },
      limit);
  return out;
}

// The exit is left out: it may come anywhere among the output events.
std::string kinds_of(const std::vector<ProcessEvent>& events) {
  std::string out;
  for (const ProcessEvent& e : events) {
    // Indexed by the numeric value of ProcessEventKind, so the letters must stay in the enum's
    // order. Lower-case o and e are output data and O and E the ends of those streams, ! is an
    // error, w a stdin write, c the stdin close and C the final close. A child that prints on both
    // streams may give oOeEC.
    static const char* names[] = {"o", "e", "O", "E", "", "!", "w", "C", "c"};
    out += names[static_cast<int>(e.kind)];
  }
  return out;
}

// Output can arrive split into chunks at arbitrary points, so tests compare the joined text of one
// kind and not single events.
std::string output_of(const std::vector<ProcessEvent>& events, ProcessEventKind kind) {
  std::string out;
  for (const ProcessEvent& e : events) {
    if (e.kind == kind) out += e.data;
  }
  return out;
}

// A zombie counts as dead here: it has ended and merely waits to be reaped, perhaps by a process
// other than this one.
bool process_alive(pid_t pid) {
  const auto stat = platform::read_proc_file(("/proc/" + std::to_string(pid) + "/stat").c_str());
  if (!stat) return false;
  // The line has the form "12 (name) S 1 ...", and the name may itself hold spaces and
  // parentheses. The last ')' ends it, and the state letter stands two characters further on.
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

bool wait_dead(pid_t pid) {
  return testing_support::eventually([pid] { return !process_alive(pid); });
}

SpawnOptions exec_options(uint64_t max_buffer = 0) {
  SpawnOptions o;
  o.maxBuffer = max_buffer;
  return o;
}

TEST(ChildProcessMgr, OwnerTokensAndOwnerZero) {
  const uint64_t a = ChildProcessMgr::NewOwnerToken();
  EXPECT_GT(ChildProcessMgr::NewOwnerToken(), a);
  // Owner 0 is refused before any child entry exists, hence id 0. A launch that fails under a
  // valid owner still gets a nonzero id.
  const auto result = ChildProcessMgr::Spawn(0, nullptr, "/bin/true", {}, {});
  EXPECT_EQ(result.id, 0);
  EXPECT_EQ(result.pid, 0);
  EXPECT_EQ(result.error, "invalid child process owner");
  EXPECT_FALSE(ChildProcessMgr::HasEvents(0));
}

TEST(ChildProcessMgr, OneChildGivesDataThenEndsThenClosed) {
  const uint64_t owner = ChildProcessMgr::NewOwnerToken();
  const auto r = ChildProcessMgr::Spawn(owner, nullptr, "sh", {"-c", "printf out; printf err >&2; exit 7"}, {});
  ASSERT_GT(r.pid, 0);
  ASSERT_TRUE(r.error.empty());
  const auto events = events_until_closed(owner, r.id);
  const std::string kinds = kinds_of(events);
  // Closed must be the last event, and it repeats the exit code that the Exit event carries.
  ASSERT_EQ(kinds.back(), 'C');
  EXPECT_EQ(events.back().code, 7);
  EXPECT_EQ(events.back().signal, 0);
  const auto exit = std::find_if(events.begin(), events.end(),
                                 [](const ProcessEvent& e) { return e.kind == ProcessEventKind::Exit; });
  ASSERT_NE(exit, events.end());
  EXPECT_EQ(exit->code, 7);
  // Counted on the events themselves, since kinds_of leaves exits out.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const ProcessEvent& e) { return e.kind == ProcessEventKind::Exit; }),
            1);
  // Each end follows its stream's data; both precede the close.
  EXPECT_LT(kinds.find('o'), kinds.find('O'));
  // Only the order within one stream is checked; stdout and stderr are separate pipes, so their
  // events may interleave either way.
  EXPECT_LT(kinds.find('e'), kinds.find('E'));
  EXPECT_EQ(output_of(events, ProcessEventKind::StdoutData), "out");
  EXPECT_EQ(output_of(events, ProcessEventKind::StderrData), "err");
  for (const ProcessEvent& e : events) {
    EXPECT_EQ(e.owner, owner);
    EXPECT_EQ(e.pid, r.pid);
    // Exit and Closed carry the child's status. Stdin reports also use code, for an errno, but
    // nothing is written to this child's stdin, so every other event here has -1.
    if (e.kind != ProcessEventKind::Exit && e.kind != ProcessEventKind::Closed) {
      EXPECT_EQ(e.code, -1);
    }
  }
  int32_t code = 0;
  // The exit code stays readable after the Closed event has been taken, up to the Remove below.
  EXPECT_TRUE(ChildProcessMgr::GetExitCode(owner, r.id, code));
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(ChildProcessMgr::Kill(owner, r.id, SIGTERM));  // after the exit: still true
  ChildProcessMgr::Remove(owner, r.id);
  // Once removed, the id no longer resolves, so even a signal to a child known to have ended
  // reports false.
  EXPECT_FALSE(ChildProcessMgr::Kill(owner, r.id, SIGKILL));
  EXPECT_FALSE(ChildProcessMgr::GetExitCode(owner + 1000, r.id, code));
}

TEST(ChildProcessMgr, LaunchFailureIsOneErrorEvent) {
  const uint64_t owner = ChildProcessMgr::NewOwnerToken();
  // Three ways to fail: a name the path search does not find, an absolute path that does not
  // exist, and a file that exists but is not executable.
  for (const char* file : {"no-such-program-anywhere", "/no/such/file", "/etc/passwd"}) {
    const auto r = ChildProcessMgr::Spawn(owner, nullptr, file, {}, {});
    // The id is valid although no process exists, so that the error event can be taken and the
    // entry removed like any other child's.
    EXPECT_NE(r.id, 0);
    EXPECT_EQ(r.pid, 0);
    EXPECT_EQ(r.error, "spawn failed");
    // Leaves time for a stray exit or close event to turn up, which the count of exactly one would
    // then catch.
    std::this_thread::sleep_for(20ms);
    const auto events = ChildProcessMgr::TakeEvents(owner);
    ASSERT_EQ(events.size(), 1u) << file;
    EXPECT_EQ(events[0].kind, ProcessEventKind::Error);
    EXPECT_EQ(events[0].data, "spawn failed");
    EXPECT_EQ(events[0].code, -1);
    int32_t code = 0;
    // A failed launch counts as finished: the lookup succeeds and gives -1.
    EXPECT_TRUE(ChildProcessMgr::GetExitCode(owner, r.id, code));
    EXPECT_EQ(code, -1);
    ChildProcessMgr::Remove(owner, r.id);
  }
}

TEST(ChildProcessMgr, OutputOverMaxBufferReportsOnceAndEndsTheChild) {
  const uint64_t owner = ChildProcessMgr::NewOwnerToken();
  // Both streams pass the limit; the child would otherwise run for a long time.
  const auto r = ChildProcessMgr::Spawn(
      owner, nullptr, "sh", {"-c", "head -c 5000 /dev/zero; head -c 5000 /dev/zero >&2; exec sleep 30"},
      exec_options(1000));
  const auto events = events_until_closed(owner, r.id);
  const std::string kinds = kinds_of(events);
  ASSERT_EQ(kinds.back(), 'C');
  // The child is ended by SIGTERM, so there is no exit code. The exec in the script makes sleep
  // take over the shell's pid, and the signal reaches it directly.
  EXPECT_EQ(events.back().code, -1);
  EXPECT_EQ(events.back().signal, SIGTERM);
  // Each stream alone writes 5000 bytes against a limit of 1000, yet the error is reported a
  // single time for the child.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), '!'), 1);
  // A position in kinds is also a position in events only while no Exit came earlier. That holds
  // here, because the child ends as a result of this error.
  const size_t error = kinds.find('!');
  EXPECT_EQ(events[error].data, "maxBuffer exceeded");
  ASSERT_LT(error + 1, kinds.size());
  EXPECT_TRUE(kinds[error + 1] == 'o' || kinds[error + 1] == 'e');  // the crossing chunk follows
  ChildProcessMgr::Remove(owner, r.id);
}

TEST(ChildProcessMgr, UnpipedOutputGivesOnlyTheExit) {
  const uint64_t owner = ChildProcessMgr::NewOwnerToken();
  SpawnOptions o;
  o.stdio = {StdioKind::Pipe, StdioKind::Ignore, StdioKind::Ignore};
  // The 8 bytes of "ignored" and its newline would pass this limit if they were counted, but
  // output that is not piped is not.
  o.maxBuffer = 1;
  const auto r = ChildProcessMgr::Spawn(owner, nullptr, "sh", {"-c", "echo ignored"}, o);
  const auto events = events_until_closed(owner, r.id);
  EXPECT_EQ(kinds_of(events), "C");
  ChildProcessMgr::Remove(owner, r.id);
}

TEST(ChildProcessMgr, RemoveAndTakeEventsKeepOtherChildrenAndOwners) {
  const uint64_t a = ChildProcessMgr::NewOwnerToken();
  const uint64_t b = ChildProcessMgr::NewOwnerToken();
  const auto ra = ChildProcessMgr::Spawn(a, nullptr, "echo", {"a"}, {});
  const auto rb = ChildProcessMgr::Spawn(b, nullptr, "echo", {"b"}, {});
  const auto ra2 = ChildProcessMgr::Spawn(a, nullptr, "echo", {"a2"}, {});
  int32_t code;
  // The recorded exit codes serve as the signal that all three children have ended, without taking
  // any event.
  ASSERT_TRUE(testing_support::eventually([&] {
    return ChildProcessMgr::GetExitCode(a, ra.id, code) && ChildProcessMgr::GetExitCode(b, rb.id, code) &&
           ChildProcessMgr::GetExitCode(a, ra2.id, code);
  }));
  // Drops the first child's events while they may still be queued, next to those of its sibling
  // under the same owner.
  ChildProcessMgr::Remove(a, ra.id);
  // The Closed events follow the recorded codes; none of the removed child's comes after
  // its removal.
  std::vector<ProcessEvent> of_a;
  // TakeEvents drains all children of an owner at once, so any leftover of the removed child would
  // show up in of_a.
  EXPECT_TRUE(testing_support::eventually([&] {
    for (ProcessEvent& e : ChildProcessMgr::TakeEvents(a)) of_a.push_back(std::move(e));
    return !of_a.empty() && of_a.back().kind == ProcessEventKind::Closed;
  }));
  for (const ProcessEvent& e : of_a) EXPECT_EQ(e.id, ra2.id);
  EXPECT_EQ(kinds_of(of_a).back(), 'C');
  // Owner b's events must have survived both the removal and the draining done for owner a.
  EXPECT_TRUE(testing_support::eventually([&] { return ChildProcessMgr::HasEvents(b); }));
  EXPECT_EQ(output_of(events_until_closed(b, rb.id), ProcessEventKind::StdoutData), "b\n");
  ChildProcessMgr::Remove(a, ra2.id);
  ChildProcessMgr::Remove(b, rb.id);
}

TEST(ChildProcessMgr, ReleaseOwnerKillsTheTreeAndSparesDetachedChildren) {
  const uint64_t owner = ChildProcessMgr::NewOwnerToken();
  const auto tree = ChildProcessMgr::Spawn(owner, nullptr, "sh", {"-c", "sleep 60 & sleep 60 & wait"}, {});
  SpawnOptions detached;
  detached.detached = true;
  detached.stdio = {StdioKind::Ignore, StdioKind::Ignore, StdioKind::Ignore};
  const auto kept = ChildProcessMgr::Spawn(owner, nullptr, "sleep", {"60"}, detached);
  ASSERT_GT(tree.pid, 0);
  ASSERT_GT(kept.pid, 0);
  std::vector<pid_t> descendants;
  // The shell starts its two sleeps some time after Spawn has returned, so they are polled for.
  // They must be collected before the release: once the shell is dead they get another parent and
  // can no longer be found from its pid.
  ASSERT_TRUE(testing_support::eventually([&] {
    descendants = platform::process::collect_descendants(tree.pid);
    return descendants.size() >= 2;
  }));
  ASSERT_EQ(descendants.size(), 2u);
  EXPECT_EQ(::getsid(kept.pid), kept.pid);  // a session of its own

  ChildProcessMgr::ReleaseOwner(owner);
  EXPECT_TRUE(wait_dead(tree.pid));
  for (pid_t pid : descendants) EXPECT_TRUE(wait_dead(pid)) << pid;
  EXPECT_TRUE(process_alive(kept.pid));
  EXPECT_FALSE(ChildProcessMgr::HasEvents(owner));
  // Gives the killed children time to be reaped, so that an exit event queued after the release
  // would be seen.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ChildProcessMgr::HasEvents(owner));  // late exits of a released owner are dropped
  ::kill(kept.pid, SIGKILL);
  EXPECT_TRUE(wait_dead(kept.pid));
}

TEST(ChildProcessMgr, ChildSeesOnlyItsStandardStreamsAndTheGivenEnvironment) {
  const uint64_t owner = ChildProcessMgr::NewOwnerToken();
  SpawnOptions empty_env;
  // An env that is present but empty gives the child no variables, unlike an env that is not set.
  empty_env.env.emplace();
  SpawnOptions one_var;
  // A name that is empty or contains '=' cannot form a valid entry; both are left out without
  // failing the spawn, and only ONLY reaches the child.
  one_var.env = Env{{"ONLY", "this"}, {"BAD=NAME", "x"}, {"", "y"}};
  struct Case {
    std::vector<std::string> args;
    SpawnOptions options;
    std::string output;
  } cases[] = {
      {{"-c", "ls /proc/self/fd"}, {}, "0\n1\n2\n3\n"},  // 3: ls's own directory handle
      {{"-c", "env"}, empty_env, "PWD=/tmp\n"},           // the shell sets PWD itself
      {{"-c", "env | grep -v ^PWD="}, one_var, "ONLY=this\n"},
  };
  for (Case& c : cases) {
    // Sets the directory for every case, which is why the shell reports PWD=/tmp in the second
    // one.
    c.options.cwd = "/tmp";
    const auto r = ChildProcessMgr::Spawn(owner, nullptr, "/bin/sh", c.args, c.options);
    const auto events = events_until_closed(owner, r.id);
    EXPECT_EQ(output_of(events, ProcessEventKind::StdoutData), c.output) << c.args[1];
    ChildProcessMgr::Remove(owner, r.id);
  }
}

TEST(ChildProcessMgr, StdinQueuesWithoutBlockingAndEndsAfterTheQueuedBytes) {
  const uint64_t owner = ChildProcessMgr::NewOwnerToken();
  const auto r = ChildProcessMgr::Spawn(owner, nullptr, "wc", {"-c"}, {});
  const std::string block(1 << 20, 'x');  // far past a pipe's buffer: must not block here
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ChildProcessMgr::QueueStdin(owner, r.id, block));
  // An empty write succeeds but produces no report: the string checked below has four w entries,
  // one for each queued block.
  EXPECT_TRUE(ChildProcessMgr::WriteStdin(owner, r.id, ""));
  // The close waits behind the queued blocks, so wc counts all 4 x 1048576 = 4194304 bytes before
  // it sees the end of its input.
  EXPECT_TRUE(ChildProcessMgr::CloseStdin(owner, r.id));
  // New writes are refused from the moment the close is requested, whether or not the queue has
  // drained.
  EXPECT_FALSE(ChildProcessMgr::WriteStdin(owner, r.id, "late"));
  const auto events = events_until_closed(owner, r.id);
  EXPECT_EQ(output_of(events, ProcessEventKind::StdoutData), "4194304\n");
  // One report per queued chunk, then the close's, before the exit.
  std::string reports;
  for (const ProcessEvent& e : events) {
    // For stdin reports the code is an errno, 0 meaning success, so "w0" is a chunk written in
    // full.
    if (e.kind == ProcessEventKind::StdinWritten) reports += "w" + std::to_string(e.code);
    if (e.kind == ProcessEventKind::StdinClosed) reports += "c" + std::to_string(e.code);
    if (e.kind == ProcessEventKind::Exit) reports += "X";
  }
  EXPECT_EQ(reports, "w0w0w0w0c0X");
  ChildProcessMgr::Remove(owner, r.id);

  // A child that reads a little and ends: the chunk it left fails with EPIPE, before the
  // exit, and so does the close that waited behind it. The child reads nothing until the
  // test ends a FIFO it waits on, so the close is queued while the chunk is still pending.
  const std::filesystem::path gate =
      std::filesystem::temp_directory_path() / ("stdin-gate-" + std::to_string(getpid()));
  // Clears a FIFO left by an earlier run with the same pid, as mkfifo fails on an existing path.
  std::filesystem::remove(gate);
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  // The argument after the -c script becomes $0, which passes the path to the shell without
  // quoting it into the script.
  const auto head = ChildProcessMgr::Spawn(owner, nullptr, "/bin/sh",
                                           {"-c", "cat \"$0\" >/dev/null; exec head -c 10", gate.string()}, {});
  EXPECT_TRUE(ChildProcessMgr::QueueStdin(owner, head.id, block));
  EXPECT_TRUE(ChildProcessMgr::CloseStdin(owner, head.id));
  { std::ofstream open_gate(gate); }  // opens once the child's cat does, then ends its input
  // Both ends are already open or done by now, so the name can go without disturbing the child.
  std::filesystem::remove(gate);
  reports.clear();
  for (const ProcessEvent& e : events_until_closed(owner, head.id)) {
    if (e.kind == ProcessEventKind::StdinWritten) reports += "w" + std::to_string(e.code);
    if (e.kind == ProcessEventKind::StdinClosed) reports += "c" + std::to_string(e.code);
    if (e.kind == ProcessEventKind::Exit) reports += "X";
  }
  // On Linux EPIPE is 32, so this reads "w32c32X": the block is far larger than the pipe can hold,
  // and its rest has no reader once head has ended.
  EXPECT_EQ(reports, "w" + std::to_string(EPIPE) + "c" + std::to_string(EPIPE) + "X");
  ChildProcessMgr::Remove(owner, head.id);

  // A child that never reads: the queued bytes fail once it is gone.
  const auto gone = ChildProcessMgr::Spawn(owner, nullptr, "true", {}, {});
  // Called just to wait for the close; the events themselves do not matter here.
  events_until_closed(owner, gone.id);
  EXPECT_FALSE(ChildProcessMgr::WriteStdin(owner, gone.id, "x"));
  ChildProcessMgr::Remove(owner, gone.id);
}

TEST(ChildProcessMgr, SpawnSyncRuns) {
  SpawnOptions capped;
  // The child writes ten million bytes, and the kept output is cut to exactly this many.
  capped.maxBuffer = 100;
  SpawnOptions timed;
  timed.timeout = 100;
  SpawnOptions input;
  // When cat echoes this back, input and output must be moved in turns: a run that wrote all of it
  // before reading would block for good once both pipes were full.
  input.input = std::string(1 << 20, 'x');  // past a pipe's buffer
  struct Case {
    std::vector<std::string> argv;
    SpawnOptions options;
    // The child's exit code, or -1 when a signal ended it or it never started; signal is 0 unless
    // one did.
    int32_t status;
    int32_t signal;
    size_t stdout_size;
    bool timed_out;
    std::string error;
  } cases[] = {
      {{"cat"}, {}, 0, 0, 0, false, ""},  // stdin is closed after the launch
      {{"cat"}, input, 0, 0, 1 << 20, false, ""},
      {{"head", "-c", "3"}, input, 0, 0, 3, false, ""},  // the input it left is no failure
      {{"sh", "-c", "echo hi; exit 4"}, {}, 4, 0, 3, false, ""},
      {{"sh", "-c", "kill -TERM $$"}, {}, -1, SIGTERM, 0, false, ""},
      {{"sh", "-c", "head -c 10000000 /dev/zero; exec sleep 30"}, capped, -1, SIGTERM, 100, false,
       "maxBuffer exceeded"},
      {{"sleep", "10"}, timed, -1, SIGTERM, 0, true, ""},
      {{"no-such-program-anywhere"}, {}, -1, 0, 0, false, "spawn failed"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = ChildProcessMgr::SpawnSync(c.argv[0], {c.argv.begin() + 1, c.argv.end()}, c.options);
    // The children that must be cut short would sleep 10 or 30 seconds, so this bound shows that
    // they were ended and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.argv[0];
    EXPECT_EQ(r.status, c.status) << c.argv.back();
    EXPECT_EQ(r.signal, c.signal) << c.argv.back();
    EXPECT_EQ(r.stdout.size(), c.stdout_size) << c.argv.back();
    EXPECT_EQ(r.timedOut, c.timed_out) << c.argv.back();
    EXPECT_EQ(r.error, c.error) << c.argv.back();
    // A pid of 0 goes with a failed launch and with no other outcome, timeouts and overflow
    // included.
    EXPECT_EQ(r.pid == 0, c.error == "spawn failed");
  }
}

TEST(ChildProcessMgr, InvalidUtf8IsRefused) {
  const uint64_t owner = ChildProcessMgr::NewOwnerToken();
  SpawnOptions bad_env;
  bad_env.env = Env{{"X", "\xff"}};
  // "\xc3" opens a two-byte sequence that never continues, and 0xff cannot occur in UTF-8 at all.
  // Bad text is reported by an exception, not by an Error event, for arguments and environment
  // values alike.
  EXPECT_THROW(ChildProcessMgr::Spawn(owner, nullptr, "echo", {"\xc3"}, {}), std::runtime_error);
  EXPECT_THROW(ChildProcessMgr::SpawnSync("echo", {}, bad_env), std::runtime_error);
  EXPECT_FALSE(ChildProcessMgr::HasEvents(owner));
}

TEST(ChildProcessMgr, ManyChildrenAtOnceLeaveNoZombie) {
  const uint64_t owner = ChildProcessMgr::NewOwnerToken();
  std::vector<ChildProcess::SpawnResult> started;
  // All 200 are started before any event is taken, so many exits can be pending at the same time.
  for (int i = 0; i < 200; ++i) started.push_back(ChildProcessMgr::Spawn(owner, nullptr, "true", {}, {}));
  for (const auto& r : started) {
    ASSERT_GT(r.pid, 0);
    EXPECT_EQ(kinds_of(events_until_closed(owner, r.id)).back(), 'C');
    ChildProcessMgr::Remove(owner, r.id);
  }
  // A zombie keeps its /proc entry, so a missing entry shows that the child was reaped, which
  // process_alive could not tell.
  for (const auto& r : started) EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(r.pid))) << r.pid;
}

TEST(ChildProcessModule, ContextTeardownEndsTheTreeAndSparesDetachedChildren) {
  core_testing::CoreContext c;
  c.context->global().set("cp", NodeCompat::Qjs::build_child_process_module(c.context));
  const std::string pids = c.run(
      "[cp.spawn('sh', ['-c', 'sleep 60 & wait']).pid,"
      " cp.spawn('sleep', ['60'], {detached: true, stdio: 'ignore'}).pid].join(' ')");
  // The script returns both pids as text such as "120 125"; stoi stops at the space, and the
  // second number is parsed from behind it.
  const pid_t tree = std::stoi(pids);
  const pid_t kept = std::stoi(pids.substr(pids.find(' ') + 1));
  std::vector<pid_t> descendants;
  ASSERT_TRUE(testing_support::eventually([&] {
    descendants = platform::process::collect_descendants(tree);
    return !descendants.empty();
  }));
  ASSERT_EQ(descendants.size(), 1u);
  // Runs the cleanup by hand while the context still exists, so that its effect on the processes
  // can be observed inside the test.
  NodeCompat::Qjs::cleanup_child_process_context(c.context);
  EXPECT_TRUE(wait_dead(tree));
  EXPECT_TRUE(wait_dead(descendants[0]));
  EXPECT_TRUE(process_alive(kept));
  ::kill(kept, SIGKILL);
  EXPECT_TRUE(wait_dead(kept));
}

TEST(ChildProcessModule, EsModuleHasTheNamedExportsOnly) {
  core_testing::CoreContext c;
  NodeCompat::Qjs::install_child_process_es_module(c.context);
  c.context->eval(
      "import * as ns from 'child_process';\n"
      "import { execFileSync, ChildProcess } from 'child_process';\n"
      "globalThis.seen = [Object.keys(ns).sort().join(), execFileSync('echo', ['esm']), ChildProcess()];",
      "<module>", JS_EVAL_TYPE_MODULE);
  JSContext* pending = nullptr;
  // Runs the jobs that evaluating the module left queued, so that seen is set before it is read.
  while (JS_ExecutePendingJob(c.runtime->rt, &pending) > 0) {
  }
  // The list of names has no default export. Output of execFileSync is a string here, and the
  // value ChildProcess() returns prints as null in JSON.
  EXPECT_EQ(c.run("JSON.stringify(seen)"),
            R"(["ChildProcess,exec,execFile,execFileSync,execSync,fork,spawn,spawnSync","esm\n",null])");
}

}  // namespace
