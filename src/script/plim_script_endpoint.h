#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "script/plim_script_records.h"

namespace plim {

// What the script dispatch binds: it prepares the endpoint, sends it invokes and events,
// and stops it. Results come back through completions, never as exceptions.
class IPlimScriptEndpoint {
 public:
  using EventSink = std::function<void(PlimScriptEvent)>;

  virtual ~IPlimScriptEndpoint() = default;
  virtual uint64_t generation() const = 0;
  virtual const std::string& backend_name() const = 0;
  virtual void prepare(const PlimScriptPrepareRequest& request, PlimScriptCompletion done) = 0;
  virtual bool is_ready() = 0;
  virtual void invoke(const PlimScriptInvokeRequest& request, PlimScriptCompletion done) = 0;
  virtual void deliver_event(const PlimScriptEvent& event) = 0;
  virtual void stop() = 0;
  // Receives the script's events; an empty sink clears it.
  virtual void set_event_sink(EventSink sink) = 0;
};

// The lifecycle of the script world, driven turn by turn from the logic thread.
class IPlimScriptOwnerLoop {
 public:
  virtual ~IPlimScriptOwnerLoop() = default;
  virtual bool owner_init() = 0;
  virtual void owner_update(float dt) = 0;
  virtual void owner_shutdown() = 0;
  virtual bool owner_post_shutdown() = 0;
  virtual void owner_run_loop() = 0;
  virtual bool owner_is_running() = 0;
  virtual bool owner_pump_pending_jobs() = 0;
  virtual bool owner_pump_due_timers() = 0;
  virtual int64_t owner_next_timeout_ms() = 0;
  virtual bool owner_has_ref_handles() = 0;
  virtual void owner_backend_hook() = 0;
  virtual void owner_stop_workers() = 0;
  virtual bool owner_take_exit_request() = 0;
};

}  // namespace plim
