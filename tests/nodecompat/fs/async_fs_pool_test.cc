// The fs thread pool and the request executor, driven directly: ordering, per-owner
// filing, cancellation, exit and the executor's own results.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nodecompat/fs/async_fs_pool.h"
#include "nodecompat/fs/fs_requests.h"
#include "support/temp_dir.h"

namespace {

using namespace NodeCompat::Qjs::fs_internal;
using testing_support::TempDir;

// Drives the fs thread pool with a toy job type, then the real request executor, without running a
// script. Harness builds pools whose executor echoes a job back as a Done and whose wake callback
// counts under a mutex, so a test submits jobs, waits for a wake count and takes the results by
// owner. Owners are addresses of local ints, used only as keys here. The later tests call
// execute_fs_request on their own thread, except the concurrent read test, which feeds it through
// a pool of two threads.
struct Job {
  int* owner = nullptr;
  int value = 0;
  int sleep_ms = 0;
  // Read by the pool's filter: a queued job with this set is dropped on cancel or shutdown, while
  // one without it still runs.
  bool abandonable = false;
  bool throws = false;
  // Atomic because a pool thread increments it while the test thread reads it. Null means the job
  // is not counted; otherwise the counter has to outlive the job.
  std::atomic<int>* ran = nullptr;
};
struct Done {
  int* owner = nullptr;
  int value = 0;
  // Empty on success, otherwise the text of the exception the executor threw.
  std::string error;
};
using TestPool = NodeCompat::AsyncFsPool<Job, Done, int*>;

// A pool whose wakes are counted per owner and can be waited for.
struct Harness {
  // Guards wakes, which the wake callback changes from a pool thread.
  std::mutex mutex;
  std::condition_variable woken;
  int wakes = 0;

  // The callables are, in order, the thread count, the executor, the filter for abandonable jobs,
  // the wake and the maker of error results. The wake captures this, so the Harness must outlive
  // the pool; tests declare it first so that it is destroyed last.
  TestPool make(size_t threads) {
    return TestPool(
        [threads] { return threads; },
        [](Job job) {
          // Sleeping comes before the count, so ran rises only once a slow job is nearly done, not
          // when it starts.
          if (job.sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(job.sleep_ms));
          if (job.ran) ++*job.ran;
          if (job.throws) throw std::runtime_error("no memory left");
          return Done{job.owner, job.value, {}};
        },
        [](const Job& job) { return job.abandonable; },
        [this](int*) {
          std::lock_guard lock(mutex);
          ++wakes;
          woken.notify_all();
        },
        [](const Job& job, const std::string& what) { return Done{job.owner, job.value, what}; });
  }

  // The count is a running total since the Harness was made, not since the last wait, so a test
  // that waited for 2 next waits for 3. Tests take results as soon as this returns, so they depend
  // on the pool filing a result before it wakes the owner. A timeout fails the test but returns
  // only from this helper.
  void wait_for_wakes(int count) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(woken.wait_for(lock, std::chrono::minutes(1), [&] { return wakes >= count; }));
  }
};

TEST(AsyncFsPool, OneThreadDeliversInSubmissionOrderAndKeepsOwnersApart) {
  Harness h;
  TestPool pool = h.make(1);
  int a = 0;
  int b = 0;
  EXPECT_FALSE(pool.has_completions(&a));
  // Threads start on demand: building the pool and asking for results start none.
  EXPECT_EQ(pool.started_threads(), 0u);
  // The 60 ms sleep lets the two later jobs queue up behind this one.
  pool.submit({&a, 1, 60});
  pool.submit({&b, 2});
  pool.submit({&a, 3});
  h.wait_for_wakes(3);
  EXPECT_EQ(pool.started_threads(), 1u);
  EXPECT_TRUE(pool.has_completions(&a));
  std::vector<Done> mine = pool.take_completions(&a);
  // The jobs run as 1, 2, 3 and are filed per owner, so a receives 1 and 3, and b receives 2.
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].value, 1);  // the slow first request still comes first
  EXPECT_EQ(mine[1].value, 3);
  // Taking the results also removes them, so nothing is left for a.
  EXPECT_FALSE(pool.has_completions(&a));
  EXPECT_EQ(pool.take_completions(&b).size(), 1u);
  EXPECT_TRUE(pool.take_completions(nullptr).empty());
}

TEST(AsyncFsPool, AnExecutorExceptionBecomesAnErrorResult) {
  Harness h;
  TestPool pool = h.make(1);
  int a = 0;
  // Value 7, no sleep, not abandonable, throws.
  pool.submit({&a, 7, 0, false, true});
  pool.submit({&a, 8});  // the thread survived
  h.wait_for_wakes(2);
  std::vector<Done> done = pool.take_completions(&a);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].value, 7);
  EXPECT_EQ(done[0].error, "no memory left");
  EXPECT_EQ(done[1].error, "");

  // The fs executor's form of it: EIO with the exception's text, the kind's syscall.
  FsRequest request;
  // The id and fd must survive into the failed result, where they are checked along with the
  // error.
  request.id = 9;
  request.kind = Read;
  request.fd = 104;
  const FsCompletion failed = failed_fs_completion(request, "std::bad_alloc");
  EXPECT_EQ(failed.id, 9u);
  EXPECT_EQ(failed.fd, 104);
  EXPECT_EQ(failed.error.code, "EIO");
  EXPECT_EQ(failed.error.syscall, "read");
  EXPECT_EQ(failed.error.message, "EIO: std::bad_alloc, read");
}

TEST(AsyncFsPool, CancelledOwnerGetsNothingWhileOthersKeepTheirOrder) {
  Harness h;
  TestPool pool = h.make(1);
  int gone = 0;
  int other = 0;
  std::atomic<int> ran{0};
  // The 100 ms job and the 20 ms pause below make it very likely that the cancel finds this job
  // running and the later ones still queued.
  pool.submit({&gone, 1, 100, false, false, &ran});  // running when cancelled
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pool.submit({&gone, 2, 0, true, false, &ran});    // queued read: dropped
  pool.submit({&other, 3});
  pool.submit({&gone, 4, 0, false, false, &ran});   // queued change: still runs, unseen
  pool.submit({&other, 5});
  pool.cancel_owner(&gone);
  // These two wakes belong to jobs 3 and 5. Jobs 1 and 4 run without waking anyone.
  h.wait_for_wakes(2);
  // Leaves time for a stray wake or a late result to show up before the checks that there are
  // none.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pool.has_completions(&gone));
  EXPECT_EQ(h.wakes, 2);  // no wake for the cancelled owner
  // Jobs 1 and 4 ran and job 2 was dropped, which gives 2.
  EXPECT_EQ(ran.load(), 2);
  std::vector<Done> others = pool.take_completions(&other);
  ASSERT_EQ(others.size(), 2u);
  EXPECT_EQ(others[0].value, 3);
  EXPECT_EQ(others[1].value, 5);

  // A later submit makes the owner live again.
  pool.submit({&gone, 6});
  h.wait_for_wakes(3);
  EXPECT_EQ(pool.take_completions(&gone).size(), 1u);
}

TEST(AsyncFsPool, ShutdownFinishesChangesAbandonsReadsAndRefusesMore) {
  Harness h;
  std::atomic<int> ran{0};
  int a = 0;
  {
    TestPool pool = h.make(1);
    pool.submit({&a, 1, 150, false, false, &ran});  // running, required: waited for
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pool.submit({&a, 2, 0, false, false, &ran});    // queued change: runs on this thread
    pool.submit({&a, 3, 0, true, false, &ran});     // queued read: dropped
    // Returns only after the running change has finished and the queued one has run, so the
    // counter can be checked at once, with no wait for a wake.
    pool.shutdown();
    EXPECT_EQ(ran.load(), 2);
    // Both changes ran, yet their results are not available to the owner after shutdown.
    EXPECT_FALSE(pool.has_completions(&a));
    EXPECT_THROW(
        {
          try {
            pool.submit({&a, 4});
          } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "fs pool is shutting down");
            // The inner catch checks the text, then rethrows so that EXPECT_THROW can check the
            // type.
            throw;
          }
        },
        std::logic_error);
    pool.shutdown();  // a second call returns at once
  }
  {
    // A running read is not waited for (its thread finishes alone, touching nothing here).
    TestPool pool = h.make(1);
    // No counter is passed, because this job may still be sleeping when the test's locals are
    // gone.
    pool.submit({&a, 1, 400, true});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = std::chrono::steady_clock::now();
    pool.shutdown();
    // About 380 ms of the job's 400 remain at shutdown, so a shutdown that waited for it would
    // exceed the 300 ms limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  }
  {
    TestPool pool = h.make(1);
    pool.shutdown();  // never started: no thread
    EXPECT_EQ(pool.started_threads(), 0u);
  }
}

TEST(AsyncFsPool, ThreadCountIsOneFewerThanProcessorsAndAtLeastOne) {
  // Pairs of processor count and expected threads. Only a single processor needs the floor: 1 - 1
  // would leave no thread at all.
  const std::pair<uint32_t, size_t> cases[] = {{1, 1}, {2, 1}, {4, 3}, {8, 7}, {16, 15}};
  for (const auto& [processors, threads] : cases) EXPECT_EQ(fs_pool_thread_count(processors), threads) << processors;
}

// Two pool threads reading one descriptor without positions take consecutive parts.
TEST(FsRequestExecution, ConcurrentReadsOfOneDescriptorNeverOverlap) {
  TempDir dir;
  // 64 chunks of 64 bytes, each filled with its own number.
  std::string content;
  // Chunk k is its four-digit number written 16 times: chunk 7 is "0007" repeated, starting at
  // byte 448.
  for (int k = 0; k < 64; ++k) {
    char id[5];
    std::snprintf(id, sizeof id, "%04d", k);
    for (int i = 0; i < 16; ++i) content += id;
  }
  const auto path = dir.write("data", content);
  std::error_code error;
  auto state = std::make_shared<NativeFdState>();
  state->handle = NodeCompat::open_native_file(path, "r", 0666, error);
  ASSERT_TRUE(state->handle);
  int owner = 0;
  std::mutex mutex;
  std::condition_variable filed;
  int wakes = 0;
  NodeCompat::AsyncFsPool<FsRequest, FsCompletion, JSContext*> pool(
      [] { return size_t{2}; }, &execute_fs_request, &fs_request_kind_filter,
      [&](JSContext*) {
        std::lock_guard lock(mutex);
        ++wakes;
        filed.notify_all();
      },
      &failed_fs_completion);
  // Serves only as an owner key. It points at an int, so it must not be dereferenced as a context.
  JSContext* key = reinterpret_cast<JSContext*>(&owner);
  for (int i = 0; i < 64; ++i) {
    FsRequest request;
    request.id = static_cast<uint32_t>(i + 1);
    request.owner = key;
    request.kind = Read;
    request.fd = 100;
    // Each request holds a share of the state, which keeps the handle alive while requests are
    // queued.
    request.fd_state = state;
    request.length = 64;
    pool.submit(std::move(request));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(filed.wait_for(lock, std::chrono::minutes(1), [&] { return wakes == 64; }));
  }
  std::set<int> seen;
  for (const FsCompletion& done : pool.take_completions(key)) {
    ASSERT_FALSE(done.failed()) << done.error.message;
    ASSERT_EQ(done.byte_count, 64);
    const std::string chunk(done.bytes->begin(), done.bytes->end());
    const int k = std::stoi(chunk.substr(0, 4));
    // A read starting at byte 480 would begin with "0007" but end with "0008", so it would differ
    // from chunk 7.
    EXPECT_EQ(chunk, content.substr(static_cast<size_t>(k) * 64, 64)) << "a read straddled two chunks";
    EXPECT_TRUE(seen.insert(k).second) << "chunk " << k << " read twice";
  }
  EXPECT_EQ(seen.size(), 64u);
  // 64 reads of 64 bytes advance the shared position to 4096.
  EXPECT_EQ(state->position, 4096);
}

// One request of each shape that matters, run on this thread.
TEST(FsRequestExecution, KindsReportWhatTheSystemSays) {
  TempDir dir;
  const std::string root = dir.path().string();
  dir.write("file", "0123456789");
  ::chmod((root + "/file").c_str(), 0644);
  // Takes the request by value, so the const table entries and the mkdir request below can be run
  // without being used up.
  auto run = [](FsRequest request) { return execute_fs_request(std::move(request)); };
  auto path_request = [&](int32_t kind, const std::string& path) {
    FsRequest r;
    r.kind = kind;
    r.path = path;
    return r;
  };
  struct Case {
    const char* name;
    FsRequest request;
    const char* code;  // "" for success
    const char* syscall;
  };
  FsRequest rm_force = path_request(Rm, root + "/missing");
  rm_force.force = true;
  FsRequest access_x = path_request(Access, root + "/file");
  // With mode 0644 nobody has the execute bit, so this is refused even for root.
  access_x.access_mode = X_OK;
  FsRequest rm_full = path_request(Rm, root);
  FsRequest mkdtemp_orphan = path_request(Mkdtemp, root + "/no/such/x-");
  FsRequest past_end = path_request(99, "");
  const Case cases[] = {
      {"readFile of a directory is the real error", path_request(ReadFile, root), "EISDIR", "open"},
      {"stat of a missing path", path_request(Stat, root + "/missing"), "ENOENT", "stat"},
      {"lstat of a missing path", path_request(Lstat, root + "/missing"), "ENOENT", "lstat"},
      {"rm of a missing path with force", rm_force, "", ""},
      {"rm of a missing path", path_request(Rm, root + "/missing"), "ENOENT", "rm"},
      {"rm of a full directory without recursive", rm_full, "ENOTEMPTY", "rm"},
      {"access honours its mode", access_x, "EACCES", "access"},
      {"mkdtemp under a missing folder", mkdtemp_orphan, "ENOENT", "mkdtemp"},
      {"a kind past the table does nothing", past_end, "", ""},
  };
  for (const Case& c : cases) {
    const FsCompletion done = run(c.request);
    EXPECT_EQ(done.error.code, c.code) << c.name << ": " << done.error.message;
    EXPECT_EQ(done.error.syscall, c.syscall) << c.name;
  }

  FsRequest mkdir = path_request(Mkdir, root + "/a/b/c");
  mkdir.recursive = true;
  // The text is the topmost folder that had to be created: a was missing, so it is /a and not
  // /a/b/c.
  EXPECT_EQ(run(mkdir).text, root + "/a");
  EXPECT_FALSE(run(mkdir).text.has_value());  // exists already: success, nothing created

  const FsCompletion temp = run(path_request(Mkdtemp, root + "/t-"));
  ASSERT_TRUE(temp.text.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(temp.text->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // "/t-" adds 3 characters and the generated suffix adds 6.
  EXPECT_EQ(temp.text->size(), root.size() + 3 + 6);
}

TEST(FsRequestExecution, DescriptorKindsUseTheOpenFileItself) {
  TempDir dir;
  const std::string root = dir.path().string();
  dir.write("file", "0123456789");
  std::error_code error;
  auto open_state = [&](const char* flags) {
    auto state = std::make_shared<NativeFdState>();
    state->handle = NodeCompat::open_native_file(root + "/file", flags, 0666, error);
    // Records append mode next to the handle; the flags string is not kept.
    state->append = std::string(flags).find('a') != std::string::npos;
    return state;
  };
  auto request = [](int32_t kind, std::shared_ptr<NativeFdState> state) {
    FsRequest r;
    r.kind = kind;
    r.fd = 101;
    r.fd_state = std::move(state);
    return r;
  };

  auto reader = open_state("r");
  // The file holds 10 bytes, so 10 is exactly its end: the read succeeds with zero bytes and
  // leaves the position alone.
  reader->position = 10;
  FsRequest at_end = request(Read, reader);
  at_end.length = 4;
  const FsCompletion done = execute_fs_request(std::move(at_end));
  EXPECT_FALSE(done.failed());
  EXPECT_EQ(done.byte_count, 0);
  EXPECT_TRUE(done.bytes->empty());
  EXPECT_EQ(reader->position, 10);
  // Starting beyond the end also succeeds, giving empty text instead of an error.
  reader->position = 20;
  FsRequest rest = request(ReadToEnd, reader);
  rest.encoding = "utf8";
  EXPECT_EQ(execute_fs_request(std::move(rest)).text, "");

  auto appender = open_state("a");
  FsRequest append = request(Write, appender);
  append.data = {'x', 'y'};
  // An explicit position of 0 does not win over append mode: the two bytes land after the existing
  // ten, and the shared position stays 0.
  append.position = 0;
  append.has_position = true;
  EXPECT_EQ(execute_fs_request(std::move(append)).byte_count, 2);
  EXPECT_EQ(appender->position, 0);
  std::ifstream in(root + "/file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0123456789xy");

  // The mode goes to the open file even when its name now means another file.
  auto writer = open_state("r+");
  // The open descriptor follows the file to its new name, while "file" becomes a new file with
  // mode 0644. A chmod by path would change the wrong one.
  ASSERT_EQ(::rename((root + "/file").c_str(), (root + "/moved").c_str()), 0);
  dir.write("file", "other");
  ::chmod((root + "/file").c_str(), 0644);
  FsRequest chmod = request(Fchmod, writer);
  chmod.mode = 0600;
  EXPECT_FALSE(execute_fs_request(std::move(chmod)).failed());
  struct stat st {};
  ::stat((root + "/moved").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat((root + "/file").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Closing acts on the shared state, so the next request through writer finds no open file and
  // reports EBADF.
  EXPECT_FALSE(execute_fs_request(request(Close, writer)).failed());
  const FsCompletion closed = execute_fs_request(request(Fchmod, writer));
  EXPECT_EQ(closed.error.code, "EBADF");
  EXPECT_EQ(closed.error.syscall, "fchmod");
  EXPECT_EQ(closed.error.path, "");
  // A request with no state at all gets the same error.
  EXPECT_EQ(execute_fs_request(request(Fstat, nullptr)).error.code, "EBADF");
}

}  // namespace
