#pragma once

#include <cstdint>
#include <vector>

struct JSContext;

namespace NodeCompat {

// The host's exit handler: asked to end the run with a code instead of the process
// ending on the spot.
using ExitHandler = void (*)(int code, void* user);

void set_exit_handler(ExitHandler handler, void* user);  // also clears the exit owner
bool set_exit_owner(JSContext* expected, JSContext* owner);
bool clear_exit_owner(JSContext* ctx);
// Calls the handler (outside the exit lock) or, without one, ends the process with exit().
void exit_process(int code);
// As exit_process, refused (false) when an owner is set and ctx is not it.
bool exit_from_context(JSContext* ctx, int code);

// Console control events as the signal dispatcher reports them: ctrl-c is SIGINT,
// ctrl-break SIGQUIT, close SIGHUP and shutdown SIGTERM.
enum ConsoleCtrlEvent : int { kCtrlC = 0, kCtrlBreak = 1, kCtrlClose = 2, kCtrlShutdown = 6 };

// Registers ctx for ctrl-c and ctrl-break; the first registered context keeps them until
// it is removed. Subscribes to the process's signal dispatcher on first use.
void add_console_ctrl_handler(JSContext* ctx);
void remove_console_ctrl_handler(JSContext* ctx);
// The handler routine: records ctrl-c (bit 0) and ctrl-break (bit 1) and wakes the
// registered context; answers false for every other event, which then goes on down the
// chain.
bool console_ctrl_handler(int event);
bool has_pending_console_signal(JSContext* ctx);
// Index 0 ("SIGINT") when ctrl-c was pending, then 1 ("SIGBREAK"); empty for any
// context but the registered one.
std::vector<int> take_console_signals(JSContext* ctx);

struct ClockReading {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
};
// The process clock: monotonic, counted from its first read.
ClockReading elapsed_since_start();
ClockReading hrtime_since(int64_t previous_seconds, int64_t previous_nanoseconds);
// The process clock in milliseconds with fractions.
double elapsed_ms_since_start();

}  // namespace NodeCompat
