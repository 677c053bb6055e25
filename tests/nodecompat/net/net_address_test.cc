// The address vocabulary of the net module: IP texts, SocketAddress, BlockList and the
// family-selection defaults, through a plain exports object in a bare context.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "engine/engine_fixture.h"
#include "nodecompat/net/ip_address.h"
#include "nodecompat/net/net_address_api.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using NodeCompat::Qjs::block_list_check;
using NodeCompat::Qjs::install_net_address_api;

// Builds the path from the source tree, so the scripts are found whatever the working directory
// is.
std::string js_path(const std::string& name) {
  return testing_support::source_path("tests/nodecompat/net/js/" + name);
}

// A context whose global `net` is a plain object carrying the address exports.
struct AddressEngine : engine_testing::Engine {
  AddressEngine() { install_into("net"); }

  // Builds a fresh exports object on each call, so one context can hold several builds side by
  // side under different global names.
  void install_into(const char* name) {
    qjs::Value exports = qjs::Value::checked(ctx().ctx, JS_NewObject(ctx().ctx));
    install_net_address_api(ctx().ctx, exports.get());
    ctx().global().set(name, exports);
  }

  // Runs the harness first in the same context, since the script relies on its globals. A harness
  // that loads properly evaluates to undefined; anything else is returned with a prefix, so that a
  // broken harness is not taken for a failing script.
  std::string run_test_file(const std::string& name) {
    const std::string harness = run(testing_support::read_file(js_path("harness.js")), "harness.js");
    if (harness != "undefined") return "harness: " + harness;
    return run(testing_support::read_file(js_path(name)), name.c_str());
  }

  // Gives the value itself, for tests that pass it on to native calls, where run() gives text.
  qjs::Value eval(const std::string& source) { return ctx().eval(source, "<test>"); }
};

class AddressScripts : public testing::TestWithParam<const char*> {};

TEST_P(AddressScripts, Pass) {
  AddressEngine e;
  EXPECT_EQ(e.run_test_file(GetParam()), "ok");
}

INSTANTIATE_TEST_SUITE_P(Files, AddressScripts,
                         testing::Values("address_functions.js", "socket_address.js", "block_list.js"),
                         [](const testing::TestParamInfo<const char*>& param) {
                           // Test names may not contain a dot, so the extension is cut:
                           // "block_list.js" becomes "block_list".
                           std::string name = param.param;
                           return name.substr(0, name.find('.'));
                         });

// The constructors are kept per context while plain functions such as isIP are made anew for each
// build, hence the false in third place.
TEST(NetAddressApi, EveryBuildOfOneContextSharesTheConstructors) {
  AddressEngine first;
  first.install_into("again");
  EXPECT_EQ(first.run("[net.SocketAddress === again.SocketAddress, net.BlockList === again.BlockList,"
                      " net.isIP === again.isIP].join()"),
            "true,true,false");
  // A list made through one build is a BlockList to the other.
  EXPECT_EQ(first.run("again.BlockList.isBlockList(new net.BlockList())"), "true");

  // A second context has constructors of its own. The foreign one is passed in under a reference
  // of its own, so that theirs can still release the one it holds.
  AddressEngine second;
  qjs::Value theirs = first.eval("net.BlockList");
  second.ctx().global().set("foreign", qjs::Value::dup(second.ctx().ctx, theirs.get()));
  EXPECT_EQ(second.run("foreign === net.BlockList"), "false");
}

TEST(ParseIpAddress, GivesNetworkOrderBytesAndTheCanonicalText) {
  struct Case {
    const char* text;
    int32_t family;
    int32_t parsed_family;  // 0: rejected
    const char* canonical;
    std::vector<uint8_t> leading;  // the first bytes
  };
  // Family 0 takes either kind, 4 and 6 only their own, and 7 nothing. A zone is dropped from an
  // IPv6 text but makes an IPv4 text invalid. The hexadecimal tail 102:304 is the bytes 1, 2, 3,
  // 4, so it prints as ::ffff:1.2.3.4. A trailing 0 in the byte list checks one byte beyond the
  // listed address part.
  const Case cases[] = {
      {"10.1.2.3", 0, 4, "10.1.2.3", {10, 1, 2, 3, 0}},
      {"10.1.2.3", 4, 4, "10.1.2.3", {10, 1, 2, 3}},
      {"10.1.2.3", 6, 0, "", {}},
      {"::1", 4, 0, "", {}},
      {"::FFFF:1.2.3.4", 0, 6, "::ffff:1.2.3.4", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4}},
      {"::ffff:102:304", 6, 6, "::ffff:1.2.3.4", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4}},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", 6, 6, "2001:db8::1", {0x20, 0x01, 0x0d, 0xb8, 0}},
      {"fe80::1%eth0", 0, 6, "fe80::1", {0xfe, 0x80, 0}},
      {"fe80::1%eth0", 7, 0, "", {}},
      {"1.2.3.4%eth0", 0, 0, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " family " + std::to_string(c.family));
    const auto parsed = NodeCompat::Qjs::parse_ip_address(c.text, c.family);
    ASSERT_EQ(parsed.has_value(), c.parsed_family != 0);
    // Rejected rows end here, because there is no result to read.
    if (!parsed) continue;
    EXPECT_EQ(parsed->family, c.parsed_family);
    EXPECT_EQ(parsed->text, c.canonical);
    // Compares only as many bytes as the row lists; the remaining ones are not looked at.
    EXPECT_EQ(std::vector<uint8_t>(parsed->bytes.begin(), parsed->bytes.begin() + c.leading.size()), c.leading);
  }
}

TEST(BlockListCheck, AnswersOnlyForABlockListAndAnAddressOfTheFamily) {
  AddressEngine e;
  // The closing "list" makes the script evaluate to the object, which the native call then takes.
  qjs::Value list = e.eval(
      "const list = new net.BlockList(); list.addSubnet('10.0.0.0', 8); list.addAddress('::2', 'ipv6'); list");
  qjs::Value other = e.eval("new net.SocketAddress()");
  JSContext* ctx = e.ctx().ctx;
  // The value is borrowed, so list and other must outlive the table.
  struct Case {
    JSValueConst value;
    std::string address;
    int family;
    bool answers;
    bool blocked;
  };
  const Case cases[] = {
      {list.get(), "10.9.9.9", 4, true, true},       {list.get(), "10.9.9.9", 0, true, true},
      {list.get(), "11.0.0.1", 4, true, false},      {list.get(), "::2", 6, true, true},
      {list.get(), "::ffff:10.0.0.1", 6, true, true}, {list.get(), "::3", 0, true, false},
      {list.get(), "::2", 4, false, false},          {list.get(), "10.9.9.9", 6, false, false},
      {list.get(), "10.9.9.9", 5, false, false},     {list.get(), "not an address", 0, false, false},
      {list.get(), "", 0, false, false},             {other.get(), "10.9.9.9", 4, false, false},
      {JS_UNDEFINED, "10.9.9.9", 4, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " family " + std::to_string(c.family));
    bool blocked = !c.blocked;  // untouched unless the call answers
    EXPECT_EQ(block_list_check(ctx, c.value, c.address.data(), c.address.size(), c.family, blocked), c.answers);
    EXPECT_EQ(blocked, !c.answers ? !c.blocked : c.blocked);
  }
  // An address with a NUL inside is no address.
  const char with_nul[] = "10.0.0.1\0x";
  bool blocked = false;
  EXPECT_FALSE(block_list_check(ctx, list.get(), with_nul, sizeof with_nul - 1, 4, blocked));
  EXPECT_FALSE(block_list_check(nullptr, list.get(), "10.0.0.1", 8, 4, blocked));
  // Refusals must not leave a pending script exception behind for the caller to trip over.
  EXPECT_FALSE(JS_HasException(ctx));
}

// The worker builds a whole engine on its own thread and changes the defaults there; the main
// thread then has to see 321 and false from script and from native code.
TEST(NetAddressThreads, EachThreadHasItsClassesAndAllShareTheDefaults) {
  std::string worker_result;
  std::thread worker([&worker_result] {
    AddressEngine e;
    worker_result = e.run(
        "const b = new net.BlockList(); b.addAddress('1.2.3.4');"
        "net.setDefaultAutoSelectFamilyAttemptTimeout(321); net.setDefaultAutoSelectFamily(false);"
        "[b.check('1.2.3.4'), net.SocketAddress.isSocketAddress(new net.SocketAddress())].join()");
  });
  // Joining first makes it sound to read worker_result and orders the worker's changes before the
  // checks below.
  worker.join();
  EXPECT_EQ(worker_result, "true,true");
  AddressEngine e;
  EXPECT_EQ(e.run("[net.getDefaultAutoSelectFamilyAttemptTimeout(), net.getDefaultAutoSelectFamily()].join()"),
            "321,false");
  EXPECT_EQ(NodeCompat::Qjs::default_auto_select_family_attempt_timeout(), 321);
  EXPECT_FALSE(NodeCompat::Qjs::default_auto_select_family());
  // The values outlive the engine, so 321 and false would otherwise carry over into later tests of
  // the same process.
  e.run("net.setDefaultAutoSelectFamilyAttemptTimeout(250); net.setDefaultAutoSelectFamily(true)");
  EXPECT_EQ(NodeCompat::Qjs::default_auto_select_family_attempt_timeout(), 250);
  EXPECT_TRUE(NodeCompat::Qjs::default_auto_select_family());
}

// A final newline adds no empty line, so the one console.log appends does not upset the count
// against our own output.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(NetAddressNodeDifferential, MatchesNode20WhereItFollowsNode) {
  std::string why_not;
  const std::string node = testing_support::node20_path(why_not);
  if (node.empty()) GTEST_SKIP() << why_not;

  const std::string script = js_path("net_address_differential.js");
  // With -e there is no script file in the arguments, so process.argv[1] is the path given last.
  // The same source is evaluated on both sides, each with a global net.
  const auto from_node = testing_support::run_process(
      {node, "-e",
       "globalThis.net = require('net');"
       "console.log(eval(require('fs').readFileSync(process.argv[1], 'utf8')))",
       script});
  ASSERT_EQ(from_node.exit_code, 0) << from_node.err;

  AddressEngine e;
  const std::string ours = e.run(testing_support::read_file(script), "net_address_differential.js");
  const auto expected = lines(from_node.out);
  const auto got = lines(ours);
  // Guards against a script that stops early on both sides, where two short outputs would agree.
  ASSERT_GT(expected.size(), 80u);
  ASSERT_EQ(got.size(), expected.size()) << ours;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]);
}

}  // namespace
