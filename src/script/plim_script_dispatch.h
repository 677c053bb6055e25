#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "script/plim_script_endpoint.h"
#include "script/plim_script_records.h"

namespace plim {

// The application's only door into the script world. It binds one script endpoint, keeps
// every accepted invoke in a pending table until the script answers, its deadline passes
// or the dispatch stops, and calls each invoke's completion exactly once.
//
// Every call into the endpoint holds the recursive owner mutex, then briefly the state
// mutex; the queries and the handler replacement take only the state mutex. The thread
// that binds the endpoint (the logic thread) is the only one that calls into it: an invoke
// or an event from any other thread is checked and accepted on that thread, and only its
// call into the endpoint waits in a queue that the owner-loop forwarders drain.
class PlimScriptDispatch {
 public:
  using EventHandler = std::function<void(PlimScriptEvent)>;

  explicit PlimScriptDispatch(PlimScriptDispatchOptions options);
  ~PlimScriptDispatch();
  PlimScriptDispatch(const PlimScriptDispatch&) = delete;
  PlimScriptDispatch& operator=(const PlimScriptDispatch&) = delete;

  PlimScriptResult start(std::shared_ptr<IPlimScriptEndpoint> endpoint, PlimScriptPrepareRequest request);
  // `timeout_ms` below 1 takes the default timeout. An empty completion makes this a no-op.
  void invoke(std::string id, std::string name, std::string payload, PlimScriptCompletion done,
              int64_t timeout_ms);
  void send_event(std::string name, std::string payload);
  void set_event_handler(EventHandler handler);
  void stop();

  bool is_endpoint_ready() const;
  uint64_t endpoint_generation() const;
  // The bound endpoint's backend name, or "none".
  std::string endpoint_backend_name() const;
  // The instance stamped into every request and event (the options' first member).
  const std::string& instance_name() const;

  // Owner-loop forwarders, called by the logic thread.
  bool owner_init();
  void owner_update(float dt);  // then fails every invoke whose deadline has passed
  void owner_shutdown();
  bool owner_post_shutdown();
  void owner_run_loop();
  bool owner_is_running();
  bool owner_pump_pending_jobs();
  void owner_stop_workers();
  bool owner_take_exit_request();

  // Shared with the callbacks handed to the endpoint, which hold it only weakly: a result
  // or an event that arrives after the dispatch is gone is dropped.
  struct SharedState;

 private:
  std::shared_ptr<SharedState> state_;
};

}  // namespace plim
