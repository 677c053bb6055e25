/*
 * Runs one child from its pipes to its reaping. Nearly every decision about the tree goes through
 * treeAlive, which also reaps the child the first time it finds the group gone. The terminate,
 * sendKill and finish calls take the mutex and build on the unlocked kill, killTree and waitTree.
 * The destructor calls finish unless that has already run.
 */
#include "modules/services/child.h"

#include <thread>

#include "platform/process/process_group.h"

namespace Yelt::Process {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kTreePoll{5};
constexpr milliseconds kDestroyWait{2000};
// After SIGKILL a child is gone within moments; this bounds the wait to reap one whose
// owner's budget is already spent.
constexpr milliseconds kReapWait{100};

milliseconds remaining_until(Clock::time_point deadline) {
  // The cast truncates and the maximum clamps: 0.9 ms left gives 0, and so does a deadline already
  // past.
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

}  // namespace

Child::Child(uint32_t pid, uint64_t creation_time, platform::process::ChildReaper process, TreeProbe probe)
    : pid_(pid), creation_time_(creation_time), process_(std::move(process)), probe_(std::move(probe)) {}

Child::~Child() {
  if (!finished_) finish(Clock::now() + kDestroyWait);
}

void Child::startIo(platform::FileHandle stdin_pipe, uint64_t stdin_limit, platform::FileHandle stdout_pipe,
                    uint64_t stdout_limit, platform::FileHandle stderr_pipe, uint64_t stderr_limit) {
  stdin_writer_ = std::make_unique<StdinWriter>(std::move(stdin_pipe), stdin_limit);
  stdout_reader_ = std::make_unique<OutputReader>(std::move(stdout_pipe), stdout_limit);
  stderr_reader_ = std::make_unique<OutputReader>(std::move(stderr_pipe), stderr_limit);
}

// Speaks of the child process alone; its descendants may still be running when this reports an
// exit.
RootExit Child::rootExit() {
  const std::optional<int> code = process_.exit_code();
  return code ? RootExit{true, *code} : RootExit{};
}

bool Child::treeAlive() {
  if (group_gone_) return false;
  // While the child itself runs, its tree does; the group is scanned only after that.
  if (!process_.exit_code()) return true;
  if (probe_(static_cast<pid_t>(pid_))) return true;
  // Set together with the reap: once the child is reaped its pid may be reused, so from here on
  // the early return above prevents another probe of that number.
  group_gone_ = true;
  process_.reap();
  return false;
}

bool Child::outputDrained(milliseconds timeout) {
  // Both readers share one deadline: if stdout uses 70 ms of 100, stderr gets the remaining 30. A
  // reader that was never started counts as drained.
  const auto deadline = Clock::now() + timeout;
  for (OutputReader* reader : {stdout_reader_.get(), stderr_reader_.get()}) {
    if (reader && !reader->drained(remaining_until(deadline))) return false;
  }
  return true;
}

bool Child::stdinClosed() { return !stdin_writer_ || stdin_writer_->closed(); }

bool Child::stdinFailed() { return stdin_writer_ && stdin_writer_->failed(); }

ReadResult Child::take(OutputStream stream, uint64_t max_bytes) {
  OutputReader* reader = stream == OutputStream::stdout_stream ? stdout_reader_.get() : stderr_reader_.get();
  if (!reader) throw std::logic_error("output reader is not running");
  return reader->take(max_bytes);
}

uint64_t Child::enqueue(const uint8_t* data, size_t size) {
  if (!stdin_writer_) throw std::logic_error("stdin is closed");
  return stdin_writer_->enqueue(data, size);
}

void Child::requestClose() {
  if (stdin_writer_) stdin_writer_->requestClose();
}

bool Child::waitTree(milliseconds wait) {
  const auto deadline = Clock::now() + std::max(wait, milliseconds(0));
  for (;;) {
    if (!treeAlive()) return true;
    // Looks once more at the deadline, so a tree that ended since the check above still counts as
    // gone.
    if (Clock::now() >= deadline) return !treeAlive();
    std::this_thread::sleep_for(kTreePoll);
  }
}

// True means the tree is gone or the signal was sent, not that the tree has ended; kill waits for
// that. The second treeAlive covers a group that vanished before the signal reached it.
bool Child::killTree() {
  if (!treeAlive()) return true;
  // The child is not reaped yet, so its pid still names this group alone.
  return platform::process::kill_group(static_cast<pid_t>(pid_)) || !treeAlive();
}

// Takes no lock, because terminate and finish call it while holding mutex_, which isn't recursive.
bool Child::kill(milliseconds wait) {
  if (!treeAlive()) return true;
  if (!killTree()) return false;
  return waitTree(wait);
}

TerminateResult Child::terminate(const TerminateOptions& options) {
  TerminateResult result;
  // Held through both waits, so sendKill or finish on another thread may block for the grace and
  // force times together.
  std::lock_guard lock(mutex_);
  if (!treeAlive() || waitTree(milliseconds(options.graceMs))) {
    result.exited = true;
    return result;
  }
  result.forced = true;
  result.exited = kill(milliseconds(options.forceMs));
  return result;
}

void Child::sendKill() {
  std::lock_guard lock(mutex_);
  killTree();
}

void Child::finish(Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = true;
  kill(remaining_until(deadline));
  if (stdin_writer_) stdin_writer_->stop();
  // Whatever is left of the tree goes now; then the child is reaped, so no zombie stays.
  if (!group_gone_) platform::process::kill_group(static_cast<pid_t>(pid_));
  if (!process_.reaped()) {
    // With 500 ms left this waits up to 500; with nothing left it still allows 100.
    process_.wait_exit(std::max(remaining_until(deadline), kReapWait));
    process_.reap();
  }
  // Stopping a reader keeps its buffered bytes, so take still works after finish.
  if (stdout_reader_) stdout_reader_->stop();
  if (stderr_reader_) stderr_reader_->stop();
}

}  // namespace Yelt::Process
