// The inotify directory watcher and the stat poller, driven by shell actions in a
// temporary folder; events are read straight from the registries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nodecompat/fs/event_registry.h"
#include "nodecompat/fs/fs_watcher.h"
#include "nodecompat/fs/poll_watcher.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

// The folder is passed as $0 and not pasted into the command text, so its path needs no quoting.
// ASSERT_EQ in a helper returns from the helper only: after a failed command the calling test
// still goes on to its own checks.
void sh(const TempDir& dir, const std::string& command) {
  const auto result = testing_support::run_process({"/bin/sh", "-c", "cd \"$0\" && " + command, dir.path().string()});
  ASSERT_EQ(result.exit_code, 0) << command << ": " << result.err;
}

// One event as text: "rename b.txt<-a.txt", "change f", "error EIO inotify read failed", "close".
std::string describe(const FileWatch::WatchEvent& event) {
  switch (event.kind) {
    case FileWatch::WatchEventKind::change: return "change " + event.filename;
    case FileWatch::WatchEventKind::rename:
      // Creation, deletion and a move across the folder's edge have no old name and print alike,
      // as "rename f"; a move inside the folder adds the arrow and the old name.
      return "rename " + event.filename + (event.old_filename ? "<-" + *event.old_filename : "");
    case FileWatch::WatchEventKind::error: return "error " + event.code + " " + event.message;
    case FileWatch::WatchEventKind::close: return "close";
  }
  // Reached only if kind holds a value outside the enumerators; it keeps every path returning a
  // string.
  return "?";
}

// A watcher under a private owner address; notify counts the wake-ups.
class Watch {
 public:
  // The watcher is made in the body, after the mutex, condition variable and counters that wake()
  // uses have been set up, because its callback may run from then on. If creation fails, watcher
  // stays null and failure holds the reason.
  explicit Watch(const std::filesystem::path& path, bool recursive = false) {
    watcher = FileWatch::create_watcher(owner(), path.string(), {recursive, [this] { wake(); }}, &failure);
  }
  // The watcher must go first: members are destroyed in reverse order of declaration, so left to
  // itself it would outlive the mutex and condition variable its callback uses. The owner's events
  // are dropped after that, so that a later Watch at the same address does not inherit them.
  ~Watch() {
    watcher.reset();
    FileWatch::watch_event_registry().remove_owner(owner());
  }

  // The object's address is unique among live watches and never 0, the owner for which the
  // registry keeps nothing.
  uint64_t owner() const { return reinterpret_cast<uint64_t>(this); }

  // The events queued: those that make `enough` hold, however long they take (a minute at
  // most), then any that follow until none came for `quiet`.
  std::vector<std::string> events(const std::function<bool(const std::vector<std::string>&)>& enough,
                                  std::chrono::milliseconds quiet = 200ms) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + 1min;
    while (std::chrono::steady_clock::now() < deadline) {
      std::unique_lock lock(mutex_);
      // Until enough is satisfied the wait may use all the time left; afterwards it is only the
      // quiet period. With events(2), one event seen means waiting towards the deadline, while two
      // seen means 200 ms more and then the end.
      const auto wait = enough(seen) ? quiet : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   deadline - std::chrono::steady_clock::now());
      // The predicate looks at the counter, so a wake-up that came before this wait is not lost. A
      // wait that ends with no wake-up ends the loop.
      if (!woken_.wait_for(lock, wait, [this] { return wakes_ > 0; })) break;
      // The counter is cleared before the events are taken: a wake-up arriving in between raises
      // it again and costs at most one empty round. In the other order its events could be left
      // unnoticed. The lock is given up first so that the watcher's callback is not blocked
      // meanwhile.
      wakes_ = 0;
      lock.unlock();
      for (const auto& event : FileWatch::watch_event_registry().take(owner())) seen.push_back(describe(event));
    }
    // A last take picks up events that were queued after the loop's final one.
    for (const auto& event : FileWatch::watch_event_registry().take(owner())) seen.push_back(describe(event));
    return seen;
  }
  // At least `expected` events, then those that follow until none came for `quiet`.
  std::vector<std::string> events(size_t expected = 0, std::chrono::milliseconds quiet = 200ms) {
    // With expected 0 the condition holds at once, so the call simply waits for a quiet period;
    // that is how a test shows that nothing arrives.
    return events([expected](const std::vector<std::string>& seen) { return seen.size() >= expected; }, quiet);
  }

  // While held, the watcher thread stops in its first wake-up and reads nothing more.
  void hold(bool held) {
    // The one condition variable serves both directions: events() waits on it for a wake-up, and
    // wake() waits on it for the release, hence notify_all.
    std::lock_guard lock(mutex_);
    held_ = held;
    woken_.notify_all();
  }

  std::unique_ptr<FileWatch::FsWatcher> watcher;
  FileWatch::WatchFailure failure;

 private:
  // The callback given to the watcher. It counts and notifies before it blocks, so events() learns
  // of the wake-up even while the watcher is held; the wait gives the mutex up, which lets
  // hold(false) in.
  void wake() {
    std::unique_lock lock(mutex_);
    ++wakes_;
    woken_.notify_all();
    woken_.wait(lock, [this] { return !held_; });
  }
  bool held_ = false;
  std::mutex mutex_;
  std::condition_variable woken_;
  int wakes_ = 0;
};

TEST(FsWatcher, ShellActionsGiveTheirEvents) {
  struct Case {
    const char* setup;
    const char* action;
    std::vector<std::string> expected;
  };
  // Setup runs inside w, so ../out and ../in lie beside the watched folder: a move to or from
  // there shows one name, a move within w shows both. The last row checks that two moves in a row
  // keep their own pairs of names.
  const Case cases[] = {
      {"echo a > a.txt", "mv a.txt b.txt", {"rename b.txt<-a.txt"}},
      {"", "mkdir d && rmdir d", {"rename d", "rename d"}},
      {"echo f > f", "echo x >> f", {"change f"}},
      {"echo f > f", "rm f", {"rename f"}},
      {"echo f > f", "touch -m -d @1700000000 f", {"change f"}},
      {"mkdir ../out && echo f > f", "mv f ../out/", {"rename f"}},
      {"echo x > ../in", "mv ../in in", {"rename in"}},
      {"echo a > a; echo b > b", "mv a c && mv b d", {"rename c<-a", "rename d<-b"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    sh(dir, std::string("mkdir w && cd w && true ") + (*c.setup ? "&& " + std::string(c.setup) : ""));
    // The watcher is made after the setup command, whose file changes therefore give no events,
    // and before the action.
    Watch watch(dir / "w");
    ASSERT_TRUE(watch.watcher) << watch.failure.message;
    sh(dir, std::string("cd w && ") + c.action);
    // The wait goes on for the quiet period after the expected count, so a surplus event also
    // breaks the comparison.
    EXPECT_EQ(watch.events(c.expected.size()), c.expected) << c.action;
  }
}

// touch creates the file and then sets its times, two separate changes to the folder.
TEST(FsWatcher, TouchingANewFileIsARenameThenAChange) {
  TempDir dir;
  Watch watch(dir.path());
  sh(dir, "touch new");
  EXPECT_EQ(watch.events(2), (std::vector<std::string>{"rename new", "change new"}));
}

// An inotify watch covers one folder and not what lies below it, so a recursive watcher needs a
// watch for each subfolder and must keep their paths up to date.
TEST(FsWatcher, RecursiveWatchFollowsFoldersMadeAndMovedIn) {
  TempDir dir;
  sh(dir, "mkdir -p w/old/deep && mkdir -p outside/tree/inner");
  Watch watch(dir / "w", true);
  ASSERT_TRUE(watch.watcher);
  sh(dir, "mkdir w/sub");
  // Waiting here also gives the watcher time to start watching sub before a file is made in it.
  EXPECT_EQ(watch.events(1), std::vector<std::string>{"rename sub"});
  sh(dir, "echo x > w/sub/file.txt");
  EXPECT_EQ(watch.events(2), (std::vector<std::string>{"rename sub/file.txt", "change sub/file.txt"}));
  // The first append creates f, hence a rename and a change; the second finds it there and gives
  // only a change. That change must carry the new prefix, although deep was watched while its
  // parent was still called old.
  sh(dir, "echo y >> w/old/deep/f && mv w/old w/renamed && echo z >> w/renamed/deep/f");
  EXPECT_EQ(watch.events(4), (std::vector<std::string>{"rename old/deep/f", "change old/deep/f",
                                                       "rename renamed<-old", "change renamed/deep/f"}));
  // A tree moved in is one event for its top folder; inner is not reported by itself.
  sh(dir, "mv outside/tree w/tree");
  EXPECT_EQ(watch.events(1), std::vector<std::string>{"rename tree"});
  // g shows that a folder nested in the moved tree is watched too. Once the tree has left w,
  // writing h must give nothing, so the third event is the last.
  sh(dir, "echo z > w/tree/inner/g && mv w/tree outside/gone && echo q > outside/gone/h");
  EXPECT_EQ(watch.events(3), (std::vector<std::string>{"rename tree/inner/g", "change tree/inner/g", "rename tree"}));
}

TEST(FsWatcher, ANonRecursiveWatchSeesOnlyItsOwnFolder) {
  TempDir dir;
  sh(dir, "mkdir sub");
  Watch watch(dir.path());
  sh(dir, "echo x > sub/file.txt");
  EXPECT_EQ(watch.events(), std::vector<std::string>{});
}

TEST(FsWatcher, CreationFailuresCarryTheSystemsReason) {
  TempDir dir;
  sh(dir, "touch plain");
  const std::pair<std::string, int> cases[] = {{(dir / "missing").string(), ENOENT}, {(dir / "plain").string(), ENOTDIR}};
  for (const auto& [path, error] : cases) {
    // Creation fails for a missing path and for a plain file, each with its own errno, and the
    // Watch is still usable for reading the failure.
    Watch watch(path);
    EXPECT_FALSE(watch.watcher);
    EXPECT_EQ(watch.failure.platform, "linux");
    EXPECT_EQ(watch.failure.api, "inotify_add_watch");
    EXPECT_EQ(watch.failure.last_error, static_cast<uint64_t>(error)) << path;
  }
}

TEST(FsWatcher, RemovingTheWatchedFolderRenamesItTwiceAndCloseComesLast) {
  TempDir dir;
  sh(dir, "mkdir w && touch w/f");
  Watch watch(dir / "w");
  sh(dir, "rm -r w");
  // Its removal, then the end of the watch, each under the folder's own name.
  EXPECT_EQ(watch.events(3), (std::vector<std::string>{"rename f", "rename w", "rename w"}));
  // The renames have been taken already, so only the close is left. Stopping twice must not queue
  // a second one, even though the folder is gone.
  watch.watcher->stop();
  watch.watcher->stop();
  EXPECT_EQ(watch.events(1, 50ms), std::vector<std::string>{"close"});
}

TEST(FsWatcher, StopEndsTheWaitAtOnceAndQueuesOneClose) {
  TempDir dir;
  Watch watch(dir.path());
  // Gives the watcher's thread time to be in its wait when stop() comes.
  std::this_thread::sleep_for(20ms);
  const auto started = std::chrono::steady_clock::now();
  watch.watcher->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  watch.watcher->stop();
  EXPECT_EQ(watch.events(1, 50ms), std::vector<std::string>{"close"});
}

// The queue limit is system-wide and read when an instance is made: it is lowered only
// around the watcher's creation.
TEST(FsWatcher, AnOverflowIsOneErrorAndTheWatcherGoesOn) {
  const char* limit_file = "/proc/sys/fs/inotify/max_queued_events";
  std::string saved;
  std::ifstream(limit_file) >> saved;
  // Opening the file for writing is the permission test; nothing is written by it.
  if (saved.empty() || !std::ofstream(limit_file)) GTEST_SKIP() << "the inotify queue limit cannot be changed here";
  TempDir dir;
  // A Watch holds a mutex and cannot be moved; the optional lets it be built in place between the
  // two writes to the limit.
  std::optional<Watch> watch;
  {
    std::ofstream(limit_file) << "16";
    watch.emplace(dir.path());
    // The old limit is put back before the assertion below, which could otherwise leave the test
    // with the system still at 16.
    std::ofstream(limit_file) << saved;
  }
  ASSERT_TRUE(watch->watcher);
  // The thread is held after its first event while the burst fills the kernel's queue.
  watch->hold(true);
  sh(dir, "touch first");
  // Time for the first event to reach the callback, where the thread then blocks.
  std::this_thread::sleep_for(50ms);
  // A hundred new files give well over the 16 events the queue can hold.
  sh(dir, "for i in $(seq 1 100); do : > f$i; done");
  watch->hold(false);
  const auto burst = watch->events([](const std::vector<std::string>& seen) {
    return std::count(seen.begin(), seen.end(), "error OVERFLOW change buffer overflowed") > 0;
  });
  EXPECT_EQ(std::count(burst.begin(), burst.end(), "error OVERFLOW change buffer overflowed"), 1);
  sh(dir, "echo x > after");
  // How many events of the burst remain is not fixed, so the wait looks for the name and not for a
  // count.
  const auto later = watch->events([](const std::vector<std::string>& seen) {
    return std::find(seen.begin(), seen.end(), "rename after") != seen.end();
  });
  EXPECT_NE(std::find(later.begin(), later.end(), "rename after"), later.end());
}

// The registry here is a local one, apart from the shared one the watchers push to.
TEST(EventRegistry, OwnerZeroHoldsNothingAndTakeEmpties) {
  FileWatch::EventRegistry<FileWatch::WatchEvent> registry;
  registry.push(0, {});
  EXPECT_FALSE(registry.has(0));
  EXPECT_TRUE(registry.take(0).empty());
  registry.push(7, {.filename = "a"});
  registry.push(7, {.filename = "b"});
  EXPECT_TRUE(registry.has(7));
  EXPECT_EQ(registry.take(7).size(), 2u);
  EXPECT_FALSE(registry.has(7));
}

// The poller's events for the owner: after `wait`, or (with `wait` 0) the first ones
// queued within a minute.
std::vector<FileWatch::PollEvent> poll_events(uint64_t owner, std::chrono::milliseconds wait = 0ms) {
  // A given wait is a plain sleep, for showing that nothing comes. With 0 the call returns at the
  // first event; if none comes it returns an empty list, which the callers' size checks catch.
  std::this_thread::sleep_for(wait);
  if (wait == 0ms) testing_support::eventually([&] { return FileWatch::poll_event_registry().has(owner); });
  return FileWatch::poll_event_registry().take(owner);
}

TEST(PollWatcher, ReportsCreationAppendAndDeletionButNotAccess) {
  TempDir dir;
  const auto file = dir / "f";
  const uint64_t owner = reinterpret_cast<uint64_t>(&dir);
  FileWatch::PollWatcher poller;
  // The path need not exist yet. A second start on a running poller is refused and leaves the
  // interval at 20.
  ASSERT_TRUE(FileWatch::start_poll_watcher(poller, owner, file.string(), 20));
  EXPECT_FALSE(FileWatch::start_poll_watcher(poller, owner + 1, file.string(), 5000));
  EXPECT_EQ(poller.interval_ms, 20);

  // 100 ms is several polls at 20 ms: a file that stays missing is no change.
  EXPECT_TRUE(poll_events(owner, 100ms).empty());
  // The file is filled under another name and moved into place, so that no poll can find f empty
  // and report its creation in two steps.
  sh(dir, "printf abc > g && mv g f");
  auto events = poll_events(owner);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].watcher_id, poller.id);
  EXPECT_TRUE(events[0].current.isFile);
  EXPECT_EQ(events[0].current.size, 3u);
  // A missing file reads as zeros with isFile false, here as the previous state and after the
  // deletion as the current one.
  EXPECT_EQ(events[0].previous.size, 0u);
  EXPECT_EQ(events[0].previous.mtimeMs, 0);
  EXPECT_FALSE(events[0].previous.isFile);

  // Only the access time is set, and size and modification time stay as they were.
  sh(dir, "touch -a -d @1600000000 f");
  EXPECT_TRUE(poll_events(owner, 150ms).empty());
  sh(dir, "printf d >> f");
  events = poll_events(owner);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].current.size, 4u);
  EXPECT_EQ(events[0].previous.size, 3u);

  sh(dir, "rm f");
  events = poll_events(owner);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].current.isFile);
  EXPECT_EQ(events[0].current.size, 0u);
  EXPECT_EQ(events[0].current.mtimeMs, 0);
  EXPECT_EQ(events[0].previous.size, 4u);
  poller.stop();
  poller.stop();
}

TEST(PollWatcher, IntervalsBelowOneAreTheDefaultAndStopIsPrompt) {
  for (int32_t interval : {0, -5, 60000}) {
    FileWatch::PollWatcher poller;
    ASSERT_TRUE(FileWatch::start_poll_watcher(poller, 0, "/", interval));
    // 0 and -5 fall back to the default, while 60000 is kept as given.
    EXPECT_EQ(poller.interval_ms, interval < 1 ? FileWatch::PollWatcher::kDefaultIntervalMs : interval);
    // A stop that waited for the interval to end would take at least 5 s.
    const auto started = std::chrono::steady_clock::now();
    poller.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(FileWatch::PollWatcher::kDefaultIntervalMs / 2));
  }
}

TEST(PollWatcher, WithoutAnOwnerNothingIsQueued) {
  TempDir dir;
  FileWatch::PollWatcher poller;
  ASSERT_TRUE(FileWatch::start_poll_watcher(poller, 0, (dir / "f").string(), 10));
  sh(dir, "echo x > f");
  // Several polls at 10 ms, enough to meet the new file; with nothing to be queued there is no
  // event to wait for.
  std::this_thread::sleep_for(60ms);
  poller.stop();
  EXPECT_FALSE(FileWatch::poll_event_registry().has(0));
}

}  // namespace
