#include "diagnostics/crash_mgr_linux.h"

#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/plim_thread.h"
#include "diagnostics/crash_dump.h"
#include "diagnostics/crash_text.h"

namespace {

using crash::LineBuf;

constexpr std::uint32_t kTerminateCode = 0xE0000001;
constexpr std::uint32_t kPureCallCode = 0xE0000002;
constexpr std::uint32_t kSignalCodeBase = 0xE0000100;
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kExitCode = 3;

constexpr std::size_t kDumpThreadStack = 0x20000;
constexpr int kDumpWaitMs = 8000;
// A thread that fails while another one captures waits at most this long: the capture's
// own bound plus time for its report, history and session writes.
constexpr int kLaterFailureWaitMs = kDumpWaitMs + 2000;

// Wait results as the reports record them.
constexpr std::uint32_t kWaitTimeout = 0x102;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;

constexpr std::size_t kTypeNameSize = 256;

struct CrashPaths {
  char folder[PATH_MAX];
  char dump[PATH_MAX];
  char meta[PATH_MAX];
  char fail[PATH_MAX];
  char latest[PATH_MAX];
  char history[PATH_MAX];
  char session[PATH_MAX];
};

struct CrashRecord {
  bool has_signal;
  siginfo_t signal;
  bool has_context;
  bool context_is_signal_frame;
  ucontext_t context;
  std::uint32_t thread_id;
  std::uint32_t exception_code;
  std::uint64_t exception_address;
  const char* origin;
  char exception_type[kTypeNameSize];
  std::uint32_t dump_written;
  std::uint32_t dump_error;
  std::uint32_t dump_size;
};

// Process-wide state: the handlers reach it without any allocation or lock.
CrashPaths g_paths;
CrashRecord g_record;
std::atomic<bool> g_installed{false};
std::atomic<int> g_once{0};
std::atomic<pid_t> g_capturing_tid{0};
std::atomic<pid_t> g_dump_tid{0};
bool g_dump_thread_started = false;
int g_dump_thread_error = 0;
int g_wake_pipe[2] = {-1, -1};  // capture -> dump thread
int g_done_pipe[2] = {-1, -1};  // dump thread -> capture

// ---- the text files -------------------------------------------------------------------

// Appends "key=value" lines to one file.
class KeyValueWriter {
 public:
  explicit KeyValueWriter(const char* path) : path_(path) {}
  LineBuf& key(const char* name) {
    line_.clear();
    return line_.text(name).text("=");
  }
  void done() { crash::append_line(path_, line_); }

 private:
  const char* path_;
  LineBuf line_;
};

void append_fail(const char* step, std::uint32_t error) {
  LineBuf line;
  line.text(step).text(" err=").hex32(error);
  crash::append_line(g_paths.fail, line);
}

void write_report(const char* path, const char* status, const char* time, std::uint32_t wait_result) {
  unlink(path);
  const CrashRecord& r = g_record;
  KeyValueWriter w(path);
  w.key("status").text(status), w.done();
  w.key("time").text(time), w.done();
  w.key("origin").text(r.origin), w.done();
  w.key("pid").dec(static_cast<std::uint64_t>(getpid())), w.done();
  w.key("thread_id").dec(r.thread_id), w.done();
  w.key("exception_code").hex32(r.exception_code), w.done();
  w.key("exception_address").hex64(r.exception_address), w.done();
  if (r.exception_type[0]) w.key("exception_type").text(r.exception_type), w.done();
  w.key("dump_written").dec(r.dump_written ? 1 : 0), w.done();
  w.key("dump_size").dec(r.dump_size), w.done();
  if (r.dump_error) w.key("dump_error").hex32(r.dump_error), w.done();
  if (wait_result) w.key("wait_result").hex32(wait_result), w.done();
  w.key("dump_path").text(g_paths.dump), w.done();
  w.key("meta_path").text(g_paths.meta), w.done();
  w.key("fail_path").text(g_paths.fail), w.done();
}

// The report goes to the meta file and to "latest.txt", byte for byte the same.
void write_reports(const char* status, std::uint32_t wait_result) {
  char time[32];
  LineBuf now;
  now.local_time();
  std::size_t n = now.size() < sizeof time - 1 ? now.size() : sizeof time - 1;
  std::memcpy(time, now.data(), n);
  time[n] = '\0';
  write_report(g_paths.meta, status, time, wait_result);
  write_report(g_paths.latest, status, time, wait_result);
}

void write_session_state(const char* state, bool with_record) {
  unlink(g_paths.session);
  KeyValueWriter w(g_paths.session);
  w.key("state").text(state), w.done();
  w.key("time").local_time(), w.done();
  w.key("pid").dec(static_cast<std::uint64_t>(getpid())), w.done();
  w.key("crash_dir").text(g_paths.folder), w.done();
  w.key("latest_report").text(g_paths.latest), w.done();
  if (!with_record) return;
  const CrashRecord& r = g_record;
  w.key("origin").text(r.origin), w.done();
  w.key("thread_id").dec(r.thread_id), w.done();
  w.key("exception_code").hex32(r.exception_code), w.done();
  w.key("exception_address").hex64(r.exception_address), w.done();
  if (r.exception_type[0]) w.key("exception_type").text(r.exception_type), w.done();
  w.key("dump_path").text(g_paths.dump), w.done();
  w.key("meta_path").text(g_paths.meta), w.done();
  w.key("fail_path").text(g_paths.fail), w.done();
}

void append_history(const char* status, std::uint32_t wait_result) {
  const CrashRecord& r = g_record;
  LineBuf line;
  line.local_time().text(" status=").text(status).text(" origin=").text(r.origin);
  line.text(" pid=").dec(static_cast<std::uint64_t>(getpid())).text(" tid=").dec(r.thread_id);
  line.text(" code=").hex32(r.exception_code).text(" addr=").hex64(r.exception_address);
  line.text(" type=").text(r.exception_type[0] ? r.exception_type : "-");
  line.text(" dump_written=").dec(r.dump_written ? 1 : 0).text(" dump_size=").dec(r.dump_size);
  line.text(" dump_err=").hex32(r.dump_error).text(" wait=").hex32(wait_result);
  line.text(" dump=").text(g_paths.dump);
  crash::append_line(g_paths.history, line);
}

// ---- the dump thread --------------------------------------------------------------------

void write_dump() {
  CrashRecord& r = g_record;
  const int fd = open(g_paths.dump, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    r.dump_error = static_cast<std::uint32_t>(errno);
    append_fail("open(dump) failed", r.dump_error);
    return;
  }
  crash::CrashDumpInput input;
  input.pid = getpid();
  input.thread_id = r.thread_id;
  input.exception_code = r.exception_code;
  input.origin = r.origin;
  input.exception_type = r.exception_type;
  input.signal = r.has_signal ? &r.signal : nullptr;
  input.context = r.has_context ? &r.context : nullptr;
  input.context_is_signal_frame = r.context_is_signal_frame;
  if (crash::write_crash_dump(fd, input)) {
    r.dump_written = 1;
  } else {
    r.dump_error = static_cast<std::uint32_t>(errno);
    append_fail("write(dump) failed", r.dump_error);
  }
  struct stat st {};
  if (fstat(fd, &st) == 0) r.dump_size = static_cast<std::uint32_t>(std::min<off_t>(st.st_size, UINT32_MAX));
  close(fd);
  if (!r.dump_written && r.dump_size == 0) unlink(g_paths.dump);
}

// Started at install so that a capture never has to create a thread in a damaged process.
// Sleeps on the wake pipe; writes the dump of the one capture and reports on the done pipe.
void* DumpThreadProc(void*) {
  plim::AltSignalStack stack;
  // Signals meant for the process go to other threads; faults of this thread still arrive.
  sigset_t mask;
  sigfillset(&mask);
  for (int sig : kFatalSignals) sigdelset(&mask, sig);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  g_dump_tid.store(gettid());
  for (;;) {
    char byte = 0;
    const ssize_t n = read(g_wake_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    write_dump();
    crash::write_all(g_done_pipe[1], "d", 1);
  }
}

void start_dump_thread() {
  if (g_dump_thread_started) return;
  if (pipe2(g_wake_pipe, O_CLOEXEC) != 0 || pipe2(g_done_pipe, O_CLOEXEC) != 0) {
    g_dump_thread_error = errno;
    return;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kDumpThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, DumpThreadProc, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    g_dump_thread_error = rc;
    return;
  }
  g_dump_thread_started = true;
}

// Wakes the dump thread and waits for it; returns the status word and sets the wait result.
const char* run_dump_thread(std::uint32_t* wait_result) {
  CrashRecord& r = g_record;
  if (!g_dump_thread_started) {
    r.dump_error = static_cast<std::uint32_t>(g_dump_thread_error);
    append_fail("pthread_create(dump) failed", r.dump_error);
    *wait_result = kWaitFailed;
    return "dump_thread_create_failed";
  }
  if (!crash::write_all(g_wake_pipe[1], "w", 1)) {
    r.dump_error = static_cast<std::uint32_t>(errno);
    append_fail("write(dump wake) failed", r.dump_error);
    *wait_result = kWaitFailed;
    return "dump_wait_failed";
  }
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    pollfd done{g_done_pipe[0], POLLIN, 0};
    const int rc = poll(&done, 1, elapsed_ms >= kDumpWaitMs ? 0 : static_cast<int>(kDumpWaitMs - elapsed_ms));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      r.dump_error = static_cast<std::uint32_t>(errno);
      append_fail("poll(dump) failed", r.dump_error);
      *wait_result = kWaitFailed;
      return "dump_wait_failed";
    }
    if (rc == 0) {
      append_fail("poll(dump) timeout", kWaitTimeout);
      *wait_result = kWaitTimeout;
      return "dump_timeout";
    }
    *wait_result = 0;
    return r.dump_written ? "dump_written" : "dump_failed";
  }
}

// ---- capture ----------------------------------------------------------------------------

// Records the failure, writes every file and returns true; returns false at once when this
// process has captured (or is capturing) a failure already.
bool capture_crash(const siginfo_t* signal, const ucontext_t* context, bool signal_frame,
                   std::uint32_t code, const char* origin, const char* exception_type) {
  int expected = 0;
  if (!g_once.compare_exchange_strong(expected, 1)) return false;
  const pid_t tid = gettid();
  g_capturing_tid.store(tid);

  CrashRecord& r = g_record;
  r.has_signal = signal != nullptr;
  if (signal) r.signal = *signal;
  r.has_context = context != nullptr;
  if (context) r.context = *context;
  r.context_is_signal_frame = signal_frame;
  r.thread_id = static_cast<std::uint32_t>(tid);
  r.exception_code = code;
  r.exception_address = signal && context ? static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RIP]) : 0;
  r.origin = origin ? origin : "unknown";
  std::size_t i = 0;
  for (; exception_type && exception_type[i] && i + 1 < kTypeNameSize; ++i) r.exception_type[i] = exception_type[i];
  r.exception_type[i] = '\0';
  r.dump_written = r.dump_error = r.dump_size = 0;

  write_reports("captured", 0);
  write_session_state("crashing", true);

  std::uint32_t wait_result = 0;
  const char* status = run_dump_thread(&wait_result);

  write_reports(status, wait_result);
  append_history(status, wait_result);
  write_session_state("crashing", true);
  return true;
}

// A failure that arrives while a capture runs: the capturing thread itself failed again
// (end now), or another thread did (wait, bounded, for the capture to end the process).
void after_refused_capture() {
  if (g_capturing_tid.load() == gettid()) return;
  poll(nullptr, 0, kLaterFailureWaitMs);
}

void on_fatal_signal(int sig, siginfo_t* info, void* context_ptr) {
  const std::uint32_t code = kSignalCodeBase + (static_cast<std::uint32_t>(sig) & 0xFF);
  if (g_dump_tid.load() == gettid()) {
    // The dump thread failed while writing: record it and let the capture go on.
    g_record.dump_error = code;
    append_fail("DumpThreadProc crashed", code);
    crash::write_all(g_done_pipe[1], "d", 1);
    for (;;) pause();
  }
  if (!capture_crash(info, static_cast<ucontext_t*>(context_ptr), true, code, "signal", nullptr)) {
    after_refused_capture();
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  _exit(kExitCode);
}

// The demangled type of the exception in flight, cut to the record's size; empty if none.
void crash_type_name(char* out, std::size_t size) {
  out[0] = '\0';
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return;
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::snprintf(out, size, "%s", status == 0 && demangled ? demangled : type->name());
  std::free(demangled);
}

// Captures a failure that is not a signal, with the calling thread's registers, and ends
// the process.
[[noreturn]] void capture_and_exit(std::uint32_t code, const char* origin, const char* exception_type) {
  ucontext_t context;
  const bool have_context = getcontext(&context) == 0;
  if (!capture_crash(nullptr, have_context ? &context : nullptr, false, code, origin, exception_type)) {
    after_refused_capture();
  }
  _exit(kExitCode);
}

[[noreturn]] void on_terminate() {
  char type[kTypeNameSize];
  crash_type_name(type, sizeof type);
  capture_and_exit(kTerminateCode, "terminate", type);
}

// ---- install ----------------------------------------------------------------------------

void copy_path(char* out, const std::string& path) { std::snprintf(out, PATH_MAX, "%s", path.c_str()); }

std::string executable_path() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// mkdir -p, every folder made 0700; failures are left for the file writes to meet.
void create_folders(const std::string& folder) {
  for (std::size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1)) {
    mkdir(folder.substr(0, at).c_str(), 0700);
  }
  mkdir(folder.c_str(), 0700);
  chmod(folder.c_str(), 0700);
}

void resolve_crash_paths() {
  const std::string exe = executable_path();
  const std::size_t slash = exe.rfind('/');
  const std::string exe_dir = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
  std::string base = slash == std::string::npos ? exe : exe.substr(slash + 1);
  base = base.substr(0, base.find('.'));

  std::string root;
  const char* local_app_data = std::getenv("LOCALAPPDATA");
  const char* state_home = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (local_app_data && *local_app_data && std::strlen(local_app_data) < PATH_MAX && !base.empty()) {
    root = std::string(local_app_data) + "/" + base;
  } else if (state_home && state_home[0] == '/') {
    root = std::string(state_home) + "/" + base;
  } else if (home && home[0] == '/') {
    root = std::string(home) + "/.local/state/" + base;
  } else {
    root = exe_dir;
  }
  const std::string folder = root + "/crash";
  create_folders(folder);

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  crash::set_local_time_offset(local.tm_gmtoff);
  char name[PATH_MAX];
  std::snprintf(name, sizeof name, "%s_%04d%02d%02d_%02d%02d%02d_%03ld_pid%ld.dmp", base.c_str(), local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1000000,
                static_cast<long>(getpid()));
  const std::string dump = folder + "/" + name;
  const std::string stem = dump.substr(0, dump.rfind('.'));
  copy_path(g_paths.folder, folder);
  copy_path(g_paths.dump, dump);
  copy_path(g_paths.meta, stem + "_meta.txt");
  copy_path(g_paths.fail, stem + "_fail.txt");
  copy_path(g_paths.latest, folder + "/latest.txt");
  copy_path(g_paths.history, folder + "/history.log");
  copy_path(g_paths.session, folder + "/session_state.txt");
}

// Keeps the newest dump of earlier runs (with its report and failure files) and removes the
// others. Only regular files named "*.dmp" count. Any file-system error ends the pruning.
void prune_crash_dumps() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder(g_paths.folder);
  if (!fs::is_directory(folder, ec)) return;
  struct Dump {
    fs::file_time_type time;
    std::string name;
  };
  std::vector<Dump> dumps;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) return;
    if (type != fs::file_type::regular || it->path().extension() != ".dmp") continue;
    const auto time = it->last_write_time(ec);
    if (ec) return;
    dumps.push_back({time, it->path().filename().string()});
  }
  if (ec) return;
  std::sort(dumps.begin(), dumps.end(), [](const Dump& a, const Dump& b) {
    return a.time != b.time ? a.time > b.time : a.name > b.name;
  });
  for (std::size_t i = 1; i < dumps.size(); ++i) {
    const std::string stem = fs::path(dumps[i].name).stem().string();
    for (const std::string& name : {dumps[i].name, stem + "_meta.txt", stem + "_fail.txt"}) {
      fs::remove(folder / name, ec);
      if (ec) return;
    }
  }
}

}  // namespace

bool CrashMgr_Linux::before_init() {
  resolve_crash_paths();
  prune_crash_dumps();
  write_session_state("running", false);
  start_dump_thread();

  // The installing (main) thread gets its alternate stack here; it lives as long as the
  // process, like the handlers that use it.
  static auto* main_thread_stack = new plim::AltSignalStack();
  (void)main_thread_stack;

  std::set_terminate(on_terminate);
  g_installed.store(true);
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) {
    if (sigaction(sig, &action, nullptr) != 0) append_fail("sigaction failed", static_cast<std::uint32_t>(errno));
  }
  return true;
}

void CrashMgr_Linux::shutdown() { write_session_state("clean_shutdown", false); }

// A call of a pure virtual function (through an object under construction or destruction)
// lands here instead of in the C++ runtime's own version, which would print a line and end
// in std::terminate without saying what happened.
extern "C" void __cxa_pure_virtual() {
  if (g_installed.load()) capture_and_exit(kPureCallCode, "purecall", nullptr);
  static const char kMessage[] = "pure virtual method called\n";
  crash::write_all(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  std::terminate();
}
