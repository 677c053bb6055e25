#include <gtest/gtest.h>

#include "core_fixture.h"
#include "nodecompat/core/loop_state.h"

namespace {

using namespace NodeCompat::Qjs;
using core_testing::CoreContext;

constexpr auto kRequest = HandleKind::HttpClientRequest;

TEST(HandleTokens, TokensOnlyGrowAndStaleOnesAreRefused) {
  CoreContext c(false);
  EXPECT_EQ(register_handle_token(c.ctx(), kRequest, 5, true, true, 0), 1u);
  EXPECT_EQ(loop_state(c.ctx())->live_count, 1);
  EXPECT_EQ(register_handle_token(c.ctx(), kRequest, 5, true, true, 7), 7u);
  EXPECT_EQ(register_handle_token(c.ctx(), kRequest, 6, true, true, 0), 8u);
  // A stale token changes nothing and removes nothing.
  EXPECT_EQ(register_handle_token(c.ctx(), kRequest, 5, false, false, 3), 0u);
  EXPECT_FALSE(release_handle_token(c.ctx(), kRequest, 5, 3));
  EXPECT_EQ(loop_state(c.ctx())->live_count, 2);
  EXPECT_TRUE(unref_handle_token(c.ctx(), kRequest, 5, 7));
  EXPECT_FALSE(ref_handle_token(c.ctx(), kRequest, 5, 9));  // an entry exists with another token
  EXPECT_TRUE(release_handle_token(c.ctx(), kRequest, 5, 7));
  EXPECT_EQ(loop_state(c.ctx())->live_count, 1);
}

TEST(HandleTokens, LiveCountFollowsRefAndActive) {
  CoreContext c(false);
  JSContext* ctx = c.ctx();
  // Kind and id together form the key.
  register_handle(ctx, HandleKind::NetServer, 1, true, true);
  register_handle(ctx, HandleKind::NetSocket, 1, true, true);
  EXPECT_EQ(loop_state(ctx)->live_count, 2);
  unref_handle(ctx, HandleKind::NetSocket, 1);
  unref_handle(ctx, HandleKind::NetSocket, 1);
  EXPECT_EQ(loop_state(ctx)->live_count, 1);
  ref_handle(ctx, HandleKind::NetSocket, 1);
  EXPECT_EQ(loop_state(ctx)->live_count, 2);
  // Referenced but inactive does not count until activated.
  register_handle(ctx, HandleKind::FsRequest, 3, true, false);
  EXPECT_EQ(loop_state(ctx)->live_count, 2);
  EXPECT_TRUE(activate_handle(ctx, HandleKind::FsRequest, 3, 0));
  EXPECT_EQ(loop_state(ctx)->live_count, 3);
  // unref of a missing entry creates nothing; ref creates a live one; ids <= 0 are ignored.
  unref_handle(ctx, HandleKind::Worker, 9);
  EXPECT_EQ(loop_state(ctx)->handles.size(), 3u);
  ref_handle(ctx, HandleKind::Worker, 9);
  register_handle(ctx, HandleKind::Worker, 0, true, true);
  register_handle(ctx, HandleKind::Worker, -4, true, true);
  EXPECT_EQ(loop_state(ctx)->live_count, 4);
  register_handle(ctx, HandleKind::NetSocket, 2, false, true);
  EXPECT_EQ(release_handles_of_kind(ctx, HandleKind::NetSocket), 2);
  EXPECT_EQ(loop_state(ctx)->live_count, 3);
}

TEST(HandleTokens, NewWorkAfterBeforeExitRearmsIt) {
  CoreContext c(false);
  JSContext* ctx = c.ctx();
  register_handle(ctx, HandleKind::Timeout, 1, true, true);
  loop_state(ctx)->before_exit_fired = true;
  register_handle(ctx, HandleKind::Timeout, 2, true, true);  // live count was not 0
  EXPECT_TRUE(loop_state(ctx)->before_exit_fired);
  release_handles_of_kind(ctx, HandleKind::Timeout);
  register_handle(ctx, HandleKind::Timeout, 3, true, true);
  EXPECT_FALSE(loop_state(ctx)->before_exit_fired);
}

TEST(LoopStateAccess, NullContextAndMissingProcessObject) {
  EXPECT_EQ(loop_state(nullptr), nullptr);
  EXPECT_EQ(register_handle_token(nullptr, kRequest, 1, true, true, 0), 0u);
  EXPECT_FALSE(has_ref_handles(nullptr));
  CoreContext c(false);
  EXPECT_TRUE(get_process_object(c.context).isUndefined());
}

// A torn-down state is never handed out again, though its context asked for it just before:
// the context gets a fresh one, by itself and when every state goes at once.
TEST(LoopStateAccess, TornDownStateIsNotFoundAgain) {
  CoreContext c(false);
  JSContext* ctx = c.ctx();
  register_handle(ctx, HandleKind::NetServer, 1, true, true);
  ASSERT_EQ(find_loop_state(ctx)->live_count, 1);
  destroy_loop_state(c.context);
  EXPECT_EQ(find_loop_state(ctx), nullptr);
  EXPECT_EQ(loop_state(ctx)->live_count, 0);
  register_handle(ctx, HandleKind::NetServer, 2, true, true);
  ASSERT_EQ(find_loop_state(ctx)->live_count, 1);
  destroy_loop_state(nullptr);
  EXPECT_EQ(find_loop_state(ctx), nullptr);
  EXPECT_FALSE(has_ref_handles(ctx));
}

}  // namespace
