/*
 * Puts one script backend behind a small state machine guarded by mutex_. prepare sets the
 * identity that later invokes and events must match, and only then can owner_init, owner_update
 * and invoke reach the backend. Answers come back through a completion that can be taken once, and
 * script events go through an emitter that finds the endpoint by weak reference. State is checked
 * under mutex_, which is released before the backend, a completion or the sink is called, since
 * each of them may call back in. stop is final for prepare, invokes, events and updates, while
 * shutdown and post-shutdown depend on prepared_ instead.
 */
#include "script/plim_in_process_endpoint.h"

#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "script/script_backend.h"

namespace plim {

namespace fs = std::filesystem;
namespace err = script_error;

namespace {

// Null is refused first, because building a string_view from a null pointer is undefined.
bool is_known_backend_name(const char* name) {
  if (!name) return false;
  const std::string_view text(name);
  return text == "quickjs" || text == "nodejs";
}

// The caller's completion, shared between the backend's callback and the exception
// path of invoke so that exactly one of them delivers a result.
class CompletionHolder {
 public:
  explicit CompletionHolder(PlimScriptCompletion done) : done_(std::move(done)) {}
  PlimScriptCompletion take() {
    std::lock_guard lock(mutex_);
    // Leaves an empty completion behind, so a second take gets nothing to call.
    return std::exchange(done_, nullptr);
  }

 private:
  std::mutex mutex_;
  PlimScriptCompletion done_;
};

}  // namespace

// A null backend or a null name gives the name "unavailable"; prepare then refuses to start.
PlimInProcessEndpoint::PlimInProcessEndpoint(uint64_t generation, IScriptBackend* backend, bool verified)
    : backend_name_(backend && backend->name() ? backend->name() : "unavailable"),
      generation_(generation),
      backend_(backend),
      verified_(verified) {}

PlimInProcessEndpoint::~PlimInProcessEndpoint() { stop(); }

bool PlimInProcessEndpoint::running_locked() const { return !stopped_ && started_ && backend_; }

void PlimInProcessEndpoint::prepare(const PlimScriptPrepareRequest& request, PlimScriptCompletion done) {
  PlimScriptResult result;
  bool load = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      result = PlimScriptResult::failure(err::kRuntimeUnavailable, err::kInProcessStopped);
    } else if (!backend_ || !is_known_backend_name(backend_->name())) {
      result = PlimScriptResult::failure(err::kBackendNotBuilt, err::kInProcessBackendUnavailable);
    } else if (request.instance.empty() || request.generation != generation_) {
      result = PlimScriptResult::failure(err::kEnvelopeMissingField, err::kInProcessPrepareIdentity);
    } else {
      // The identity is stored before a verified load begins; until started_ is set, invokes and
      // events are still refused.
      instance_ = request.instance;
      if (verified_) {
        load = true;
      } else {
        prepared_ = true;
        started_ = true;
        result = PlimScriptResult::success("null");
      }
    }
  }
  if (load) {
    // Runs without mutex_, since load_verified_artifact takes that non-recursive mutex itself at
    // its end.
    result = load_verified_artifact(request.entry);
    std::lock_guard lock(mutex_);
    // A stop that came in while the backend loaded stays final.
    started_ = result.ok && !stopped_;
  }
  // Does nothing when stopped or without a backend, so the refusals above may pass through here
  // too.
  bind_backend_emitter();
  if (done) done(std::move(result));
}

PlimScriptResult PlimInProcessEndpoint::load_verified_artifact(const std::string& entry) {
  if (entry.empty()) return PlimScriptResult::failure(err::kEntryFailed, err::kVerifiedPathRequired);
  const fs::path path(entry);
  std::error_code ec;
  // symlink_status looks at the entry itself and does not follow it, so a link is refused even
  // when it points to a regular file. A missing file is not regular and is refused as well; the
  // error_code overloads keep these checks from throwing.
  const bool rejected = !path.is_absolute() || fs::is_symlink(fs::symlink_status(path, ec)) ||
                        !fs::is_regular_file(fs::status(path, ec));
  if (rejected) return PlimScriptResult::failure(err::kEntryPathOutsideRoot, err::kVerifiedPathRejected);
  const fs::path canonical = fs::weakly_canonical(path, ec);
  if (ec) return PlimScriptResult::failure(err::kEntryFailed, err::kVerifiedCanonicalFailed);

  // The folder and the file name are split: with no links on the way, "/srv/app/main.js" gives the
  // root "/srv/app" and the entry "main.js". All three must be set before before_init, whose
  // result decides whether the load succeeded.
  backend_->set_verified_root(canonical.parent_path());
  backend_->set_script_root(canonical.parent_path());
  backend_->set_entry_script(canonical.filename().string());
  if (!backend_->before_init()) return PlimScriptResult::failure(err::kEntryFailed, err::kVerifiedLoadFailed);
  std::lock_guard lock(mutex_);
  // Set even if a stop came in during the load, so that owner_shutdown and owner_post_shutdown can
  // still reach the loaded backend.
  prepared_ = true;
  return PlimScriptResult::success("null");
}

bool PlimInProcessEndpoint::is_ready() {
  std::lock_guard lock(mutex_);
  return started_ && !stopped_;
}

void PlimInProcessEndpoint::invoke(const PlimScriptInvokeRequest& request, PlimScriptCompletion done) {
  {
    std::unique_lock lock(mutex_);
    const char* refusal_code = nullptr;
    const char* refusal_message = nullptr;
    if (!running_locked()) {
      refusal_code = err::kRuntimeUnavailable;
      refusal_message = err::kInProcessNotRunning;
    } else if (request.instance != instance_ || request.generation != generation_ || request.id.empty() ||
               request.name.empty()) {
      refusal_code = err::kEnvelopeMissingField;
      refusal_message = err::kInProcessInvokeIdentity;
    }
    if (refusal_code) {
      // Released before the completion runs, so that it may call this endpoint again.
      lock.unlock();
      if (done) done(PlimScriptResult::failure(refusal_code, refusal_message));
      return;
    }
  }

  // Shared, because the callback is moved into the backend and the catch block below still needs
  // the completion if the call throws.
  auto holder = std::make_shared<CompletionHolder>(std::move(done));
  auto backend_done = [holder](bool ok, std::string text, std::string code) {
    PlimScriptCompletion caller = holder->take();
    // A repeated answer finds the completion gone and is dropped, as is the answer to an invoke
    // made with an empty completion.
    if (!caller) return;
    // The backend's text is the payload on success and the error message on failure; code is used
    // on failure only.
    caller(ok ? PlimScriptResult::success(std::move(text))
            : PlimScriptResult::failure(std::move(code), std::move(text)));
  };
  try {
    backend_->invoke_async(request.name, request.payload, std::move(backend_done));
  } catch (...) {
    // Empty when the backend answered before it threw; the first answer then stands.
    if (PlimScriptCompletion left = holder->take()) {
      try {
        left(PlimScriptResult::failure(err::kHandlerThrew, err::kInProcessHandlerRaised));
      } catch (...) {
      }
    }
  }
}

void PlimInProcessEndpoint::deliver_event(const PlimScriptEvent& event) {
  {
    std::lock_guard lock(mutex_);
    if (!running_locked() || event.instance != instance_ || event.generation != generation_ || event.name.empty())
      return;
  }
  // An event has no completion to report to, so what the backend throws ends here.
  try {
    backend_->deliver_event(event.name, event.payload);
  } catch (...) {
  }
}

void PlimInProcessEndpoint::stop() {
  // Declared outside the locked block, so the old sink is destroyed after mutex_ is released.
  EventSink dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    started_ = false;
    stopped_ = true;
    dropped = std::move(event_sink_);
    event_sink_ = nullptr;
  }
  // Also reached from the destructor, so the backend does not keep the emitter of an endpoint that
  // is gone.
  if (backend_) backend_->set_event_emitter(nullptr);
}

void PlimInProcessEndpoint::set_event_sink(EventSink sink) {
  {
    std::lock_guard lock(mutex_);
    // The replaced sink ends up in the parameter and is destroyed after the lock is released;
    // after a stop the new one is dropped instead.
    if (!stopped_) std::swap(event_sink_, sink);
  }
  bind_backend_emitter();
}

void PlimInProcessEndpoint::bind_backend_emitter() {
  IScriptBackend::EventEmitter emitter;
  {
    std::lock_guard lock(mutex_);
    if (!backend_ || stopped_) return;
    // A weak reference: the backend's copy of the emitter neither keeps the endpoint alive nor
    // reaches it after its end.
    emitter = [self = weak_from_this()](const std::string& name, const std::string& payload) {
      emit_from_backend(self, name, payload);
    };
  }
  backend_->set_event_emitter(std::move(emitter));
}

void PlimInProcessEndpoint::emit_from_backend(const std::weak_ptr<PlimInProcessEndpoint>& self,
                                              const std::string& name, const std::string& payload) {
  const std::shared_ptr<PlimInProcessEndpoint> endpoint = self.lock();
  if (!endpoint) return;
  EventSink sink;
  PlimScriptEvent event;
  {
    std::lock_guard lock(endpoint->mutex_);
    if (endpoint->stopped_ || !endpoint->event_sink_) return;
    // Copied so that it can run unlocked; a sink replaced at that moment may therefore still get
    // this one event.
    sink = endpoint->event_sink_;
    event = PlimScriptEvent{endpoint->instance_, endpoint->generation_, name, payload};
  }
  sink(std::move(event));
}

bool PlimInProcessEndpoint::owner_init() {
  {
    std::lock_guard lock(mutex_);
    if (!running_locked()) return false;
    // A repeated call succeeds without a second init. After a failed init the flag stays false, so
    // the next call tries again.
    if (initialised_) return true;
  }
  const bool ok = backend_->init();
  std::lock_guard lock(mutex_);
  initialised_ = ok;
  shut_down_ = false;
  return ok;
}

void PlimInProcessEndpoint::owner_update(float dt) {
  {
    std::lock_guard lock(mutex_);
    if (!running_locked() || !initialised_ || shut_down_) return;
  }
  backend_->update(dt);
  // The request stays set until owner_take_exit_request reads it, however many updates pass in
  // between.
  if (backend_->is_context_marked()) exit_requested_.store(true);
}

void PlimInProcessEndpoint::owner_shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (!backend_ || !prepared_ || shut_down_) return;
    // Set before the backend is called, so a second call, even one made from within shutdown, goes
    // no further.
    shut_down_ = true;
  }
  backend_->shutdown();
}

bool PlimInProcessEndpoint::owner_post_shutdown() {
  {
    std::lock_guard lock(mutex_);
    // Nothing prepared means nothing to tear down, which counts as success; a second call ends
    // here too.
    if (!backend_ || !prepared_) return true;
    prepared_ = false;
    initialised_ = false;
  }
  return backend_->post_shutdown();
}

// This and the forwarders below ask only whether there is a backend; they look at neither started_
// nor stopped_.
void PlimInProcessEndpoint::owner_run_loop() {
  if (backend_) backend_->run_loop();
}

bool PlimInProcessEndpoint::owner_is_running() { return backend_ && backend_->is_running(); }

bool PlimInProcessEndpoint::owner_pump_pending_jobs() { return backend_ && backend_->pump_pending_jobs(); }

bool PlimInProcessEndpoint::owner_pump_due_timers() { return backend_ && backend_->pump_due_timers(); }

int64_t PlimInProcessEndpoint::owner_next_timeout_ms() {
  return backend_ ? backend_->next_timeout_ms() : std::numeric_limits<int64_t>::max();
}

bool PlimInProcessEndpoint::owner_has_ref_handles() { return backend_ && backend_->has_ref_handles(); }

void PlimInProcessEndpoint::owner_backend_hook() {
  if (backend_) backend_->backend_hook();
}

void PlimInProcessEndpoint::owner_stop_workers() {
  if (backend_) backend_->stop_workers();
}

// Reads and clears in one step, so a request is handed out once.
bool PlimInProcessEndpoint::owner_take_exit_request() { return exit_requested_.exchange(false); }

}  // namespace plim
