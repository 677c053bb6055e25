/*
 * Answers page commands in the host. Synchronous commands are served at once from the manifest or
 * through the two handlers. A folder request takes three steps: handle_async_command parks its
 * completion in the shared DirectoryState, pump_ui launches the picker, and
 * complete_directory_request delivers the outcome. The state's mutex guards each step, and
 * completions are called only after it is released, so they may call back into this object.
 */
#include "app/platform_services.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "app/folder_dialog.h"
#include "common/bounded_json.h"
#include "common/plim_manifest.h"
#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"

using core::bridge::InvokeResult;
using nlohmann::json;

namespace {

constexpr const char* kOpenDirectory = "dialog.openDirectory";
constexpr size_t kMaxPickedPathBytes = 4096;

// The limit is inclusive: 4096 bytes pass, 4097 don't. A zero byte is refused because C path
// functions would stop at it. The emptiness test has to come before front(), which is undefined on
// an empty string.
bool valid_picked_path(const std::string& path) {
  return !path.empty() && path.size() <= kMaxPickedPathBytes && path.find('\0') == std::string::npos &&
         path.front() == '/';
}

}  // namespace

// The manifest is held by reference and must outlive this object.
PlimPlatformServices::PlimPlatformServices(const PlimManifest& manifest, PickerJobFactory factory)
    : manifest_ref(manifest),
      directory_state(std::make_shared<DirectoryState>()),
      picker_job_factory(factory ? std::move(factory) : PickerJobFactory(&run_folder_picker_job)) {}

PlimPlatformServices::~PlimPlatformServices() { shutdown(); }

void PlimPlatformServices::set_exit_handler(std::function<void()> handler) { exit_handler = std::move(handler); }

// handle_command reads both handlers without a lock, so they must be set before commands can
// arrive on another thread.
void PlimPlatformServices::set_keep_alive_handler(std::function<void(bool)> handler) {
  keep_alive_handler = std::move(handler);
}

bool PlimPlatformServices::handle_command(const std::string& name, const json& payload, std::string* result,
                                          std::string* error) {
  const PlimManifest& m = manifest_ref;
  json answer;
  if (name == "app.getName") {
    answer = m.name;
  } else if (name == "app.getVersion") {
    answer = m.version;
  } else if (name == "app.getId") {
    answer = m.id;
  } else if (name == "app.getPlatform") {
    answer = "linux";
  } else if (name == "app.exit" || name == "window.close") {
    // The answer is true even when no handler is set.
    if (exit_handler) exit_handler();
    answer = true;
  } else if (name == "app.setKeepAlive" || name == "app.keepAlive") {
    // Only a JSON boolean is accepted; 1 or "true" is refused here, before get<bool>() could throw
    // on it.
    if (!payload.is_boolean()) {
      engine_log()->error("[PlimPlatform] app.setKeepAlive requires boolean payload");
      return false;
    }
    if (keep_alive_handler) keep_alive_handler(payload.get<bool>());
    answer = true;
  } else if (name == "window.getSize") {
    answer = json::object({{"height", m.window.height}, {"width", m.window.width}});
  } else if (name == "window.getTitle") {
    answer = m.window.title;
  } else {
    return false;
  }
  // The answer is JSON text, so app.getPlatform yields "linux" with its quotes. Either output
  // pointer may be null.
  if (result) *result = answer.dump();
  if (error) error->clear();
  engine_log()->debug("[PlimPlatform] handled cmd: {}", log_text(name));
  return true;
}

namespace {

// "" stands for null; text that is not JSON gives nothing.
std::optional<json> parse_payload(const std::string& payload_json) {
  if (payload_json.empty()) return json();
  json parsed = parse_bounded_json(payload_json, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace

bool PlimPlatformServices::handle_command_text(const std::string& name, const std::string& payload_json,
                                               std::string* result, std::string* error) {
  const auto payload = parse_payload(payload_json);
  // The optional is tested for presence, not for its value, so a payload of null or false still
  // reaches handle_command.
  return payload && handle_command(name, *payload, result, error);
}

bool PlimPlatformServices::handle_async_command_text(const std::string& name, const std::string& payload_json,
                                                     Completion completion) {
  const auto payload = parse_payload(payload_json);
  return payload && handle_async_command(name, *payload, std::move(completion));
}

bool PlimPlatformServices::handle_async_command(const std::string& name, const json& payload,
                                                Completion completion) {
  if (name != kOpenDirectory || !completion) return false;
  if (!payload.is_object() || !payload.empty()) {
    completion(InvokeResult::failure("handler_threw", "dialog.openDirectory requires an empty object"));
    return true;
  }
  // The refusal is chosen under the lock but delivered after it. In both refusing branches the
  // completion has not been moved from, so it can still be called.
  const char* refusal = nullptr;
  {
    std::lock_guard<std::mutex> lock(directory_state->mutex);
    if (!directory_state->accepting) {
      refusal = "native directory picker is shutting down";
    } else if (directory_state->pending_callback) {
      refusal = "a directory picker is already open";
    } else {
      // The serial ties a picker's outcome to its request: if request 2 is parked when an outcome
      // launched for request 1 arrives, the numbers differ and the outcome is dropped.
      ++directory_state->request_serial;
      directory_state->pending_callback = std::move(completion);
      directory_state->in_progress = false;
    }
  }
  if (refusal) completion(InvokeResult::failure("handler_threw", refusal));
  return true;
}

void PlimPlatformServices::pump_ui() {
  uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(directory_state->mutex);
    if (!directory_state->accepting || !directory_state->pending_callback || directory_state->in_progress) return;
    // Set before the launch, so a pump_ui call made while the modal dialog is still up returns
    // early and opens no second one.
    directory_state->in_progress = true;
    serial = directory_state->request_serial;
  }
  const std::weak_ptr<DirectoryState> weak = directory_state;
  try {
    PickerCompletion done = [weak, serial](std::optional<std::string> path) {
      complete_directory_request(weak, serial, std::move(path), std::nullopt);
    };
    // Called without the lock, because a factory may complete before it returns, as the default
    // one does, and completing takes the same mutex.
    picker_job = picker_job_factory(std::move(done));
  } catch (...) {
    // If the job had already answered before throwing, the callback is gone or the serial has
    // moved on, and this call does nothing.
    complete_directory_request(weak, serial, std::nullopt, "native directory picker could not open");
  }
}

// An error takes precedence over a path; neither of them means that the user cancelled.
void PlimPlatformServices::complete_directory_request(const std::weak_ptr<DirectoryState>& weak, uint64_t serial,
                                                      std::optional<std::string> path,
                                                      std::optional<std::string> error) {
  const std::shared_ptr<DirectoryState> state = weak.lock();
  if (!state) return;
  Completion callback;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->accepting || state->request_serial != serial) return;
    // Taking the callback out under the lock lets just one of several completions for a request
    // have it. A moved-from std::function has an unspecified state, hence the explicit reset.
    callback = std::move(state->pending_callback);
    state->pending_callback = nullptr;
    state->in_progress = false;
  }
  if (!callback) return;
  if (error) {
    callback(InvokeResult::failure("handler_threw", *error));
    return;
  }
  if (path && !valid_picked_path(*path)) {
    callback(InvokeResult::failure("handler_threw", "native directory picker returned an invalid path"));
    return;
  }
  std::string text;
  // dump() throws on text that is not valid UTF-8, which a Linux path may contain. The success
  // callback stays outside the try, so an exception of its own can't cause a second call.
  try {
    json answer = json::object();
    answer["cancelled"] = !path.has_value();
    answer["path"] = path ? json(*path) : json(nullptr);
    text = answer.dump();
  } catch (...) {
    callback(InvokeResult::failure("handler_threw", "native directory picker returned an invalid result"));
    return;
  }
  callback(InvokeResult::success(std::move(text)));
}

void PlimPlatformServices::shutdown() {
  Completion waiting;
  {
    std::lock_guard<std::mutex> lock(directory_state->mutex);
    if (!directory_state->accepting) return;
    // Cleared before the job is closed, so a completion that the closing sets off returns early
    // and the request is answered once, below.
    directory_state->accepting = false;
    waiting = std::move(directory_state->pending_callback);
    directory_state->pending_callback = nullptr;
  }
  if (picker_job) {
    PickerJob job = std::move(picker_job);
    picker_job = nullptr;
    // A throwing job must neither keep the waiting request from its answer nor escape through the
    // destructor, which also runs this.
    try {
      job();
    } catch (...) {
    }
  }
  if (waiting) waiting(InvokeResult::failure("runtime_unavailable", "native directory picker shut down"));
}

PlimPlatformServices::PickerJob PlimPlatformServices::run_folder_picker_job(PickerCompletion completion) {
  // If pick_folder throws, the completion is not reached; the exception goes to pump_ui, which
  // reports the failure.
  completion(pick_folder(FolderPickerOptions{}));
  return {};
}
