#include <gtest/gtest.h>

#include <thread>

#include "http_test_context.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_layout_keepers.h"
#include "nodecompat/install/node_compat_install.h"

namespace {

using namespace NodeCompat::Qjs;
using NodeCompat::Qjs::HandleKind;
using http_testing::HttpContext;

// The layer's loop slots are filled the way the host fills them, before any context.
const bool slots_filled = (node_compat_engine_hooks(), true);

// One entry of every table for the context, with the keep-alive handles the natives hold.
void fill_tables(HttpContext& node, int32_t id) {
  HttpThreadTables& tables = http_thread_tables();
  JSContext* ctx = node.ctx;
  tables.http_agent_objects[id] = {ctx, node.eval("({agent: 1})")};
  HttpRequestEntry& request = tables.http_client_requests[id];
  request.id = id;
  request.owner = ctx;
  request.generation = 100 + id;
  request.request = node.eval("({request: 1})");
  register_handle_token(ctx, HandleKind::HttpClientRequest, id, true, true, request.generation);
  tables.http_servers[id] = HttpServerEntry{id, 1, ctx};
  HttpResponseEntry& response = tables.http_server_responses[id];
  response.id = id;
  response.owner = ctx;
  response.generation = 200 + id;
  register_handle_token(ctx, HandleKind::HttpServerRequest, id, true, true, response.generation);
  register_handle_token(ctx, HandleKind::HttpServerResponse, id, true, true, response.generation);
  tables.http_incoming_requests[id] = HttpIncomingEntry{id, 1, 1, 5, 6, ctx, node.eval("({incoming: 1})")};
  tables.http_early_deliveries[id] = {ctx, 5};
  tables.http_class_caches[ctx].owner = ctx;
  add_pending_server_close({node.context, node.eval("({server: 1})")});
}

size_t entries_of(JSContext* ctx) {
  HttpThreadTables& t = http_thread_tables();
  size_t n = t.http_class_caches.count(ctx);
  for (auto& [id, e] : t.http_agent_objects) n += e.owner == ctx;
  for (auto& [id, e] : t.http_client_requests) n += e.owner == ctx;
  for (auto& [id, e] : t.http_servers) n += e.owner == ctx;
  for (auto& [id, e] : t.http_server_responses) n += e.owner == ctx;
  for (auto& [id, e] : t.http_incoming_requests) n += e.owner == ctx;
  for (auto& [id, e] : t.http_early_deliveries) n += e.owner == ctx;
  return n;
}

TEST(HttpContextState, TeardownRemovesOnlyItsOwnContextsShare) {
  HttpContext a;
  HttpContext b;
  fill_tables(a, 1);
  fill_tables(b, 2);
  EXPECT_EQ(entries_of(a.ctx), 7u);
  EXPECT_TRUE(has_ref_handles(a.ctx));
  EXPECT_TRUE(http_has_pending_work(a.ctx));  // its server's 'close' is due

  cleanup_http_context(a.context);
  EXPECT_EQ(entries_of(a.ctx), 0u);
  EXPECT_FALSE(has_ref_handles(a.ctx));  // kinds 6, 13 and 14 went with their records
  EXPECT_FALSE(has_pending_server_close(a.ctx));
  EXPECT_FALSE(http_has_pending_work(a.ctx));
  EXPECT_EQ(entries_of(b.ctx), 7u);
  EXPECT_TRUE(has_pending_server_close(b.ctx));
  EXPECT_EQ(find_client_request_record(2)->generation, 102u);

  // The loop's http slot is ours: the core teardown reaches the same step.
  EXPECT_EQ(loop_module_hooks(LoopModule::Http).cleanup, &cleanup_http_context);
  EXPECT_EQ(http_next_timeout_ms(nullptr), INT64_MAX);
  EXPECT_EQ(http_next_timeout_ms(b.ctx), INT64_MAX);  // nothing due in the manager
  EXPECT_FALSE(http_has_pending_work(nullptr));

  // Without a context: every table of the thread and every close of its contexts.
  fill_tables(a, 3);
  cleanup_http_context(nullptr);
  EXPECT_EQ(entries_of(a.ctx) + entries_of(b.ctx), 0u);
  EXPECT_EQ(pending_server_close_count(), 0u);
}

TEST(HttpContextState, TakeOutsMatchOwnerAndTokens) {
  HttpContext a;
  HttpContext b;
  fill_tables(a, 1);
  EXPECT_FALSE(take_client_request_record(a.ctx, 1, 999, true));  // another generation
  EXPECT_FALSE(take_client_request_record(b.ctx, 1, std::nullopt, true));  // another owner
  EXPECT_FALSE(take_client_request_record(a.ctx, 7, std::nullopt, true));  // no such id
  ASSERT_NE(find_client_request_record(1), nullptr);
  auto request = take_client_request_record(a.ctx, 1, 101, true);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->generation, 101u);
  EXPECT_EQ(find_client_request_record(1), nullptr);

  EXPECT_FALSE(take_server_response_record(a.ctx, 1, 201, 7));
  auto response = take_server_response_record(a.ctx, 1, std::nullopt, 0);
  EXPECT_TRUE(response);
  EXPECT_FALSE(has_ref_handles(a.ctx));

  EXPECT_FALSE(take_incoming_request_record(a.ctx, 1, 5, 7));
  auto incoming = take_incoming_request_record(a.ctx, 1, 5, 6);
  ASSERT_TRUE(incoming);
  EXPECT_EQ(a.json(incoming->request), R"({"incoming":1})");
  cleanup_http_context(a.context);
}

TEST(HttpContextState, PendingClosesKeepEachContextsOrderAcrossThreads) {
  // Each thread makes its own context, queues closes, reads them back in its own order and
  // tears down, while the other does the same against the one shared list.
  auto worker = [](int tag, std::string& seen) {
    HttpContext node;
    for (int i = 0; i < 200; ++i) {
      add_pending_server_close({node.context, node.eval(std::to_string(tag * 1000 + i))});
      if (i % 50 == 49) {
        EXPECT_TRUE(http_has_pending_work(node.ctx));
        std::vector<BoundJsValue> taken = take_pending_server_closes(node.ctx);
        for (const BoundJsValue& entry : taken) seen += node.json(entry.value) + ",";
      }
    }
    add_pending_server_close({node.context, node.eval("'left'")});
    cleanup_http_context(node.context);
    EXPECT_FALSE(has_pending_server_close(node.ctx));
  };
  std::string seen_a, seen_b;
  std::thread ta(worker, 1, std::ref(seen_a));
  std::thread tb(worker, 2, std::ref(seen_b));
  ta.join();
  tb.join();
  std::string expected_a, expected_b;
  for (int i = 0; i < 200; ++i) {
    expected_a += std::to_string(1000 + i) + ",";
    expected_b += std::to_string(2000 + i) + ",";
  }
  EXPECT_EQ(seen_a, expected_a);
  EXPECT_EQ(seen_b, expected_b);
  EXPECT_EQ(pending_server_close_count(), 0u);
}

}  // namespace

namespace {

// Each model's own keys, attributes and values as a script sees them.
const char* const kDescribe =
    "(o) => JSON.stringify(Reflect.ownKeys(o).map((k) => [String(k), Object.getOwnPropertyDescriptor(o, k)]))";

}  // namespace

// Objects built after their layout is kept are what they were without it, and so is the
// model; models with an accessor or a symbol key keep less or nothing, and teardown
// releases what was kept.
TEST(HttpContextState, KeptLayoutsChangeNothingAScriptSees) {
  struct Case {
    HttpLayout layout;
    const char* build;
  };
  const Case cases[] = {
      {HttpLayout::ReadableState, "() => ({ a: 1, b: 'x', c: null, d: [] })"},
      {HttpLayout::WritableState,
       "() => { const o = Object.create({ p: 1 }); o.a = 1; Object.defineProperty(o, 'b', { value: 2 }); "
       "Object.defineProperty(o, 'c', { get() { return 3; }, enumerable: true }); o.d = 4; return o; }"},
      {HttpLayout::ReadableState, "() => { const o = { a: 1 }; o[Symbol('s')] = 2; o.b = 3; return o; }"},
  };
  HttpContext node;
  const qjs::Value describe = node.eval(kDescribe);
  auto shown = [&](const qjs::Value& object) {
    JSValueConst arg = object.get();
    qjs::Value text = qjs::Value::checked(node.ctx, JS_Call(node.ctx, describe.get(), JS_UNDEFINED, 1, &arg));
    return text.toString();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    release_layout_keepers(node.ctx);
    const qjs::Value build = node.eval(c.build);
    auto made = [&] { return qjs::Value::checked(node.ctx, JS_Call(node.ctx, build.get(), JS_UNDEFINED, 0, nullptr)); };
    const qjs::Value model = made();
    const std::string before = shown(model);
    EXPECT_FALSE(layout_kept(node.ctx, c.layout));
    keep_layout(node.ctx, c.layout, model.get());
    EXPECT_TRUE(layout_kept(node.ctx, c.layout));
    EXPECT_EQ(shown(model), before);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(shown(made()), before);
  }
  cleanup_http_context(node.context);
  EXPECT_FALSE(layout_kept(node.ctx, HttpLayout::ReadableState));
}
