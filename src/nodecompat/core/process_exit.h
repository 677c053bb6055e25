#pragma once

#include <quickjs.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

enum class ExitPhase : uint8_t;
struct LoopState;

// Handles a pending fatal error: in the main context logs it, marks the context exiting,
// emits "exit" with 1 and asks the exit hook for code 1 (true); in a worker context throws
// it out as qjs::exception. False when none is pending.
bool take_fatal_error(JSContext* ctx);
std::string format_uncaught_exception(JSContext* ctx, JSValueConst value);
// An error's report from its string form and its stack text: the stack alone when it
// already begins with that form (its "Name: message" line), else the form, a line feed
// and the stack; either alone when the other is empty.
std::string error_report_text(const std::string& text, const std::string& stack);
// The frames of an error's stack text: the stack without its first line when that line is
// the error's string form, else the whole stack.
std::string error_stack_frames(const std::string& text, const std::string& stack);
bool emit_before_exit(const std::shared_ptr<qjs::Context>& context, int32_t code);
bool emit_exit(const std::shared_ptr<qjs::Context>& context, int32_t code);
bool request_exit(JSContext* ctx, int32_t code);
void process_exit(JSContext* ctx, int32_t code);
// Running for a context without loop state.
ExitPhase exit_phase(JSContext* ctx);
// True once no more of the context's script may run: it failed or exited.
bool is_exiting(JSContext* ctx);
bool is_exiting(const LoopState& state);
// True once process.exit took effect (a fatal error is no such request): the quit that
// follows is the script's own.
bool exit_taken(JSContext* ctx);
bool is_worker_context(JSContext* ctx);
void mark_worker_context(JSContext* ctx);
std::optional<int32_t> worker_exit_code(JSContext* ctx);
// The code a context that runs out of work ends with: its process.exitCode, 0 when that
// is unset, unreadable or there is no process object.
int32_t process_exit_code(JSContext* ctx);
// The first drain of every loop turn: "SIGINT" and "SIGBREAK" for the recorded console
// events; answers how many were taken.
int deliver_signals(const std::shared_ptr<qjs::Context>& context);

// After the host took a process.exit of the main context: marks the context exited with
// `code`, so that none of its callbacks runs any more, and unwinds the calling script job.
[[noreturn]] void unwind_taken_exit(JSContext* ctx, int32_t code);

// Throws an uncatchable error into the context and then qjs::exception: no script
// try/catch or finally stops it, so the calling job ends. Its message is "worker requested
// process.exit()" in a worker and "process.exit()" in a main context.
[[noreturn]] void throw_exit_unwind(JSContext* ctx);

}  // namespace NodeCompat::Qjs
