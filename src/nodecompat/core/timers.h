#pragma once

#include <quickjs.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "nodecompat/core/loop_state.h"
#include "engine/value.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// setTimeout, setInterval, setImmediate and the three clear functions as globals.
void install_timer_globals(const std::shared_ptr<qjs::Context>& context);
// The "timers" module object with those six functions.
qjs::Value build_timers_module(const std::shared_ptr<qjs::Context>& context);
qjs::Value create_timer(const std::shared_ptr<qjs::Context>& context, const std::vector<qjs::Value>& args,
                        bool repeat);
qjs::Value create_immediate(const std::shared_ptr<qjs::Context>& context, const std::vector<qjs::Value>& args);
qjs::Value new_timer_handle(const std::shared_ptr<qjs::Context>& context, int32_t id, HandleKind kind);
void clear_timer(const std::shared_ptr<qjs::Context>& context, const qjs::Value& handle);
// The loop turn's timer drain and immediates drain; answer how many callbacks ran.
int run_expired_timers(const std::shared_ptr<qjs::Context>& context);
int run_immediates(const std::shared_ptr<qjs::Context>& context);
bool has_due_timers(JSContext* ctx);
bool has_due_immediates(JSContext* ctx);
// Milliseconds until the earliest record of any kind is due (ref flags ignored);
// INT64_MAX when there is none.
int64_t next_timer_delay_ms(JSContext* ctx);
// With an empty reference every timer state of the thread goes, releasing no values.
void cleanup_timers(const std::shared_ptr<qjs::Context>& context);
qjs::Value new_int_function(const std::shared_ptr<qjs::Context>& context, int32_t value);

// The delay of setTimeout/setInterval from its script argument, in whole milliseconds.
int64_t timer_delay_from(JSContext* ctx, JSValueConst value);
// now + delay milliseconds in nanoseconds, saturating at INT64_MAX ("never").
int64_t due_after(int64_t now_ns, int64_t delay_ms);

}  // namespace NodeCompat::Qjs
