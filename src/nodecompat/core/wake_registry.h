#pragma once

#include <functional>

struct JSContext;

namespace NodeCompat {

// How a background thread asks the thread that runs a context to turn its loop. The main
// context is turned on the logic thread's fixed cycle, so waking it does nothing; a
// context run elsewhere registers a short wake function (set a flag, notify).
void set_main_context(JSContext* ctx);
bool clear_main_context(JSContext* ctx);
// Any thread. Runs the context's wake function under the registry's mutex, so a wake
// function must not call back into the registry.
void wake_context(JSContext* ctx);
void wake_main_loop();
void register_wake_callback(JSContext* ctx, std::function<void()> wake);
void unregister_wake_callback(JSContext* ctx);

}  // namespace NodeCompat
