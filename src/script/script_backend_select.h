#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "common/invoke_result.h"

class IScriptBackend;

namespace plim {
class PlimInProcessEndpoint;
}

namespace ScriptHost {

enum class Kind : uint32_t { Unset = 0, Quickjs = 1, Nodejs = 2 };

// Puts the process-wide script backend in place, once: the engine backend for
// Kind::Quickjs; the Node.js backend is not part of this program. A later call answers
// true at once whatever the kind. Called on the main thread during start-up.
bool select(Kind kind);

// The process-wide backend, or null before a successful select. It lives until the
// process exits and is read without a lock.
IScriptBackend* current_script_backend();
// Its name ("quickjs"), or null before a successful select.
const char* current_script_backend_name();

// What select makes for Kind::Quickjs: the engine backend over the process-wide script
// host manager unless a test puts a maker of its own in place first.
using BackendMaker = std::unique_ptr<IScriptBackend> (*)();
void set_engine_backend_maker(BackendMaker maker);

}  // namespace ScriptHost

namespace plim {

// An endpoint over `backend` when `requested` is exactly "quickjs" or "nodejs" and is the
// backend's own name; else no endpoint and "backend_not_built".
std::pair<std::shared_ptr<PlimInProcessEndpoint>, PlimScriptResult> create_in_process_endpoint(
    std::string_view requested, uint64_t generation, IScriptBackend* backend);

// An endpoint that loads the verified entry artifact when it is prepared; empty without a
// backend.
std::shared_ptr<PlimInProcessEndpoint> make_in_process_endpoint(uint64_t generation, IScriptBackend* backend);

}  // namespace plim
