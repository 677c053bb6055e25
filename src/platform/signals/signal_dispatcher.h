#pragma once

#include <signal.h>

#include <functional>

namespace platform::signals {

// The console signals of the process: SIGINT (ctrl-c), SIGQUIT (ctrl-break), SIGHUP (the
// terminal closed) and SIGTERM (shutdown). They never run an asynchronous handler: they
// stay blocked in every thread and one dispatcher thread reads them from a signalfd, so
// subscribers may take locks and wake other threads.
//
// block_console_signals() must run on the main thread before any other thread starts
// (threads inherit the mask). A child process would inherit the blocked mask across exec:
// from then on the child of every fork() of the process, whoever calls it (a library
// that starts a helper included), gets these four signals unblocked with their default
// action. A launcher that does not fork (posix_spawn, vfork) must set the mask itself.
const sigset_t& console_signal_set();
void block_console_signals();

// A subscriber receives the signal number on the dispatcher thread and answers whether it
// consumed the signal. Subscribers are asked newest first; the first that consumes ends
// the chain. A signal that nobody consumes gets its default action (the process ends by
// that signal).
using SignalHandler = std::function<bool(int signo)>;

// Adds a subscriber and answers its id (never 0). Starts the dispatcher on first use; the
// console signals must already be blocked in every thread.
int add_signal_handler(SignalHandler handler);
// Removes the subscriber; unknown ids are ignored. After it returns the handler is not
// running and will not run again.
void remove_signal_handler(int id);

}  // namespace platform::signals
