#include "nodecompat/net/websocket_globals.h"

#include <gtest/gtest.h>

#include "install_fixture.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/install/node_compat_install.h"
#include "nodecompat/net/websocket_mgr.h"

namespace {

using install_testing::NodeContext;

// The layer's slots (the WebSocket globals and loop hooks among them) are filled the way
// the host fills them, before any context exists.
const bool slots_filled = (NodeCompat::Qjs::node_compat_engine_hooks(), true);

TEST(WebSocketGlobals, ExportsCopyTheCurrentGlobalsOntoAModuleObject) {
  NodeContext node;
  JSContext* ctx = node.context->ctx;
  EXPECT_EQ(node.run("globalThis.WebSocket = function Replaced() {}; 0"), "0");
  qjs::Value module(ctx, JS_NewObject(ctx));
  NodeCompat::Qjs::add_websocket_exports(node.context, module.get());
  qjs::Value global(ctx, JS_GetGlobalObject(ctx));
  JS_SetPropertyStr(ctx, global.get(), "exported", JS_DupValue(ctx, module.get()));
  EXPECT_EQ(node.run("[exported.WebSocket.name, exported.MessageEvent === MessageEvent, "
                     "exported.CloseEvent === CloseEvent, Object.keys(exported).length].join()"),
            "Replaced,true,true,3");
}

TEST(WebSocketGlobals, TeardownStopsClientsWithoutEventsAndDropsTheirHandles) {
  NodeContext node;
  JSContext* ctx = node.context->ctx;
  EXPECT_EQ(node.run("globalThis.ws = new WebSocket('ws://127.0.0.1:1/'); ws.readyState"), "0");
  EXPECT_TRUE(NodeCompat::Qjs::has_ref_handles(ctx));
  NodeCompat::Qjs::cleanup_websocket_context(node.context);
  EXPECT_FALSE(NodeCompat::Qjs::has_ref_handles(ctx));
  EXPECT_FALSE(NodeCompat::WebSocketMgr::HasPendingWork(ctx));
  // The context has no dispatcher any more: nothing is taken.
  EXPECT_EQ(NodeCompat::Qjs::drain_websocket_events(node.context), 0);
  EXPECT_EQ(NodeCompat::Qjs::websocket_next_timeout_ms(nullptr), INT64_MAX);
  EXPECT_FALSE(NodeCompat::Qjs::websocket_has_pending_work(nullptr));
}

}  // namespace
