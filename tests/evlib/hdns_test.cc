#include "evlib/hdns.h"
#include "evlib/hdns_detail.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "evlib/event_loop_thread.h"
#include "support/net/loop_helpers.h"
#include "support/net/peer_process.h"
#include "support/eventually.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using net_testing::run_on;
using net_testing::wait_value;
using namespace std::chrono_literals;

constexpr int kRefused = 100;  // resolveDns started no query

struct Answer {
  int status = -100;
  std::vector<std::string> addrs;
};

hdns_options options(uint32_t mask, const std::string* server = nullptr, int timeout_ms = 60000, int retries = 0) {
  hdns_options o{};
  o.family_mask = mask;
  o.timeout_ms = timeout_ms;
  o.retries = retries;
  o.use_cache = 1;
  o.server = server ? server->c_str() : nullptr;
  return o;
}

Answer resolve(hv::EventLoopThread& t, const std::string& name, const hdns_options& opts) {
  std::promise<Answer> answer;
  run_on(t, [&] {
    uint64_t id = t.loop()->resolveDns(
        name.c_str(),
        [&answer](int status, int count, const sockaddr_u* addrs) {
          Answer a;
          a.status = status;
          for (int i = 0; i < count; ++i) a.addrs.push_back(sockaddr_ip(&addrs[i]));
          answer.set_value(a);
        },
        &opts);
    if (id == 0) answer.set_value({kRefused, {}});
  });
  auto f = answer.get_future();
  return wait_value(f, 60);
}

// The scripted responder; `count()` is the number of datagrams it has received.
struct Responder {
  Responder(const std::string& mode, const testing_support::TempDir& dir, const std::string& bind = "127.0.0.1",
            int port = 0)
      : count_file((dir / ("count-" + mode + "-" + bind)).string()),
        process({"python3", testing_support::source_path("tests/evlib/dns_responder.py"), mode, count_file, bind,
                 std::to_string(port)}),
        port_text(process.read_line()),
        server(bind + ":" + port_text) {}
  bool busy() const { return port_text == "busy"; }
  // One "<source port> <message id>" pair per datagram, once at least `expected` arrived (or
  // a minute passed: the peer may lag far behind on a busy machine).
  std::vector<std::pair<int, int>> datagrams(size_t expected = 0) const {
    testing_support::eventually([&] { return read().size() >= expected; });
    return read();
  }
  std::vector<std::pair<int, int>> read() const {
    std::ifstream in(count_file);
    int n = 0;
    in >> n;
    std::vector<std::pair<int, int>> seen(static_cast<size_t>(n));
    for (auto& [port, id] : seen) in >> port >> id;
    return seen;
  }
  std::string count_file;
  net_testing::PeerProcess process;
  std::string port_text;
  std::string server;
};

class Dnsmasq {
 public:
  explicit Dnsmasq(const std::vector<std::string>& records)
      // dnsmasq listens on TCP too: on a busy machine a free UDP port is often some TCP
      // connection's local port, while a free TCP port is seldom a bound UDP one.
      : port_(net_testing::free_port(SOCK_STREAM)), server_("127.0.0.1:" + std::to_string(port_)),
        process_(args(records, port_)) {}
  const std::string& server() const { return server_; }
  void stop() { process_.stop(); }

  // Waits until the server answers; each try gives up after 100 ms, so that one sent before
  // the server listens does not hold up the next.
  bool ready(hv::EventLoopThread& t) {
    return testing_support::eventually([&] {
      auto opts = options(1, &server_, 100);
      opts.use_cache = 0;
      return resolve(t, "ready.test", opts).status != HDNS_TIMEOUT;
    });
  }

 private:
  static std::vector<std::string> args(const std::vector<std::string>& records, int port) {
    std::vector<std::string> a = {"/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null", "--port=" + std::to_string(port),
                                  "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                                  "--local-ttl=1", "--pid-file=", "--address=/nx.test/", "--address=/ready.test/10.9.9.9"};
    a.insert(a.end(), records.begin(), records.end());
    return a;
  }
  int port_;
  std::string server_;
  net_testing::PeerProcess process_;
};

TEST(HdnsDnsmasqTest, AAndAaaaTogetherIPv4First) {
  Dnsmasq dns({"--host-record=both.test,10.0.0.1,fd00::1", "--host-record=v6.test,fd00::2"});
  hv::EventLoopThread t;
  t.start(true);
  ASSERT_TRUE(dns.ready(t));
  struct Case {
    const char* name;
    uint32_t mask;
    std::vector<std::string> addrs;
  };
  for (const Case& c : {Case{"both.test", 3, {"10.0.0.1", "fd00::1"}}, Case{"BOTH.test.", 2, {"fd00::1"}},
                        Case{"both.test", 1, {"10.0.0.1"}}, Case{"v6.test", 3, {"fd00::2"}}}) {
    Answer a = resolve(t, c.name, options(c.mask, &dns.server()));
    EXPECT_EQ(a.status, 0) << c.name;
    EXPECT_EQ(a.addrs, c.addrs) << c.name << " mask " << c.mask;
  }
}

// Queries in flight together share the pool's sockets; each answer must reach its own query.
TEST(HdnsDnsmasqTest, ConcurrentQueriesEachGetTheirOwnAnswer) {
  constexpr int kNames = 100;
  std::vector<std::string> records;
  for (int i = 0; i < kNames; ++i) {
    records.push_back("--host-record=q" + std::to_string(i) + ".test,10.0." + std::to_string(i) + ".1,fd00::" +
                      std::to_string(i + 1));
  }
  Dnsmasq dns(records);
  hv::EventLoopThread t;
  t.start(true);
  ASSERT_TRUE(dns.ready(t));
  auto opts = options(3, &dns.server(), 3000, 2);
  std::vector<Answer> answers(kNames);
  std::promise<void> all;
  int left = kNames;
  run_on(t, [&] {
    for (int i = 0; i < kNames; ++i) {
      t.loop()->resolveDns(
          ("q" + std::to_string(i) + ".test").c_str(),
          [&, i](int status, int count, const sockaddr_u* addrs) {
            answers[static_cast<size_t>(i)].status = status;
            for (int k = 0; k < count; ++k) answers[static_cast<size_t>(i)].addrs.push_back(sockaddr_ip(&addrs[k]));
            if (--left == 0) all.set_value();
          },
          &opts);
    }
  });
  ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
  for (int i = 0; i < kNames; ++i) {
    std::vector<std::string> expected = {"10.0." + std::to_string(i) + ".1", "fd00::" + std::to_string(i + 1)};
    EXPECT_EQ(answers[static_cast<size_t>(i)].status, 0) << i;
    EXPECT_EQ(answers[static_cast<size_t>(i)].addrs, expected) << i;
  }
}

// The caches' clock in the test below: it moves only when the test moves it.
std::atomic<uint64_t> g_cache_now_ms{1'000'000};

TEST(HdnsDnsmasqTest, AnswersAndNxdomainAreCachedForTheirLifetimes) {
  Dnsmasq dns({"--host-record=cached.test,10.0.0.3"});
  hv::EventLoopThread t;
  t.start(true);
  ASSERT_TRUE(dns.ready(t));
  run_on(t, [&] { hdns_set_cache_clock(t.hloop(), [] { return g_cache_now_ms.load(); }); });
  EXPECT_EQ(resolve(t, "cached.test", options(1, &dns.server())).addrs, std::vector<std::string>{"10.0.0.3"});
  EXPECT_EQ(resolve(t, "nx.test", options(3, &dns.server())).status, HDNS_NOTFOUND);

  dns.stop();  // from here only the cache can answer
  auto quick = options(1, &dns.server(), 200);
  EXPECT_EQ(resolve(t, "CACHED.test", quick).addrs, std::vector<std::string>{"10.0.0.3"});
  EXPECT_EQ(resolve(t, "nx.test", options(3, &dns.server(), 200)).status, HDNS_NOTFOUND);
  auto uncached = quick;
  uncached.use_cache = 0;
  EXPECT_EQ(resolve(t, "cached.test", uncached).status, HDNS_TIMEOUT);

  g_cache_now_ms += 1000;  // the end of the 1 s TTL, within the 5 s negative lifetime
  EXPECT_EQ(resolve(t, "cached.test", quick).status, HDNS_TIMEOUT);
  g_cache_now_ms += 3999;
  EXPECT_EQ(resolve(t, "nx.test", options(3, &dns.server(), 200)).status, HDNS_NOTFOUND);
  g_cache_now_ms += 1;  // the end of the negative lifetime
  EXPECT_EQ(resolve(t, "nx.test", options(3, &dns.server(), 200)).status, HDNS_TIMEOUT);
}

TEST(HdnsResponderTest, RepliesThatCountAndRepliesThatDoNot) {
  testing_support::TempDir dir;
  hv::EventLoopThread t;
  t.start(true);
  // 3 A answers, then 15 AAAA answers of which 13 fit.
  std::vector<std::string> many = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  for (int i = 1; i <= 13; ++i) {
    char text[16];
    snprintf(text, sizeof text, "fd00::%x", i);
    many.push_back(text);
  }
  struct Case {
    const char* mode;
    uint32_t mask;
    int status;
    std::vector<std::string> addrs;
  };
  for (const Case& c : {Case{"answer", 3, 0, {"10.0.0.1", "fd00::1"}}, Case{"many", 3, 0, many},
                        Case{"wrong_source", 1, HDNS_TIMEOUT, {}}, Case{"wrong_id", 1, HDNS_TIMEOUT, {}},
                        Case{"wrong_question", 1, HDNS_TIMEOUT, {}}, Case{"malformed", 1, HDNS_BADREPLY, {}},
                        Case{"pointer_loop", 1, HDNS_BADREPLY, {}}, Case{"servfail", 1, HDNS_BADREPLY, {}},
                        Case{"cname_only", 1, HDNS_NOTFOUND, {}}}) {
    Responder peer(c.mode, dir);
    // Replies that count come back long before this; ignored ones have to wait it out.
    int timeout_ms = c.status == HDNS_TIMEOUT ? 1500 : 60000;
    Answer a = resolve(t, std::string(c.mode) + ".test", options(c.mask, &peer.server, timeout_ms));
    EXPECT_EQ(a.status, c.status) << c.mode;
    EXPECT_EQ(a.addrs, c.addrs) << c.mode;
    size_t sent = c.mask == 3 ? 2u : 1u;
    EXPECT_EQ(peer.datagrams(sent).size(), sent) << c.mode;
  }
}

TEST(HdnsResponderTest, ReSendingsKeepPortAndIdWhileQueriesGetRandomIdsOnRotatingPorts) {
  testing_support::TempDir dir;
  hv::EventLoopThread t;
  t.start(true);
  {
    Responder peer("silent", dir);
    EXPECT_EQ(resolve(t, "one.test", options(3, &peer.server, 100, 1)).status, HDNS_TIMEOUT);
    auto seen = peer.datagrams(4);
    ASSERT_EQ(seen.size(), 4u);  // A and AAAA, sent twice
    EXPECT_EQ((std::set<std::pair<int, int>>(seen.begin(), seen.end())).size(), 2u);
    EXPECT_EQ(seen[0].first, seen[1].first);
    EXPECT_NE(seen[0].second, seen[1].second);
  }
  // Enough queries to wear out every socket of the pool more than once. Each waits as long as
  // replies that count may take: over a thousand answers from one peer, a stall of a loaded
  // machine would otherwise end one of them.
  Responder peer("answer", dir);
  const int queries = 3 * hdns_detail::kSocketsPerFamily * hdns_detail::kQueriesPerSocket;
  for (int i = 0; i < queries; ++i) {
    auto opts = options(1, &peer.server, 60000);
    opts.use_cache = 0;
    ASSERT_EQ(resolve(t, "pool.test", opts).status, 0) << i;
  }
  auto seen = peer.datagrams(static_cast<size_t>(queries));
  ASSERT_EQ(seen.size(), static_cast<size_t>(queries));
  std::map<int, int> per_port;
  std::set<int> ids;
  for (auto& [port, id] : seen) {
    ++per_port[port];
    ids.insert(id);
  }
  // The kernel may give a closed socket's port to a later socket of the pool (some thirty
  // sockets here, so about one run in sixty), and a port number then carries two sockets'
  // queries. One port may do so, once; a socket over its share in general shows on the rest.
  int shared_ports = 0;
  for (auto& [port, count] : per_port) {
    EXPECT_LE(count, 2 * hdns_detail::kQueriesPerSocket) << port;
    if (count > hdns_detail::kQueriesPerSocket) ++shared_ports;
  }
  EXPECT_LE(shared_ports, 1);
  EXPECT_GE(per_port.size(), 3u * hdns_detail::kSocketsPerFamily);
  EXPECT_GE(ids.size(), static_cast<size_t>(queries) * 9 / 10);  // random: few repeats among 65,536
}

TEST(HdnsResponderTest, SilenceRotatesOverTheConfiguredServers) {
  testing_support::TempDir dir;
  std::vector<std::unique_ptr<Responder>> peers;
  std::string conf = "# servers\nnameserver 0.0.0.0\n";
  for (const char* bind : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    peers.push_back(std::make_unique<Responder>("silent", dir, bind));
    conf += "nameserver " + peers.back()->server + "\n";
    conf += "nameserver " + peers.back()->server + "\n";  // a duplicate is dropped
  }
  hdns_set_config_paths(dir.write("resolv.conf", conf).c_str(), dir.write("hosts", "").c_str());
  hv::EventLoopThread t;
  t.start(true);
  Answer a = resolve(t, "quiet.test", options(1, nullptr, 300, 2));
  EXPECT_EQ(a.status, HDNS_TIMEOUT);
  for (auto& peer : peers) EXPECT_EQ(peer->datagrams(1).size(), 1u) << peer->server;
  hdns_set_config_paths(nullptr, nullptr);
}

TEST(HdnsResponderTest, WithoutConfiguredServersTheLocalHostIsAsked) {
  testing_support::TempDir dir;
  Responder local("answer", dir, "127.0.0.1", 53);
  if (local.busy()) GTEST_SKIP() << "127.0.0.1:53 is in use";
  hdns_set_config_paths(dir.write("resolv.conf", "search example\nnameserver 0.0.0.0\nnameserver ::\n").c_str(),
                        dir.write("hosts", "").c_str());
  hv::EventLoopThread t;
  t.start(true);
  Answer a = resolve(t, "fallback.test", options(1, nullptr, 60000));
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.addrs, std::vector<std::string>{"10.0.0.1"});
  hdns_set_config_paths(nullptr, nullptr);
}

TEST(HdnsLocalTest, HostsFileLiteralsAndLocalhostNames) {
  testing_support::TempDir dir;
  Responder peer("silent", dir);
  hdns_set_config_paths(dir.write("resolv.conf", "nameserver " + peer.server + "\n").c_str(),
                        dir.write("hosts",
                                  "10.1.1.1 twice.test # the first line\n"
                                  "10.1.1.2\ttwice.test Twice-Alias\r\n"
                                  "127.0.0.5 localhost\n"
                                  "fd00::7 six.test\n"
                                  "#10.1.1.9 commented.test\n"
                                  "not-an-address broken.test\n")
                            .c_str());
  hv::EventLoopThread t;
  t.start(true);
  struct Case {
    const char* name;
    uint32_t mask;
    std::vector<std::string> addrs;
  };
  for (const Case& c : {Case{"twice.test", 3, {"10.1.1.2", "10.1.1.1"}}, Case{"TWICE-ALIAS", 3, {"10.1.1.2"}},
                        Case{"localhost", 3, {"127.0.0.5"}}, Case{"LOCALHOST.", 2, {"::1"}},
                        Case{"a.localhost", 3, {"127.0.0.1", "::1"}}, Case{"127.0.0.1", 2, {"127.0.0.1"}},
                        Case{"fd00::9", 1, {"fd00::9"}}, Case{"six.test", 3, {"fd00::7"}}}) {
    Answer a = resolve(t, c.name, options(c.mask));
    EXPECT_EQ(a.status, 0) << c.name;
    EXPECT_EQ(a.addrs, c.addrs) << c.name;
  }
  EXPECT_TRUE(peer.datagrams().empty());
  for (const char* name : {"xlocalhost", "commented.test", "broken.test"}) {
    EXPECT_EQ(resolve(t, name, options(1, nullptr, 100)).status, HDNS_TIMEOUT) << name;
  }
  EXPECT_EQ(peer.datagrams(3).size(), 3u);
  hdns_set_config_paths(nullptr, nullptr);
}

TEST(HdnsLocalTest, BadInput) {
  hv::EventLoopThread t;
  t.start(true);
  std::string bad_server = "dns.example";
  struct Case {
    std::string name;
    const std::string* server;
    int status;
  };
  for (const Case& c : {Case{std::string(256, 'a'), nullptr, kRefused}, Case{"", nullptr, kRefused},
                        Case{std::string(64, 'a') + ".test", nullptr, HDNS_BADNAME},
                        Case{"a..test", nullptr, HDNS_BADNAME}, Case{"fine.test", &bad_server, HDNS_NOSERVER}}) {
    EXPECT_EQ(resolve(t, c.name, options(3, c.server)).status, c.status) << c.name;
  }
}

TEST(HdnsResponderTest, ACancelledQueryCallsNothing) {
  testing_support::TempDir dir;
  Responder peer("silent", dir);
  hv::EventLoopThread t;
  t.start(true);
  std::atomic<int> calls{0};
  auto opts = options(1, &peer.server, 1000);
  uint64_t id = 0;
  run_on(t, [&] { id = t.loop()->resolveDns("late.test", [&](int, int, const sockaddr_u*) { ++calls; }, &opts); });
  std::this_thread::sleep_for(100ms);  // sent by now, waiting for its time-out
  t.loop()->cancelDns(id);              // from another thread
  std::this_thread::sleep_for(1500ms);  // past the time-out that would have called back
  run_on(t, [] {});
  EXPECT_EQ(calls.load(), 0);
}

// Queries beyond the loop's window of unanswered datagrams wait unsent; cancelling them, sent
// or waiting, calls nothing and frees their room.
TEST(HdnsResponderTest, QueriesBeyondTheWindowWaitAndCancelCleanly) {
  testing_support::TempDir dir;
  Responder silent("silent", dir);
  Responder answering("answer", dir);
  hv::EventLoopThread t;
  t.start(true);
  std::atomic<int> calls{0};
  auto opts = options(3, &silent.server, 30000);
  const int sent = hdns_detail::kDatagramsInFlight / 2;
  std::vector<uint64_t> ids;
  run_on(t, [&] {
    for (int i = 0; i < sent + 10; ++i) {
      ids.push_back(t.loop()->resolveDns(("w" + std::to_string(i) + ".test").c_str(),
                                         [&](int, int, const sockaddr_u*) { ++calls; }, &opts));
    }
  });
  silent.datagrams(static_cast<size_t>(2 * sent));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(silent.read().size(), static_cast<size_t>(2 * sent));
  // The waiting ones first: cancelling a sent one makes room that admits a waiting one.
  run_on(t, [&] {
    for (auto id = ids.rbegin(); id != ids.rend(); ++id) t.loop()->cancelDns(*id);
  });
  EXPECT_EQ(resolve(t, "after.test", options(1, &answering.server, 60000)).status, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(silent.read().size(), static_cast<size_t>(2 * sent));  // the waiting ones never went out
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
