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
constexpr std::chrono::milliseconds kDestroyBudget{2000};

// Shared by every service of the process: a handle is never reused.
std::atomic<uint64_t> next_handle{1};

[[noreturn]] void fail(const char* code) { throw ProcessError(code); }
[[noreturn]] void invalid() { fail("PROCESS_INVALID_ARGUMENT"); }

void check_keys(const json& value, std::initializer_list<std::string_view> allowed) {
  if (!value.is_object()) invalid();
  for (const auto& item : value.items()) {
    bool known = false;
    for (std::string_view name : allowed) known = known || item.key() == name;
    if (!known) invalid();
  }
}

uint64_t number_in(const json& value, uint64_t low, uint64_t high) {
  uint64_t n = 0;
  if (value.is_number_unsigned()) {
    n = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    const int64_t i = value.get<int64_t>();
    if (i < 0) invalid();
    n = static_cast<uint64_t>(i);
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(low) || d > static_cast<double>(high)) {
      invalid();
    }
    n = static_cast<uint64_t>(d);
  } else {
    invalid();
  }
  if (n < low || n > high) invalid();
  return n;
}

uint64_t optional_number(const json& options, const char* key, uint64_t low, uint64_t high, uint64_t fallback) {
  const auto it = options.find(key);
  return it == options.end() ? fallback : number_in(*it, low, high);
}

const std::string& bounded_string(const json& value) {
  if (!value.is_string()) invalid();
  const std::string& s = value.get_ref<const std::string&>();
  if (s.size() > kMaxString || s.find('\0') != std::string::npos) invalid();
  return s;
}

bool is_absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

}  // namespace

ProcessService::ProcessService()
    : ProcessService([](SpawnRequest request) { return launch(std::move(request)); }) {}

ProcessService::ProcessService(Launcher launcher)
    : owner_(std::this_thread::get_id()), launcher_(std::move(launcher)) {}

ProcessService::~ProcessService() {
  // Every tree is signalled before any is waited for, so many children cost one budget.
  for (auto& [handle, child] : children_) child->sendKill();
  const auto deadline = std::chrono::steady_clock::now() + kDestroyBudget;
  for (auto& [handle, child] : children_) child->finish(deadline);
  children_.clear();
}

void ProcessService::checkOwner() const {
  if (std::this_thread::get_id() != owner_) fail("PROCESS_WRONG_OWNER");
}

Child& ProcessService::find(uint64_t handle) {
  checkOwner();
  const auto it = children_.find(handle);
  if (it == children_.end()) fail("PROCESS_NOT_FOUND");
  return *it->second;
}

uint64_t ProcessService::spawn(const json& options) {
  checkOwner();
  check_keys(options, {"argv", "cwd", "env", "stdinLimit", "stdoutLimit", "stderrLimit"});
  if (children_.size() >= kMaxChildren) fail("PROCESS_LIMIT");
  const auto argv = options.find("argv");
  const auto cwd = options.find("cwd");
  const auto env = options.find("env");
  if (argv == options.end() || !argv->is_array() || argv->empty() || argv->size() > kMaxArgs) invalid();
  if (cwd == options.end()) invalid();
  if (env == options.end() || !env->is_object() || env->size() > kMaxEnvEntries) invalid();
  if (options.dump().size() > kMaxOptionsText) invalid();

  SpawnRequest request;
  for (const json& arg : *argv) request.argv.push_back(bounded_string(arg));
  request.cwd = bounded_string(*cwd);
  if (!is_absolute(request.cwd) || !is_absolute(request.argv[0])) invalid();
  for (const auto& item : env->items()) request.env.emplace(item.key(), bounded_string(item.value()));
  request.stdinLimit = optional_number(options, "stdinLimit", 1, 1048576, request.stdinLimit);
  request.stdoutLimit = optional_number(options, "stdoutLimit", 1, 4194304, request.stdoutLimit);
  request.stderrLimit = optional_number(options, "stderrLimit", 1, 4194304, request.stderrLimit);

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
  const uint64_t handle = next_handle.fetch_add(1);
  if (handle > kMaxHandle) {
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
  record["exitCode"] = root.exited ? json(root.code) : json(nullptr);
  record["treeExited"] = tree_exited;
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
    invalid();
  }
  return child.take(which, maxBytes);
}

uint64_t ProcessService::write(uint64_t handle, const uint8_t* data, size_t size) {
  Child& child = find(handle);
  if (size > kMaxIo) invalid();
  try {
    return child.enqueue(data, size);
  } catch (const std::exception&) {
    fail("PROCESS_STDIN_CLOSED");
  }
}

void ProcessService::closeStdin(uint64_t handle) { find(handle).requestClose(); }

json ProcessService::terminate(uint64_t handle, const json& options) {
  check_keys(options, {"graceMs", "forceMs"});
  TerminateOptions times;
  times.graceMs = static_cast<int64_t>(optional_number(options, "graceMs", 0, 5000, 1000));
  times.forceMs = static_cast<int64_t>(optional_number(options, "forceMs", 0, 5000, 1000));
  Child& child = find(handle);
  child.requestClose();
  const TerminateResult result = child.terminate(times);
  json record = status(handle);
  record["forced"] = result.forced;
  return record;
}

void ProcessService::close(uint64_t handle) {
  const json record = status(handle);
  if (!record["rootExited"].get<bool>() || !record["treeExited"].get<bool>() ||
      !record["outputDrained"].get<bool>()) {
    fail("PROCESS_NOT_READY");
  }
  children_.erase(handle);
}

}  // namespace Yelt::Process
