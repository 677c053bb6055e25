#pragma once

#include "engine/qjs.h"

// `extractIcon`: file icons turned into PNG files on a worker thread of their own. The
// worker starts with the first accepted job and runs until exit; finished jobs wait until
// the script thread's pump (or the next call) delivers them to their callbacks.
namespace IconExtractor {

// Jobs that may wait for the worker; a call beyond them is refused.
inline constexpr size_t kMaxWaiting = 64;
inline constexpr int kMinSize = 16;
inline constexpr int kMaxSize = 256;

// (source path, destination path, size, callback): true when the job was accepted.
bool extract_icon(qjs::Context& cx, const qjs::rest<qjs::Value>& args);
// Calls the callbacks of the finished jobs, oldest first; `clear_posted` when the wake-up
// the worker queued is the one being handled.
void deliver_icon_results(bool clear_posted);
// Drops every callback still held; their jobs still run and finish silently.
void release_callbacks();

}  // namespace IconExtractor
