#pragma once

#include <quickjs.h>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "engine/qjs_fwd.h"
#include "engine/value.h"

namespace NodeCompat::Qjs {

// Builds the context's `process` object: an EventEmitter recorded as the context's
// process object (registered for console signals when console_ctrl is set) with
// nextTick, completed by the embedded bootstrap script from the natives, the stream
// module, the argument array and the process facts. Throws qjs::exception (the script
// exception pending) when any step fails.
qjs::Value build_process_module(const std::shared_ptr<qjs::Context>& context, int argc, const char* const* argv,
                                bool console_ctrl);

// The native object the bootstrap script builds on: environmentKeys, getEnv, setEnv,
// unsetEnv, cwd, chdir, getTitle, setTitle, umask, kill, abort, uptime, rss, memoryUsage,
// cpuUsage, resourceUsage, hrtime, hrtimeBigInt, writeFd, readFd, beginExit, exit.
qjs::Value build_process_natives(const std::shared_ptr<qjs::Context>& context);

// Throws a Node system error for a failed process call: `code` is the errno name,
// `errno` its negative number, the message "<code>: <text>, <syscall>[ '<subject>']",
// and `path` the subject (when there is one and the call is not "kill").
[[noreturn]] void throw_process_system_error(JSContext* ctx, const char* syscall, const std::error_code& ec,
                                             const std::string& subject);

// The bytes of a standard-stream chunk: a typed array, ArrayBuffer or Array of numbers,
// or a string in the named encoding (empty name: UTF-8). Anything else, or an unknown
// encoding, throws the TypeError "stdio chunk must be a string, Buffer, ArrayBuffer, or
// TypedArray" as qjs::exception.
std::vector<uint8_t> stdio_chunk_to_bytes(JSContext* ctx, JSValueConst chunk, const std::string& encoding);

}  // namespace NodeCompat::Qjs
