#pragma once

#include <quickjs.h>

#include <atomic>

// Stopping a script from another thread (a worker's terminate), and the blocking
// Atomics.wait that such a stop can end.
//
// A runtime's stop flag is honoured at three places, so that once it is set no further
// statement of the script runs: between instructions (the engine's interrupt handler),
// as each native function made by qjs::Context::newFunction returns (a blocking call,
// a synchronous file or child call, ends with the stop instead of handing its result to
// the next statement), and inside Atomics.wait, which the stop wakes.
namespace qjs {

// Makes `flag` the stop flag of the runtime, which the calling thread owns and alone
// enters until clear_stop_flag. Installs the runtime's interrupt handler.
void install_stop_flag(JSRuntime* rt, std::atomic<bool>* flag);
// Forgets the calling thread's stop flag and removes the interrupt handler.
void clear_stop_flag(JSRuntime* rt);
// Sets the flag and wakes its thread when it waits in Atomics.wait. Any thread.
void request_stop(std::atomic<bool>* flag);
// True when the calling thread's runtime has been asked to stop.
bool stop_requested() noexcept;
// Throws what the engine throws for an interrupt (an uncatchable InternalError
// "interrupted") and returns the exception marker.
JSValue throw_interrupted(JSContext* ctx);

// Atomics.wait and Atomics.notify on shared memory across runtimes. Every context gets
// the notify, which wakes the waits of every thread; a context whose thread may block
// (a worker's, not the main context's, whose turn drives the window) also gets the wait,
// which blocks its thread until a notify, its timeout or a stop. The other contexts keep
// the engine's refusal to wait.
void install_shared_memory_atomics(JSContext* ctx, bool may_block);

}  // namespace qjs
