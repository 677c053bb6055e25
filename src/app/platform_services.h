#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "common/invoke_result.h"
#include "webview/frontend.h"

struct PlimManifest;

// The commands a page may call that the host answers itself, before anything reaches the
// scripts: the application's identity and platform, exit and keep-alive, the configured
// window size and title, and a native folder picker.
//
// Threads: handle_command and handle_async_command run on the logic thread, pump_ui and
// shutdown on the UI thread. The picker's state is shared with job completions through a
// weak pointer, so a completion that outlives this object does nothing.
class PlimPlatformServices : public plim::IPlatformServices {
 public:
  using Completion = plim::IPlatformServices::Completion;
  using PickerCompletion = std::function<void(std::optional<std::string>)>;
  using PickerJob = std::function<void()>;  // closes a launched job
  using PickerJobFactory = std::function<PickerJob(PickerCompletion)>;

  struct DirectoryState {
    std::mutex mutex;
    bool accepting = true;
    bool in_progress = false;
    uint64_t request_serial = 0;
    Completion pending_callback;
  };

  // An empty factory selects run_folder_picker_job.
  PlimPlatformServices(const PlimManifest& manifest, PickerJobFactory picker_job_factory = {});
  ~PlimPlatformServices();
  PlimPlatformServices(const PlimPlatformServices&) = delete;
  PlimPlatformServices& operator=(const PlimPlatformServices&) = delete;

  void set_exit_handler(std::function<void()> handler);
  void set_keep_alive_handler(std::function<void(bool)> handler);

  // True when `name` is one of the synchronous commands; *result then holds the compact
  // JSON of the answer and *error is cleared. False leaves both untouched and the call
  // goes on to the scripts.
  bool handle_command(const std::string& name, const nlohmann::json& payload, std::string* result,
                      std::string* error);

  // dialog.openDirectory: true when taken (the completion is then called exactly once,
  // now or later); false for any other name or an empty completion.
  bool handle_async_command(const std::string& name, const nlohmann::json& payload, Completion completion);

  // The front end's view: the payload as JSON text ("" stands for null); a payload that is
  // not JSON is no command of ours and goes on to the scripts.
  bool handle_command_text(const std::string& name, const std::string& payload_json, std::string* result,
                           std::string* error) override;
  bool handle_async_command_text(const std::string& name, const std::string& payload_json,
                                 Completion completion) override;

  // Launches the waiting folder request, if any. Called every turn of the UI loop.
  void pump_ui() override;

  // Stops accepting requests, closes a launched job and fails a waiting request with
  // "runtime_unavailable". A second call does nothing.
  void shutdown() override;

  // Runs pick_folder at once on the calling thread (so the modal dialog runs inside
  // pump_ui) and hands the outcome to the completion; returns an empty job handle.
  static PickerJob run_folder_picker_job(PickerCompletion completion);

 private:
  static void complete_directory_request(const std::weak_ptr<DirectoryState>& state, uint64_t serial,
                                         std::optional<std::string> path, std::optional<std::string> error);

  const PlimManifest& manifest_ref;
  std::function<void()> exit_handler;
  std::function<void(bool)> keep_alive_handler;
  std::shared_ptr<DirectoryState> directory_state;
  PickerJobFactory picker_job_factory;
  PickerJob picker_job;
};
