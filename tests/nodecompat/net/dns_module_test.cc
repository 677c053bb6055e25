// The dns module inside a context with the whole Node layer, driven through a fake
// resolver: options reaching the resolver, failures as script errors, delivery and
// liveness, the pool's threads under a burst, and teardown with lookups in flight.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "dns_fake_resolver.h"
#include "install_fixture.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/core/wake_registry.h"
#include "nodecompat/install/node_compat_install.h"
#include "nodecompat/net/dns_module.h"
#include "support/eventually.h"

namespace {

using dns_testing::FakeAnswer;
using dns_testing::FakeResolver;
using install_testing::NodeContext;
using namespace std::chrono_literals;

// A context with the Node layer; the layer's module slots are filled first, as the host
// does before its first context.
struct DnsContext : NodeContext {
  DnsContext() : NodeContext(fill_slots()) {}
  static std::filesystem::path fill_slots() {
    NodeCompat::Qjs::node_compat_engine_hooks();
    return {};
  }
};

// Turns the context's loop until `done` answers "true" (a script expression); false after
// a minute.
bool pump_until(NodeContext& node, const std::string& done) {
  return testing_support::eventually([&] {
    NodeCompat::Qjs::pump_context(node.context, {});
    return node.run(done) == "true";
  });
}

// Counts the wakes that reach a context while the object lives.
struct WakeCounter {
  explicit WakeCounter(JSContext* ctx) : ctx(ctx) {
    NodeCompat::register_wake_callback(ctx, [this] { ++wakes; });
  }
  ~WakeCounter() { NodeCompat::unregister_wake_callback(ctx); }
  JSContext* ctx;
  std::atomic<int> wakes{0};
};

TEST(DnsModule, OptionsReachTheResolverAsFamilyOrderAndHints) {
  FakeResolver fake;
  fake.answer("multi", FakeAnswer{0, {{AF_INET6, "::a"}, {AF_INET, "10.0.0.2"}, {AF_INET6, "::c"}}});
  DnsContext node;
  node.run(R"(
    globalThis.dns = require('dns');
    globalThis.out = {};
    const table = {
      verbatim: {}, ipv4first: { order: 'ipv4first' }, ipv6first: { order: 'ipv6first' },
      verbatimFalse: { verbatim: false }, orderBeatsVerbatim: { verbatim: false, order: 'verbatim' },
    };
    for (const [name, options] of Object.entries(table)) {
      dns.lookup('multi', Object.assign({ all: true }, options), (err, list) => {
        out[name] = err ? err.code : list.map((a) => a.address + '/' + a.family).join(' ');
      });
    }
    dns.lookup('multi', (err, address, family) => { out.first = [err, address, family].join(); });
    dns.resolve6('multi', (err, list) => { out.resolve6 = JSON.stringify(list); });
    dns.resolve4('multi', { ttl: true }, (err, list) => { out.ttl = JSON.stringify(list); });
  )");
  ASSERT_TRUE(pump_until(node, "Object.keys(out).length === 8"));
  EXPECT_EQ(node.run("out.verbatim"), "::a/6 10.0.0.2/4 ::c/6");
  EXPECT_EQ(node.run("out.ipv4first"), "10.0.0.2/4 ::a/6 ::c/6");
  EXPECT_EQ(node.run("out.ipv6first"), "::a/6 ::c/6 10.0.0.2/4");
  EXPECT_EQ(node.run("out.verbatimFalse"), "10.0.0.2/4 ::a/6 ::c/6");
  EXPECT_EQ(node.run("out.orderBeatsVerbatim"), "::a/6 10.0.0.2/4 ::c/6");
  EXPECT_EQ(node.run("out.first"), ",::a,6");
  // The fake ignores the family of the request; the module delivers what comes back.
  EXPECT_EQ(node.run("out.resolve6"), R"(["::a","10.0.0.2","::c"])");
  EXPECT_EQ(node.run("out.ttl"),
            R"([{"address":"::a","ttl":0},{"address":"10.0.0.2","ttl":0},{"address":"::c","ttl":0}])");

  // The context's default order applies to lookups without one.
  node.run("dns.setDefaultResultOrder('ipv6first'); out = {};"
           "dns.lookup('multi', (e, a, f) => { out.first = a + '/' + f; });");
  fake.answer("multi", FakeAnswer{0, {{AF_INET, "10.0.0.2"}, {AF_INET6, "::a"}}});
  ASSERT_TRUE(pump_until(node, "out.first !== undefined"));
  EXPECT_EQ(node.run("out.first"), "::a/6");
}

TEST(DnsModule, ResolverFailuresReachTheCallbackAsNodeErrors) {
  FakeResolver fake;
  fake.answer("again", FakeAnswer{EAI_AGAIN, {}});
  fake.answer("family", FakeAnswer{EAI_ADDRFAMILY, {}});
  fake.answer("fail", FakeAnswer{EAI_NODATA, {}});
  DnsContext node;
  node.run(R"(
    const dns = require('dns');
    globalThis.out = {};
    const show = (e) => [e.constructor.name, e.message, e.code, e.errno, e.syscall, e.hostname,
                         Object.keys(e).join('+')].join('|');
    for (const host of ['again', 'family', 'fail', 'missing']) dns.lookup(host, (e) => { out[host] = show(e); });
    dns.resolve4('again', (e) => { out.resolve = show(e); });
  )");
  ASSERT_TRUE(pump_until(node, "Object.keys(out).length === 5"));
  EXPECT_EQ(node.run("out.again"), "Error|getaddrinfo EAI_AGAIN again|EAI_AGAIN|-3001|getaddrinfo|again|code+errno+syscall+hostname");
  EXPECT_EQ(node.run("out.family"), "Error|getaddrinfo EAI_FAMILY family|EAI_FAMILY||getaddrinfo|family|code+syscall+hostname");
  EXPECT_EQ(node.run("out.fail"), "Error|getaddrinfo EAI_FAIL fail|EAI_FAIL|-3004|getaddrinfo|fail|code+errno+syscall+hostname");
  EXPECT_EQ(node.run("out.missing"), "Error|getaddrinfo ENOTFOUND missing|ENOTFOUND|-3008|getaddrinfo|missing|code+errno+syscall+hostname");
  EXPECT_EQ(node.run("out.resolve"), "Error|getaddrinfo EAI_AGAIN again|EAI_AGAIN|-3001|getaddrinfo|again|code+errno+syscall+hostname");
}

TEST(DnsModule, RunningLookupsHoldTheLoopAndFinishedOnesAreDeliveredInOneDrain) {
  FakeResolver fake;
  fake.answer("a", FakeAnswer{0, {{AF_INET, "10.0.0.1"}}});
  DnsContext node;
  JSContext* ctx = node.context->ctx;
  WakeCounter wake(ctx);
  fake.hold();
  node.run(R"(
    const dns = require('dns');
    globalThis.out = [];
    globalThis.caught = [];
    process.on('uncaughtException', (e) => caught.push(e.message));
    dns.lookup('a', () => { out.push('first'); throw new Error('callback threw'); });
    dns.lookup('a', () => out.push('second'));
  )");
  ASSERT_TRUE(fake.wait_for_entered(2));
  EXPECT_FALSE(NodeCompat::Qjs::dns_has_pending_work(ctx));
  EXPECT_TRUE(NodeCompat::Qjs::has_ref_handles(ctx));
  EXPECT_EQ(NodeCompat::Qjs::drain_dns_completions(node.context), 0);

  fake.release();
  testing_support::eventually([&] { return wake.wakes >= 2; });
  ASSERT_EQ(wake.wakes, 2);
  EXPECT_TRUE(NodeCompat::Qjs::dns_has_pending_work(ctx));
  EXPECT_EQ(NodeCompat::Qjs::drain_dns_completions(node.context), 2);
  NodeCompat::Qjs::pump_context(node.context, {1000, 0});  // no time limit: every job runs
  EXPECT_EQ(node.run("out.sort().join()"), "first,second");
  EXPECT_EQ(node.run("caught.join()"), "callback threw");
  EXPECT_FALSE(NodeCompat::Qjs::dns_has_pending_work(ctx));
  EXPECT_FALSE(NodeCompat::Qjs::has_ref_handles(ctx));
}

TEST(DnsModule, ABurstOfLookupsRunsOnThePoolsThreadsOnly) {
  FakeResolver fake;
  fake.answer("burst", FakeAnswer{0, {{AF_INET, "10.0.0.9"}}});
  DnsContext node;
  node.run(R"(
    const dns = require('dns');
    globalThis.done = 0;
    for (let i = 0; i < 1000; ++i) dns.lookup('burst', (e, a) => { if (!e && a === '10.0.0.9') ++done; });
  )");
  ASSERT_TRUE(pump_until(node, "done === 1000"));
  EXPECT_EQ(fake.forward_calls(), 1000);
  const auto threads = fake.threads();
  EXPECT_LE(threads.size(), 4u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(DnsModule, TeardownWithLookupsInFlightReturnsAtOnceAndCallsNothing) {
  auto fake = std::make_unique<FakeResolver>();
  fake->answer("held", FakeAnswer{0, {{AF_INET, "10.0.0.1"}}});
  fake->hold();
  auto node = std::make_unique<DnsContext>();
  JSContext* ctx = node->context->ctx;
  auto wake = std::make_unique<WakeCounter>(ctx);
  // Four lookups fill the pool's threads; the rest wait in its queue.
  node->run(R"(
    const dns = require('dns');
    for (let i = 0; i < 8; ++i) dns.lookup('held', () => { throw new Error('called after teardown'); });
  )");
  ASSERT_TRUE(fake->wait_for_entered(4));

  // The teardown returns while the resolver still holds the running lookups. Were it to
  // wait for them it would never return; the guard lets them go after a minute so that such
  // a fault fails the test instead of hanging the suite.
  std::promise<void> returned;
  std::atomic<bool> let_go{false};
  std::thread guard([&, done = returned.get_future()] {
    if (done.wait_for(1min) == std::future_status::ready) return;
    let_go = true;
    fake->release();
  });
  NodeCompat::Qjs::cleanup_dns_context(node->context);
  returned.set_value();
  guard.join();
  ASSERT_FALSE(let_go) << "the teardown waited for the running lookups";
  EXPECT_FALSE(NodeCompat::Qjs::dns_has_pending_work(ctx));
  EXPECT_EQ(NodeCompat::Qjs::drain_dns_completions(node->context), 0);

  // The running lookups finish unseen; no wake reaches the context, and the withdrawn
  // ones never reach the resolver.
  fake->release();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(wake->wakes, 0);
  EXPECT_EQ(fake->forward_calls(), 4);
  wake.reset();
  node.reset();
  fake.reset();
}

}  // namespace
