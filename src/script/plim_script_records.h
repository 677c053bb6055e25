#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/invoke_result.h"

namespace plim {

// Time source of invoke deadlines and of the timeout sweep.
using PlimScriptClock = std::function<std::chrono::steady_clock::time_point()>;

// Receives the outcome of a prepare, an invoke or a start; the result is moved in.
using PlimScriptCompletion = std::function<void(PlimScriptResult)>;

struct PlimScriptDispatchOptions {
  std::string instance;              // stamped into every request and event the dispatch sends
  int64_t default_timeout = 0;       // ms, for invokes without their own; <= 0: no deadline
  int64_t startup_deadline = 0;      // ms that start waits for prepare; <= 0: no wait
  PlimScriptClock clock;             // empty: the process's monotonic clock
};

struct PlimScriptPrepareRequest {
  std::string instance;  // empty: the dispatch's own
  uint64_t generation = 0;
  std::string entry;     // for verified loading: absolute path of the entry artifact
};

struct PlimScriptInvokeRequest {
  std::string instance;
  uint64_t generation = 0;
  std::string id;
  std::string name;
  std::string payload;  // JSON text, may be empty
};

// An event in either direction: application to script, or script to application.
struct PlimScriptEvent {
  std::string instance;
  uint64_t generation = 0;
  std::string name;
  std::string payload;
};

// The error codes and fixed messages of the dispatch, the in-process endpoint and the
// endpoint factory.
namespace script_error {

inline constexpr const char* kRuntimeUnavailable = "runtime_unavailable";
inline constexpr const char* kInstanceMismatch = "instance_mismatch";
inline constexpr const char* kEnvelopeMissingField = "envelope_missing_field";
inline constexpr const char* kEntryFailed = "entry_failed";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kDuplicateRequestId = "duplicate_request_id";
inline constexpr const char* kHandlerThrew = "handler_threw";
inline constexpr const char* kBackendNotBuilt = "backend_not_built";
inline constexpr const char* kEntryPathOutsideRoot = "entry_path_outside_root";

// Dispatch start.
inline constexpr const char* kEndpointNotBound = "script endpoint is not bound";
inline constexpr const char* kEndpointInstanceMismatch = "endpoint instance does not match dispatch";
inline constexpr const char* kEndpointGenerationMismatch = "endpoint generation does not match request";
inline constexpr const char* kDispatchIsStopped = "script dispatch is stopped";
inline constexpr const char* kEndpointAlreadyStarted = "script endpoint is already started";
inline constexpr const char* kPrepareRaised = "endpoint prepare raised an exception";
inline constexpr const char* kStartupDeadlineExceeded = "script endpoint startup deadline exceeded";
inline constexpr const char* kPrepareNotReady = "endpoint prepare completed without becoming ready";
// Dispatch invoke, sweep and stop.
inline constexpr const char* kInvokeIdAndNameRequired = "invoke id and name are required";
inline constexpr const char* kRequestIdPending = "request id is already pending";
inline constexpr const char* kNoEndpointRunning = "no script endpoint is running";
inline constexpr const char* kEndpointInvokeRaised = "endpoint invoke raised an exception";
inline constexpr const char* kInvokeTimedOut = "script invoke timed out";
inline constexpr const char* kDispatchStopped = "script dispatch stopped";
// In-process endpoint.
inline constexpr const char* kInProcessStopped = "In-process script endpoint is stopped";
inline constexpr const char* kInProcessBackendUnavailable = "In-process script backend is not available";
inline constexpr const char* kInProcessPrepareIdentity = "In-process script prepare identity is invalid";
inline constexpr const char* kVerifiedPathRequired = "In-process script verified artifact path is required";
inline constexpr const char* kVerifiedPathRejected =
    "In-process script verified artifact must be an absolute regular non-symlink file";
inline constexpr const char* kVerifiedCanonicalFailed = "In-process script verified artifact canonicalization failed";
inline constexpr const char* kVerifiedLoadFailed = "In-process script verified bundle load failed";
inline constexpr const char* kInProcessNotRunning = "In-process script endpoint is not running";
inline constexpr const char* kInProcessInvokeIdentity = "In-process script invoke identity is invalid";
inline constexpr const char* kInProcessHandlerRaised = "In-process script handler raised an exception";
// Endpoint factory.
inline constexpr const char* kRequestedBackendNotBuilt = "requested in-process script backend is not built";

}  // namespace script_error

}  // namespace plim
