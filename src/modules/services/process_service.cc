/*
 * Validates launch options, starts children through a replaceable launcher and keeps them in a
 * table under numeric handles. Later operations reach a child through one lookup that also checks
 * the calling thread. A child keeps its table entry after it exits, until close removes it or the
 * service is destroyed. Close refuses until the status record shows the root and tree gone and the
 * output drained, so callers poll status first. Refusals leave as ProcessError codes, some with a
 * detail naming the option at fault.
 */
#include "modules/services/process_service.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <stdexcept>

namespace Yelt::Process {

namespace {

using nlohmann::json;

constexpr size_t kMaxArgs = 256;
constexpr size_t kMaxEnvEntries = 2048;
constexpr size_t kMaxString = 65536;
constexpr size_t kMaxOptionsText = 1048576;
constexpr uint64_t kMaxIo = 65536;
// One budget for the whole destructor, not for each child.
constexpr std::chrono::milliseconds kDestroyBudget{2000};

// Shared by every service of the process: a handle is never reused.
std::atomic<uint64_t> next_handle{1};

[[noreturn]] void fail(const char* code) { throw ProcessError(code); }
// A refused argument says which option it was and what it must be.
[[noreturn]] void invalid(const std::string& detail = {}) { throw ProcessError("PROCESS_INVALID_ARGUMENT", detail); }

// Unknown names are refused, so a misspelt option such as "graceMS" is reported and does not
// quietly fall back to the default. Passing this check also guarantees that the value is an
// object, which the later find calls rely on.
void check_keys(const json& value, std::initializer_list<std::string_view> allowed, const char* fn) {
  std::string names;
  for (std::string_view name : allowed) names += (names.empty() ? "" : ", ") + std::string(name);
  if (!value.is_object()) invalid(std::string(fn) + ": the options must be an object of " + names);
  for (const auto& item : value.items()) {
    bool known = false;
    for (std::string_view name : allowed) known = known || item.key() == name;
    if (!known) invalid(std::string(fn) + ": an option named '" + item.key() + "' does not exist (the options are " +
                        names + ")");
  }
}

// The JSON library stores a number as unsigned, signed or floating, and each kind needs its own
// way to uint64_t. A float is accepted when it is whole: 1000.0 passes, 1000.5 does not.
uint64_t number_in(const json& value, uint64_t low, uint64_t high, const std::string& what) {
  const auto refuse = [&] {
    invalid(what + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
  };
  uint64_t n = 0;
  if (value.is_number_unsigned()) {
    n = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    const int64_t i = value.get<int64_t>();
    // Must come before the cast, which would turn -1 into 18446744073709551615.
    if (i < 0) refuse();
    n = static_cast<uint64_t>(i);
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // The range is tested as a double before the cast, because converting a double that does not
    // fit the integer type is undefined behaviour.
    if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(low) || d > static_cast<double>(high)) {
      refuse();
    }
    n = static_cast<uint64_t>(d);
  } else {
    refuse();
  }
  if (n < low || n > high) refuse();
  return n;
}

// Only an absent key yields the fallback, which is not range-checked. A key that is present with
// null is refused by number_in.
uint64_t optional_number(const json& options, const char* key, uint64_t low, uint64_t high, uint64_t fallback,
                         const char* fn) {
  const auto it = options.find(key);
  return it == options.end() ? fallback : number_in(*it, low, high, std::string(fn) + ": " + key);
}

// Returns a reference into the JSON value, so that value must outlive its use. The limit counts
// bytes, not characters. NUL is refused because the system takes arguments and paths as
// NUL-terminated strings and would cut them short.
const std::string& bounded_string(const json& value, const std::string& what) {
  const std::string shape = "spawn: " + what + " must be a string of at most 65536 bytes, without NUL characters";
  if (!value.is_string()) invalid(shape);
  const std::string& s = value.get_ref<const std::string&>();
  if (s.size() > kMaxString || s.find('\0') != std::string::npos) invalid(shape);
  return s;
}

bool is_absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

}  // namespace

// The lambda is needed because launch has a second, defaulted parameter that a Launcher cannot
// supply.
ProcessService::ProcessService()
    : ProcessService([](SpawnRequest request) { return launch(std::move(request)); }) {}

// The constructing thread becomes the owner for the service's whole life.
ProcessService::ProcessService(Launcher launcher)
    : owner_(std::this_thread::get_id()), launcher_(std::move(launcher)) {}

ProcessService::~ProcessService() {
  // Every tree is signalled before any is waited for, so many children cost one budget.
  for (auto& [handle, child] : children_) child->sendKill();
  // Fixed once, after all the kill signals: if the first child uses 1500 ms, the others share the
  // remaining 500 ms.
  const auto deadline = std::chrono::steady_clock::now() + kDestroyBudget;
  for (auto& [handle, child] : children_) child->finish(deadline);
  children_.clear();
}

void ProcessService::checkOwner() const {
  if (std::this_thread::get_id() != owner_) fail("PROCESS_WRONG_OWNER");
}

// The thread is checked before the table is touched, since the table has no lock. The reference is
// good until the child is erased.
Child& ProcessService::find(uint64_t handle) {
  checkOwner();
  const auto it = children_.find(handle);
  if (it == children_.end()) fail("PROCESS_NOT_FOUND");
  return *it->second;
}

uint64_t ProcessService::spawn(const json& options) {
  checkOwner();
  check_keys(options, {"argv", "cwd", "env", "stdinLimit", "stdoutLimit", "stderrLimit"}, "spawn");
  // Counts table entries, not living processes: with 16 handles open, a spawn is refused even if
  // all those children have exited, until one is closed.
  if (children_.size() >= kMaxChildren) fail("PROCESS_LIMIT");
  const auto argv = options.find("argv");
  const auto cwd = options.find("cwd");
  const auto env = options.find("env");
  if (argv == options.end() || !argv->is_array() || argv->empty() || argv->size() > kMaxArgs)
    invalid("spawn: argv must be an array of 1 to 256 strings, the program's absolute path first");
  if (cwd == options.end()) invalid("spawn: cwd, the child's working folder (an absolute path), is missing");
  if (env == options.end() || !env->is_object() || env->size() > kMaxEnvEntries)
    invalid("spawn: env must be an object of at most 2048 strings, the child's whole environment");
  // The limits on single items allow far more together: 256 arguments of 65536 bytes would be 16
  // MiB. This bounds the sum before anything is copied into the request.
  if (options.dump().size() > kMaxOptionsText) invalid("spawn: the options take more than 1 MiB as JSON");

  SpawnRequest request;
  for (const json& arg : *argv) request.argv.push_back(bounded_string(arg, "each element of argv"));
  request.cwd = bounded_string(*cwd, "cwd");
  if (!is_absolute(request.cwd) || !is_absolute(request.argv[0]))
    invalid("spawn: argv[0] and cwd must be absolute paths (a program is not looked up in PATH)");
  for (const auto& item : env->items()) request.env.emplace(item.key(), bounded_string(item.value(), "each value of env"));
  // The request's own member defaults serve as fallbacks, so they are defined in one place.
  request.stdinLimit = optional_number(options, "stdinLimit", 1, 1048576, request.stdinLimit, "spawn");
  request.stdoutLimit = optional_number(options, "stdoutLimit", 1, 4194304, request.stdoutLimit, "spawn");
  request.stderrLimit = optional_number(options, "stderrLimit", 1, 4194304, request.stderrLimit, "spawn");

  std::unique_ptr<Child> child;
  try {
    child = launcher_(std::move(request));
  } catch (const ProcessError&) {
    throw;
  } catch (const std::invalid_argument&) {
    invalid();
  } catch (const std::exception&) {
    fail("PROCESS_SPAWN_FAILED");
  }
  // Taken only after a successful launch, so a failed spawn uses up no handle.
  const uint64_t handle = next_handle.fetch_add(1);
  if (handle > kMaxHandle) {
    // The child has no table entry yet, so it is destroyed here before the error leaves.
    child.reset();
    fail("PROCESS_LIMIT");
  }
  children_.emplace(handle, std::move(child));
  return handle;
}

json ProcessService::status(uint64_t handle) {
  Child& child = find(handle);
  // The tree first: a tree seen gone implies the root's exit, so the record never says
  // the tree ended while its root still runs.
  const bool tree_exited = !child.treeAlive();
  const RootExit root = child.rootExit();
  json record = json::object();
  record["pid"] = child.pid();
  record["rootExited"] = root.exited;
  // Null while the root still runs, so that an exit code of 0 is not confused with no exit yet.
  record["exitCode"] = root.exited ? json(root.code) : json(nullptr);
  record["treeExited"] = tree_exited;
  // A zero wait makes this a poll, so status does not block here for output.
  record["outputDrained"] = child.outputDrained(std::chrono::milliseconds(0));
  // The failure first: a writer is marked failed only together with its close, so the
  // record never says stdin failed while it is still open.
  const bool stdin_failed = child.stdinFailed();
  record["stdinClosed"] = child.stdinClosed();
  record["stdinFailed"] = stdin_failed;
  return record;
}

ReadResult ProcessService::read(uint64_t handle, std::string_view stream, uint64_t maxBytes) {
  Child& child = find(handle);
  if (maxBytes < 1 || maxBytes > kMaxIo) invalid();
  OutputStream which;
  if (stream == "stdout") {
    which = OutputStream::stdout_stream;
  } else if (stream == "stderr") {
    which = OutputStream::stderr_stream;
  } else {
    invalid("read: the stream (2nd argument) must be 'stdout' or 'stderr'");
  }
  return child.take(which, maxBytes);
}

uint64_t ProcessService::write(uint64_t handle, const uint8_t* data, size_t size) {
  Child& child = find(handle);
  // The size is checked before anything is queued, so an oversized write is refused whole.
  if (size > kMaxIo) invalid();
  try {
    return child.enqueue(data, size);
  } catch (const std::exception&) {
    fail("PROCESS_STDIN_CLOSED");
  }
}

void ProcessService::closeStdin(uint64_t handle) { find(handle).requestClose(); }

// The options are validated before the child is looked up, so a bad option leaves the child
// untouched and is reported even when the handle is unknown. The child stays in the table
// afterwards; close is still needed to free its slot.
json ProcessService::terminate(uint64_t handle, const json& options) {
  check_keys(options, {"graceMs", "forceMs"}, "terminate");
  TerminateOptions times;
  times.graceMs = static_cast<int64_t>(optional_number(options, "graceMs", 0, 5000, 1000, "terminate"));
  times.forceMs = static_cast<int64_t>(optional_number(options, "forceMs", 0, 5000, 1000, "terminate"));
  Child& child = find(handle);
  child.requestClose();
  const TerminateResult result = child.terminate(times);
  // Read after the termination, so the record describes the state the call left behind.
  json record = status(handle);
  record["forced"] = result.forced;
  return record;
}

// Decides on the same record that status gives to callers. If the root has exited but a process it
// started still runs, treeExited is false and the call fails with PROCESS_NOT_READY, keeping the
// handle usable.
void ProcessService::close(uint64_t handle) {
  const json record = status(handle);
  if (!record["rootExited"].get<bool>() || !record["treeExited"].get<bool>() ||
      !record["outputDrained"].get<bool>()) {
    fail("PROCESS_NOT_READY");
  }
  children_.erase(handle);
}

}  // namespace Yelt::Process
