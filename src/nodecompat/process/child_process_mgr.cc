/*
 * Runs child processes for script owners, either in the background with events or to their end
 * while the caller blocks. In a background run the LinuxProcess callbacks go through queue_event,
 * which parks events in the entry until Spawn has set it up, and then through publish into one
 * process-wide queue, from which owners take their own. A blocking run uses neither table nor
 * queue and gathers output in a local collector. Locks nest in one order, outputMutex,
 * pendingMutex, event_mutex, while table_mutex is held without the others. A child's exit does not
 * take its entry out of the table: that needs Remove or ReleaseOwner.
 */
#include "nodecompat/process/child_process_mgr.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "common/plim_thread.h"
#include "nodecompat/core/wake_registry.h"
#include "nodecompat/data/buffer_encoding.h"
#include "nodecompat/process/output_window.h"

namespace ChildProcess {

// State of one background child, shared by the table, the waiter thread and whatever call or kill
// thread is at work on it. The process lives as long as the last of these holders, so erasing the
// table's reference does not pull it from under a running Wait.
struct ProcessEntry {
  uint64_t owner = 0;
  void* context = nullptr;
  int32_t id = 0;
  int32_t pid = 0;
  std::unique_ptr<LinuxProcess> process;
  // Written once by the waiter thread, read by the script thread: atomics, so a poll
  // never races the exit.
  std::atomic<bool> exited{false};
  // Means something only once exited is true. It stays -1 before that and after a failed launch.
  std::atomic<int32_t> exitCode{-1};
  std::atomic<int32_t> exitSignal{0};
  // Goes from true to false once, in Remove or ReleaseOwner; from then on publish drops whatever
  // still arrives for this child.
  bool attached = true;  // under the event mutex
  bool detached = false;
  uint64_t maxBuffer = 0;
  // Held by pointer because the credit in every data event shares it, and a taken event may
  // outlive the entry.
  std::shared_ptr<OutputWindow> window = std::make_shared<OutputWindow>();

  std::mutex outputMutex;
  bool limitReported = false;
  // Both counts move only when maxBuffer is set, under outputMutex, and stay pinned at maxBuffer
  // once a chunk has gone past it.
  uint64_t stdoutBytes = 0;
  uint64_t stderrBytes = 0;

  // Guards pending, ready and killRequested: the hand-over between callbacks that fire while the
  // process is still being constructed and the end of Spawn's setup.
  std::mutex pendingMutex;
  std::vector<ProcessEvent> pending;
  bool ready = false;
  bool killRequested = false;
};

namespace {

// The signal a child ended for its output or its time limit reports, as the default
// signal of a kill.
constexpr int kLimitSignal = SIGTERM;

std::mutex table_mutex;
std::unordered_map<int32_t, std::shared_ptr<ProcessEntry>> table;  // under table_mutex
std::mutex event_mutex;
std::deque<ProcessEvent> events;  // under event_mutex; every owner's, in queue order
std::atomic<uint32_t> id_counter{0};
std::atomic<uint64_t> owner_counter{0};

bool is_utf8(const std::string& text) {
  return NodeCompat::is_valid_utf8(
      NodeCompat::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The launcher's argument vector, refusing text that is not UTF-8 as scripts cannot
// have meant it.
std::vector<std::string> checked_argv(const std::string& file, const std::vector<std::string>& args,
                                      const SpawnOptions& options) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(file);
  argv.insert(argv.end(), args.begin(), args.end());
  bool valid = is_utf8(options.cwd);
  for (const std::string& text : argv) valid = valid && is_utf8(text);
  if (options.env) {
    for (const auto& [name, value] : *options.env) valid = valid && is_utf8(name) && is_utf8(value);
  }
  // UTF-8 is checked before NUL bytes, so a text that fails both tests ends in runtime_error.
  // Either throw comes before an id is drawn or a process started.
  if (!valid) throw std::runtime_error("Invalid UTF-8 path or environment value");
  // The module refuses these with the script's own error first; a NUL that reached this
  // far would still cut a text short where the system reads it.
  auto has_null = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  bool null_byte = has_null(options.cwd) || std::any_of(argv.begin(), argv.end(), has_null);
  if (options.env) {
    for (const auto& [name, value] : *options.env) null_byte = null_byte || has_null(name) || has_null(value);
  }
  if (null_byte) throw std::invalid_argument("A path, argument or environment text holds a NUL byte");
  return argv;
}

void set_inherited(LaunchOptions& launch, const SpawnOptions& options) {
  for (size_t fd = 0; fd < 3; ++fd) {
    launch.inherit[fd] = options.stdio[fd] == StdioKind::Inherit;
    const auto& given = options.descriptors[fd];
    // Only the number is passed on; the FileHandle in the options still owns the descriptor, so
    // the options must stay alive during the launch. Without a handle the launch keeps its
    // default.
    if (options.stdio[fd] == StdioKind::Descriptor && given) launch.descriptor[fd] = given->fd();
  }
}

// The attached test and the push share one hold of event_mutex, so once Remove has cleared the
// flag and emptied the queue, no late callback can add to it. The pid is stamped here because
// events parked during construction were made before it was known. The wake comes after
// event_mutex is released.
void publish(ProcessEntry& entry, ProcessEvent event) {
  {
    std::lock_guard lock(event_mutex);
    if (!entry.attached) return;
    event.owner = entry.owner;
    event.pid = entry.pid;
    events.push_back(std::move(event));
  }
  NodeCompat::wake_context(static_cast<JSContext*>(entry.context));
}

// pendingMutex stays held through publish, so a callback arriving while Spawn flushes the parked
// events queues up behind them instead of overtaking.
void queue_event(ProcessEntry& entry, ProcessEvent event) {
  event.id = entry.id;
  std::lock_guard lock(entry.pendingMutex);
  if (entry.ready) {
    publish(entry, std::move(event));
  } else {
    entry.pending.push_back(std::move(event));
  }
}

void queue_event(ProcessEntry& entry, ProcessEventKind kind, std::string data, int32_t code = -1) {
  ProcessEvent event;
  event.kind = kind;
  event.data = std::move(data);
  event.code = code;
  queue_event(entry, std::move(event));
}

// Swallows every exception because it also runs as the body of a detached thread, where one that
// escaped would end the whole host. A null process is ignored.
void terminate_quietly(LinuxProcess* process, int signal = SIGKILL) {
  try {
    if (process) process->Terminate(signal);
  } catch (...) {
  }
}

// Called from an output callback with outputMutex held, so the kill runs on its own thread and the
// callback does not wait for it. Before ready is set, entry->process may not be assigned yet; the
// request is then only noted, and Spawn carries it out.
void request_limit_kill(const std::shared_ptr<ProcessEntry>& entry) {
  {
    std::lock_guard lock(entry->pendingMutex);
    if (!entry->ready) {
      entry->killRequested = true;
      return;
    }
  }
  try {
    plim::start_thread([entry] { terminate_quietly(entry->process.get(), kLimitSignal); }).detach();
  } catch (const std::system_error&) {
    // The child then runs on; its output keeps arriving and is still counted.
  }
}

void record_exit(ProcessEntry& entry, ExitStatus status) {
  entry.exitCode = status.code;
  entry.exitSignal = status.signal;
  // Set after the code and the signal: a thread that sees exited as true also sees their final
  // values.
  entry.exited = true;
  ProcessEvent event;
  event.kind = ProcessEventKind::Exit;
  event.code = status.code;
  event.signal = status.signal;
  queue_event(entry, std::move(event));
}

// Stream 0 is stdout and 1 is stderr. Passing maxBuffer does not cut the data here: the chunk that
// crosses the limit, and those after it, are still queued whole, behind a single Error event.
void handle_output(const std::shared_ptr<ProcessEntry>& entry, int stream, const char* bytes, size_t n) {
  if (n == 0) return;
  // Before any lock: the reader may wait here for its script to take earlier output.
  entry->window->acquire(stream, n);
  auto credit = std::make_shared<const OutputCredit>(entry->window, stream, n);
  if (entry->maxBuffer > 0) {
    std::lock_guard lock(entry->outputMutex);
    uint64_t& count = stream == 0 ? entry->stdoutBytes : entry->stderrBytes;
    // Compares with the room left, which cannot overflow as a sum could. With maxBuffer 10 and 8
    // bytes counted, a chunk of 2 fits exactly and one of 3 trips the limit. The count is then set
    // to 10, so the room is 0 and every later chunk lands here too, where limitReported prevents a
    // second kill or Error.
    if (n > entry->maxBuffer - std::min(count, entry->maxBuffer)) {
      count = entry->maxBuffer;
      if (!entry->limitReported) {
        entry->limitReported = true;
        request_limit_kill(entry);
        queue_event(*entry, ProcessEventKind::Error, kMaxBufferExceeded);
      }
    } else {
      count += n;
    }
  }
  ProcessEvent event;
  event.kind = stream == 0 ? ProcessEventKind::StdoutData : ProcessEventKind::StderrData;
  event.data.assign(bytes, n);
  event.credit = std::move(credit);
  queue_event(*entry, std::move(event));
}

// Moves every event matching `take` out of the queue, keeping the others in order.
template <typename Pred>
std::vector<ProcessEvent> extract_events(Pred take) {
  // Compacts in one pass: keep marks where the next kept event goes. From A1 B1 A2, taking A's
  // events returns A1 A2, moves B1 to the front and erases the two slots behind it.
  std::vector<ProcessEvent> out;
  std::lock_guard lock(event_mutex);
  auto keep = events.begin();
  for (auto it = events.begin(); it != events.end(); ++it) {
    if (take(*it)) {
      out.push_back(std::move(*it));
    } else {
      // Skips the move while nothing has been taken yet, since keep and it are then the same event
      // and it would be moved onto itself.
      if (keep != it) *keep = std::move(*it);
      ++keep;
    }
  }
  events.erase(keep, events.end());
  return out;
}

}  // namespace

uint64_t ChildProcessMgr::NewOwnerToken() {
  // fetch_add returns the old value, so the first token is 1. Zero can only come from a wrap, and
  // it must not be handed out because Spawn refuses it and ReleaseOwner ignores it.
  const uint64_t token = owner_counter.fetch_add(1) + 1;
  if (token == 0) throw std::overflow_error("child process owner token space exhausted");
  return token;
}

SpawnResult ChildProcessMgr::Spawn(uint64_t owner, void* context, const std::string& file,
                                   const std::vector<std::string>& args, const SpawnOptions& options) {
  SpawnResult result;
  if (owner == 0) {
    result.error = "invalid child process owner";
    return result;
  }
  const std::vector<std::string> argv = checked_argv(file, args, options);
  // Ids stay positive: a wrapped counter starts again at 1.
  result.id = static_cast<int32_t>(id_counter.fetch_add(1) % static_cast<uint32_t>(INT32_MAX)) + 1;

  auto entry = std::make_shared<ProcessEntry>();
  entry->owner = owner;
  entry->context = context;
  entry->id = result.id;
  entry->detached = options.detached;
  entry->maxBuffer = options.maxBuffer;

  // The entry owns the process and the process holds these callbacks, so a strong pointer in them
  // would form a cycle and neither would ever be freed.
  std::weak_ptr<ProcessEntry> weak = entry;
  DataCallback on_stdout, on_stderr;
  // Descriptors and streams are numbered differently: descriptor 1 reports as stream 0, descriptor
  // 2 as stream 1.
  if (options.piped(1)) {
    on_stdout = [weak](const char* bytes, size_t n) {
      if (auto e = weak.lock()) handle_output(e, 0, bytes, n);
    };
  }
  if (options.piped(2)) {
    on_stderr = [weak](const char* bytes, size_t n) {
      if (auto e = weak.lock()) handle_output(e, 1, bytes, n);
    };
  }
  LaunchOptions launch;
  set_inherited(launch, options);
  launch.detached = options.detached;
  launch.onStdoutEnd = [weak] {
    if (auto e = weak.lock()) queue_event(*e, ProcessEventKind::StdoutEnd, {});
  };
  launch.onStderrEnd = [weak] {
    if (auto e = weak.lock()) queue_event(*e, ProcessEventKind::StderrEnd, {});
  };
  launch.onStdinWritten = [weak](int error) {
    if (auto e = weak.lock()) queue_event(*e, ProcessEventKind::StdinWritten, {}, error);
  };
  launch.onStdinClosed = [weak](int error) {
    if (auto e = weak.lock()) queue_event(*e, ProcessEventKind::StdinClosed, {}, error);
  };
  // The child has ended: Exit now; Closed follows once its output streams are read to
  // their ends.
  launch.onEnded = [weak](ExitStatus status) {
    if (auto e = weak.lock()) record_exit(*e, status);
  };
  launch.showWindow = options.windowsHide ? 0 : 10;

  entry->process = std::make_unique<LinuxProcess>(argv, options.cwd, options.env ? &*options.env : nullptr,
                                                  std::move(on_stdout), std::move(on_stderr), options.piped(0),
                                                  std::move(launch));
  // Must be set before ready is, because publish reads it from other threads as soon as events
  // stop being parked.
  entry->pid = entry->process->pid();
  result.pid = entry->pid;
  {
    std::lock_guard lock(table_mutex);
    // The entry enters the table before its first event is published, so an owner woken by that
    // event can already find the id.
    table[result.id] = entry;
  }
  bool kill_requested;
  {
    std::lock_guard lock(entry->pendingMutex);
    // Flushing the parked events, setting ready and reading killRequested happen under one lock. A
    // limit kill therefore either left its request here or finds ready set and acts itself; none
    // is lost between the two.
    for (ProcessEvent& event : entry->pending) publish(*entry, std::move(event));
    entry->pending.clear();
    entry->ready = true;
    kill_requested = entry->killRequested;
  }
  if (kill_requested) terminate_quietly(entry->process.get(), kLimitSignal);

  if (result.pid > 0) {
    // The thread's own reference keeps the process alive until Wait returns, even after Remove or
    // ReleaseOwner has dropped the table's.
    plim::start_thread([entry] {
      ExitStatus status;
      try {
        status = entry->process->Wait();
      } catch (...) {
      }
      // onEnded normally records the exit first; this supplies the Exit event when it has not, for
      // instance because Wait threw.
      if (!entry->exited) record_exit(*entry, status);
      ProcessEvent closed;
      closed.kind = ProcessEventKind::Closed;
      closed.code = entry->exitCode;
      closed.signal = entry->exitSignal;
      queue_event(*entry, std::move(closed));
    }).detach();
    return result;
  }
  result.error = "spawn failed";
  // A failed launch still has an id and a table entry, so the failure reaches the owner as an
  // event as well. No waiter runs, hence no Closed event follows from here.
  queue_event(*entry, ProcessEventKind::Error, "spawn failed");
  entry->exited = true;
  return result;
}

SyncResult ChildProcessMgr::SpawnSync(const std::string& file, const std::vector<std::string>& args,
                                      const SpawnOptions& options) {
  const std::vector<std::string> argv = checked_argv(file, args, options);
  SyncResult result;

  // What the readers collect, and the process they end once a stream passes maxBuffer.
  struct Collector {
    std::mutex mutex;
    std::string streams[2];
    bool exceeded = false;
    bool launched = false;
    LinuxProcess* process = nullptr;
  };
  auto collector = std::make_shared<Collector>();
  const uint64_t limit = options.maxBuffer;
  auto collect = [collector, limit](int stream, const char* bytes, size_t n) {
    std::lock_guard lock(collector->mutex);
    std::string& text = collector->streams[stream];
    // With a limit of 10 and 8 bytes held, a chunk of 5 adds its first 2 bytes and sets exceeded.
    // Later chunks then add nothing, yet are still accepted from the reader.
    if (limit > 0 && text.size() + n > limit) {
      // Keep at most maxBuffer bytes and end the child, so a runaway writer cannot
      // exhaust the host's memory while the caller is blocked.
      text.append(bytes, static_cast<size_t>(limit - std::min<uint64_t>(text.size(), limit)));
      if (!collector->exceeded) {
        collector->exceeded = true;
        if (collector->process) collector->process->Terminate(kLimitSignal);
      }
      return;
    }
    text.append(bytes, n);
  };
  DataCallback on_stdout, on_stderr;
  if (options.piped(1)) on_stdout = [collect](const char* b, size_t n) { collect(0, b, n); };
  if (options.piped(2)) on_stderr = [collect](const char* b, size_t n) { collect(1, b, n); };
  LaunchOptions launch;
  set_inherited(launch, options);
  launch.showWindow = options.windowsHide ? 0 : 10;
  LinuxProcess process(argv, options.cwd, options.env ? &*options.env : nullptr, std::move(on_stdout),
                       std::move(on_stderr), options.piped(0), std::move(launch));
  result.pid = process.pid();
  if (result.pid <= 0) {
    result.error = "spawn failed";
    return result;
  }
  {
    std::lock_guard lock(collector->mutex);
    // Output may arrive before this pointer is set, when collect can only mark exceeded. As both
    // sides use the mutex, either collect sees the process and ends it, or the check below sees
    // the mark.
    collector->process = &process;
    if (collector->exceeded) process.Terminate(kLimitSignal);
  }
  // The input, then the end of stdin, so a child that reads its input to the end sees it
  // end instead of blocking the caller for ever. A child that stops reading early ends the
  // writer's work with EPIPE, which is no failure of the run.
  if (!options.input.empty()) process.WriteStdin(options.input);
  process.CloseStdin();

  // The timer thread works on locals of this call by reference, so it has to be joined before the
  // function returns.
  struct Timer {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  } timer;
  bool timed_out = false;
  std::thread timeout_thread;
  if (options.timeout >= 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout);
    timeout_thread = plim::start_thread([&timer, &timed_out, &process, deadline] {
      std::unique_lock lock(timer.mutex);
      while (!timer.done) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
          timed_out = true;
          process.Terminate(kLimitSignal);
          return;
        }
        // Rounded up, because with 0.4 ms left a truncated wait would be 0 ms and the loop would
        // spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // Each wait is capped at 24 hours; the loop then measures again, so a longer timeout is
        // simply waited out in several slices.
        timer.cv.wait_for(lock, std::min(left, std::chrono::milliseconds(86'400'000)));
      }
    });
  }
  const ExitStatus status = process.Wait();
  result.status = status.code;
  result.signal = status.signal;
  {
    // done changes under the mutex so that the timer thread cannot miss the notification between
    // testing done and starting to wait.
    std::lock_guard lock(timer.mutex);
    timer.done = true;
  }
  timer.cv.notify_all();
  if (timeout_thread.joinable()) timeout_thread.join();
  // A plain bool is enough: it is read only after the join. A run ended by its time limit leaves
  // error empty, so callers must look at timedOut as well.
  result.timedOut = timed_out;

  std::lock_guard lock(collector->mutex);
  // The collector is shared with the callbacks while process is a local about to be destroyed, so
  // the pointer is cleared under the lock they use.
  collector->process = nullptr;
  result.stdout = std::move(collector->streams[0]);
  result.stderr = std::move(collector->streams[1]);
  if (collector->exceeded) {
    // Ended for its output: the signal of that end, also when the child finished on its
    // own before the end reached it, so the answer does not depend on which came first.
    result.status = -1;
    result.signal = kLimitSignal;
    result.error = kMaxBufferExceeded;
  }
  return result;
}

bool ChildProcessMgr::HasEvents(uint64_t owner) {
  std::lock_guard lock(event_mutex);
  return std::any_of(events.begin(), events.end(), [owner](const ProcessEvent& e) { return e.owner == owner; });
}

std::vector<ProcessEvent> ChildProcessMgr::TakeEvents(uint64_t owner) {
  return extract_events([owner](const ProcessEvent& e) { return e.owner == owner; });
}

std::vector<ProcessEvent> ChildProcessMgr::TakeChildEvents(uint64_t owner, int32_t id) {
  return extract_events([owner, id](const ProcessEvent& e) { return e.owner == owner && e.id == id; });
}

// An id that belongs to another owner is answered like an unknown one. The returned reference lets
// callers use the process without table_mutex, even if the entry is removed meanwhile.
std::shared_ptr<ProcessEntry> ChildProcessMgr::FindEntry(uint64_t owner, int32_t id) {
  std::lock_guard lock(table_mutex);
  auto it = table.find(id);
  if (it == table.end() || it->second->owner != owner) return {};
  return it->second;
}

bool ChildProcessMgr::WriteStdin(uint64_t owner, int32_t id, const std::string& bytes) {
  auto entry = FindEntry(owner, id);
  if (!entry || !entry->process) return false;
  return entry->process->WriteStdin(bytes);
}

bool ChildProcessMgr::QueueStdin(uint64_t owner, int32_t id, const std::string& bytes) {
  auto entry = FindEntry(owner, id);
  return entry && entry->process && entry->process->QueueStdin(bytes);
}

bool ChildProcessMgr::CloseStdin(uint64_t owner, int32_t id) {
  auto entry = FindEntry(owner, id);
  return entry && entry->process && entry->process->CloseStdin();
}

// True means the child is in the table and the signal was tried; a failure inside Terminate is not
// reported, and a child that has already exited also answers true.
bool ChildProcessMgr::Kill(uint64_t owner, int32_t id, int signal) {
  auto entry = FindEntry(owner, id);
  if (!entry || !entry->process) return false;
  terminate_quietly(entry->process.get(), signal);
  return true;
}

// Leaves code untouched when it answers false. After a failed launch it answers true with -1.
bool ChildProcessMgr::GetExitCode(uint64_t owner, int32_t id, int32_t& code) {
  auto entry = FindEntry(owner, id);
  if (!entry || !entry->exited) return false;
  code = entry->exitCode;
  return true;
}

// Forgets the child without ending it: a running one goes on, and its waiter holds the entry until
// Wait returns. The order matters: detaching first makes publish drop new events, so the purge at
// the end leaves none behind.
void ChildProcessMgr::Remove(uint64_t owner, int32_t id) {
  std::shared_ptr<ProcessEntry> entry;
  {
    std::lock_guard lock(table_mutex);
    auto it = table.find(id);
    if (it == table.end() || it->second->owner != owner) return;
    entry = std::move(it->second);
    table.erase(it);
  }
  {
    std::lock_guard lock(event_mutex);
    entry->attached = false;
  }
  entry->window->close();
  TakeChildEvents(owner, id);
}

// Does for all children of an owner what Remove does for one, then also closes their stdin and
// kills those still running, except the detached ones, which may outlive the owner. The entries
// are first moved out of the table, so the process calls run with no lock held.
void ChildProcessMgr::ReleaseOwner(uint64_t owner) {
  if (owner == 0) return;
  std::vector<std::shared_ptr<ProcessEntry>> released;
  {
    std::lock_guard lock(table_mutex);
    for (auto it = table.begin(); it != table.end();) {
      if (it->second->owner == owner) {
        released.push_back(std::move(it->second));
        it = table.erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    std::lock_guard lock(event_mutex);
    for (auto& entry : released) entry->attached = false;
  }
  for (auto& entry : released) entry->window->close();
  TakeEvents(owner);
  for (auto& entry : released) {
    if (!entry->process) continue;
    entry->process->CloseStdin();
    if (!entry->detached && !entry->exited) terminate_quietly(entry->process.get());
  }
}

}  // namespace ChildProcess
