#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "script/plim_script_endpoint.h"

class IScriptBackend;

namespace plim {

// The endpoint that runs the process-wide script backend inside this process. It checks
// the identity (instance, generation) of everything that comes in, loads the verified
// entry artifact when made for verified loading, turns the backend's callbacks into
// results and events, and lets each lifecycle call reach the backend only in the right
// state and only once. Always owned through a shared reference (see the factories).
class PlimInProcessEndpoint final : public IPlimScriptEndpoint,
                                    public IPlimScriptOwnerLoop,
                                    public std::enable_shared_from_this<PlimInProcessEndpoint> {
 public:
  // `backend` is not owned and may be null; it outlives the endpoint.
  PlimInProcessEndpoint(uint64_t generation, IScriptBackend* backend, bool verified);
  ~PlimInProcessEndpoint() override;
  PlimInProcessEndpoint(const PlimInProcessEndpoint&) = delete;
  PlimInProcessEndpoint& operator=(const PlimInProcessEndpoint&) = delete;

  uint64_t generation() const override { return generation_; }
  const std::string& backend_name() const override { return backend_name_; }
  void prepare(const PlimScriptPrepareRequest& request, PlimScriptCompletion done) override;
  bool is_ready() override;
  void invoke(const PlimScriptInvokeRequest& request, PlimScriptCompletion done) override;
  void deliver_event(const PlimScriptEvent& event) override;
  void stop() override;
  void set_event_sink(EventSink sink) override;

  bool owner_init() override;
  void owner_update(float dt) override;
  void owner_shutdown() override;
  bool owner_post_shutdown() override;
  void owner_run_loop() override;
  bool owner_is_running() override;
  bool owner_pump_pending_jobs() override;
  bool owner_pump_due_timers() override;
  int64_t owner_next_timeout_ms() override;
  bool owner_has_ref_handles() override;
  void owner_backend_hook() override;
  void owner_stop_workers() override;
  bool owner_take_exit_request() override;

 private:
  PlimScriptResult load_verified_artifact(const std::string& entry);
  void bind_backend_emitter();
  static void emit_from_backend(const std::weak_ptr<PlimInProcessEndpoint>& self, const std::string& name,
                                const std::string& payload);
  // Not stopped, started and with a backend; the caller holds mutex_.
  bool running_locked() const;

  const std::string backend_name_;
  const uint64_t generation_;
  IScriptBackend* const backend_;
  const bool verified_;

  std::mutex mutex_;
  std::string instance_;
  EventSink event_sink_;
  bool started_ = false;
  bool stopped_ = false;
  bool prepared_ = false;
  bool initialised_ = false;
  bool shut_down_ = false;
  std::atomic<bool> exit_requested_{false};
};

}  // namespace plim
