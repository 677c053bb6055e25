// The per-context worker_threads tables: the owner token drawn once per context, one
// MessagePort object (and one keep-alive handle, unreferenced until something listens) per
// port id, and what the end of a worker's context data leaves in place.
#include <gtest/gtest.h>

#include "nodecompat/core/loop_state.h"
#include "nodecompat/worker/worker_context_state.h"
#include "worker_fixture.h"

namespace NodeCompat::Qjs {
namespace {

using worker_testing::ContextThread;

TEST(WorkerContextState, TablesPerContext) {
  ContextThread thread;
  thread.call([](qjs::Context& c) {
    JSContext* ctx = c.ctx;
    EXPECT_EQ(find_worker_table(ctx), nullptr);
    const uint64_t token = get_worker_table(ctx).owner_token;
    EXPECT_NE(token, 0u);
    EXPECT_EQ(get_worker_table(ctx).owner_token, token);
    EXPECT_EQ(find_worker_table(ctx), &get_worker_table(ctx));

    auto context = shared_context(ctx);
    qjs::Value first = get_port_object(context, 4001);
    qjs::Value again = get_port_object(context, 4001);
    EXPECT_EQ(JS_VALUE_GET_PTR(first.get()), JS_VALUE_GET_PTR(again.get()));
    EXPECT_EQ(find_port_id(ctx, first.get()), 4001);
    const LoopState* state = find_loop_state(ctx);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->live_count, 0);
    ref_handle(ctx, HandleKind::MessagePort, 4001);
    EXPECT_EQ(state->live_count, 1);
    EXPECT_TRUE(forget_port_object(ctx, 4001));
    EXPECT_EQ(state->live_count, 0);
    EXPECT_EQ(find_port_id(ctx, first.get()), 0);

    environment_data(ctx);
    erase_worker_context_data(ctx);
    EXPECT_EQ(find_environment_data(ctx), nullptr);
    EXPECT_EQ(find_worker_identity(ctx), nullptr);
    EXPECT_EQ(find_worker_table(ctx)->owner_token, token);
  });
  ContextThread other;
  other.call([](qjs::Context& c) { EXPECT_EQ(find_worker_table(c.ctx), nullptr); });
}

}  // namespace
}  // namespace NodeCompat::Qjs
