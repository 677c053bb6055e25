/*
 * Owns the process's single script backend and builds endpoints over a backend. select() fills the
 * slot once through a replaceable maker, and the accessors then hand out the raw pointer without
 * giving up ownership. The endpoint functions take the backend as an argument instead of reading
 * the slot, and differ in the verified flag they pass on.
 */
#include "script/script_backend_select.h"

#include "diagnostics/engine_logger.h"
#include "script/plim_in_process_endpoint.h"
#include "script/plim_script_records.h"
#include "script/quickjs_script_backend.h"
#include "script/script_backend.h"

namespace ScriptHost {

namespace {

// Never destroyed before the process exits; written once on the main thread before any
// reader exists.
std::unique_ptr<IScriptBackend>& process_backend() {
  static std::unique_ptr<IScriptBackend> backend;
  return backend;
}

std::unique_ptr<IScriptBackend> make_quickjs_backend() { return std::make_unique<QuickjsScriptBackend>(); }

BackendMaker& engine_backend_maker() {
  // The default stays in place unless another maker is set before select() runs; later changes
  // have no effect on a backend already made.
  static BackendMaker maker = &make_quickjs_backend;
  return maker;
}

}  // namespace

void set_engine_backend_maker(BackendMaker maker) {
  // Null is ignored, so select() can call the maker without a check.
  if (maker) engine_backend_maker() = maker;
}

bool select(Kind kind) {
  if (process_backend()) return true;
  switch (kind) {
    case Kind::Quickjs: {
      process_backend() = engine_backend_maker()();
      engine_log()->info("[ScriptHost] backend = quickjs");
      return true;
    }
    case Kind::Nodejs:
      engine_log()->error(
          "[ScriptHost] engine.script.backend=nodejs but this binary was built without the nodejs module; enable "
          "the nodejs module in the project manifest (yelt.toml [modules].nodejs, or engine.modules.nodejs in the "
          "legacy project.json) and rebuild");
      return false;
    default:
      engine_log()->error("[ScriptHost] select() called with Kind::Unset");
      return false;
  }
}

IScriptBackend* current_script_backend() { return process_backend().get(); }

const char* current_script_backend_name() {
  IScriptBackend* backend = current_script_backend();
  return backend ? backend->name() : nullptr;
}

}  // namespace ScriptHost

namespace plim {

namespace {

// `verified` is false for an endpoint requested by name and true for one from
// make_in_process_endpoint().
std::shared_ptr<PlimInProcessEndpoint> make_endpoint(uint64_t generation, IScriptBackend* backend, bool verified) {
  return std::make_shared<PlimInProcessEndpoint>(generation, backend, verified);
}

}  // namespace

std::pair<std::shared_ptr<PlimInProcessEndpoint>, PlimScriptResult> create_in_process_endpoint(
    std::string_view requested, uint64_t generation, IScriptBackend* backend) {
  const bool known = requested == "quickjs" || requested == "nodejs";
  // The name is tested for null before the comparison, because a string_view can't be built from a
  // null pointer. Asking for "nodejs" while the backend is called "quickjs" ends in the failure
  // below.
  if (backend && known && backend->name() && requested == backend->name())
    return {make_endpoint(generation, backend, false), PlimScriptResult::success("null")};
  return {nullptr, PlimScriptResult::failure(script_error::kBackendNotBuilt, script_error::kRequestedBackendNotBuilt)};
}

std::shared_ptr<PlimInProcessEndpoint> make_in_process_endpoint(uint64_t generation, IScriptBackend* backend) {
  if (!backend) return nullptr;
  return make_endpoint(generation, backend, true);
}

}  // namespace plim
