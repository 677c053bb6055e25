/*
 * Covers the data path of connected sockets: writes and their completion, pausing, half close,
 * resets, destruction, socket options and memory use under back-pressure. Some tests talk to a
 * peer process, which reports what really arrived; others join two sockets of this process through
 * Pair. A write reports its completion either in its own result or by a later WriteDone event, so
 * tests accept both where timing decides. Since a wait keeps the events it collected on the way,
 * the tests can check order and counts afterwards.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>
#include <map>
#include <thread>

#include "content/sha256.h"
#include "net_test_support.h"
#include "support/subprocess.h"

namespace net_test {
namespace {

using NodeCompat::NetMgr;
using K = NetEventKind;

// A connected pair inside this process: a client socket and the socket its server accepted.
struct Pair {
  // The options go to the server and take effect on the sockets it accepts, not on the client.
  // Checks use EXPECT because ASSERT returns from the function, which a constructor does not
  // allow. Pair holds only ids and has no destructor, so leaving its scope closes nothing.
  explicit Pair(Owner& owner, NodeCompat::NetSocketOptions serverOptions = {}) {
    server = NodeCompat::NetMgr::CreateServer(owner.key(), serverOptions);
    NodeCompat::NetListenOptions listen;
    listen.host = "127.0.0.1";
    EXPECT_EQ(NetMgr::Listen(server, listen), 0);
    client = connect_to(owner, NetMgr::ServerAddress(server)->port);
    // Takes the first Connection the owner has, so the owner should not hold one from another
    // server.
    accepted = owner.wait_event(K::Connection).socketId;
  }
  int32_t server = 0;
  int32_t client = 0;
  int32_t accepted = 0;
};

// Joins the pieces because TCP keeps the order of bytes but not the bounds of writes: "one" and
// "two" may come as one event or several.
std::string data_of(const std::vector<NetEvent>& events, int32_t socketId) {
  std::string out;
  for (const auto& ev : events) {
    if (ev.kind == K::Data && ev.socketId == socketId) out += ev.data;
  }
  return out;
}

std::string sha256_of(const std::string& s) { return sha256_hex(s.data(), s.size()); }

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of the label; stol then passes over the blanks and stops at the
    // unit, so "VmRSS:  5120 kB" gives 5120. Without such a line the result is 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(NetSocketIo, WritesCountAgainstTheHighWaterMarkUntilDone) {
  Peer peer("sink");
  Owner owner;
  const int32_t id = connect_to(owner, peer.port);
  const auto small = NetMgr::Write(id, "abc");
  EXPECT_TRUE(small.accepted && small.belowHighWaterMark && small.completedSync);
  EXPECT_EQ(small.bufferSize, 0u);

  const auto big = NetMgr::Write(id, std::string(20000, 'x'));
  EXPECT_TRUE(big.accepted);
  // The mark is judged with this write counted in, even if the write was done within the call, so
  // a Drain follows in both cases.
  EXPECT_FALSE(big.belowHighWaterMark);
  EXPECT_EQ(big.writeId, small.writeId + 1);
  owner.wait_event(K::Drain, id);
  // A write done within its call says so there and has no WriteDone; one done later has.
  std::vector<K> tail;
  for (const auto& ev : owner.events) {
    // The small write was done within its call, so no event may carry its id.
    EXPECT_NE(ev.writeId, small.writeId);
    if (ev.writeId == big.writeId || ev.kind == K::Drain) tail.push_back(ev.kind);
  }
  const std::vector<K> expected =
      big.completedSync ? std::vector<K>{K::Drain} : std::vector<K>{K::WriteDone, K::Drain};
  EXPECT_EQ(tail, expected);
  const auto snap = NetMgr::Snapshot(id);
  // 3 bytes of "abc" and 20000 more.
  EXPECT_EQ(snap.bytesWritten, 20003u);
  EXPECT_EQ(snap.bufferSize, 0u);

  EXPECT_EQ(NetMgr::End(id), 2);  // nothing queued: the send side goes at once
  EXPECT_EQ(NetMgr::End(id), 0);
  EXPECT_FALSE(NetMgr::Write(id, "late").accepted);
  owner.wait_event(K::Finish, id);
  EXPECT_EQ(peer.process.read_line(), "20003 " + sha256_of("abc" + std::string(20000, 'x')));
}

TEST(NetSocketIo, PausedDataWaitsForResumeAndKeepsItsOrder) {
  Owner owner;
  Pair pair(owner);
  ASSERT_TRUE(NetMgr::Pause(pair.accepted));
  NetMgr::Write(pair.client, "one");
  // Read, and held: a paused socket counts what it keeps.
  for (int i = 0; i < 1000 && NetMgr::Snapshot(pair.accepted).bytesRead < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  owner.take();
  EXPECT_EQ(data_of(owner.events, pair.accepted), "");
  EXPECT_TRUE(NetMgr::Snapshot(pair.accepted).paused);
  ASSERT_TRUE(NetMgr::Resume(pair.accepted));
  // Written right after the resume, so new bytes could overtake the held ones if the order were
  // not kept.
  NetMgr::Write(pair.client, "two");
  ASSERT_TRUE(owner.wait_for([&](const auto& evs) { return data_of(evs, pair.accepted) == "onetwo"; }));
  const NetEvent data = owner.wait_event(K::Data, pair.accepted);
  EXPECT_EQ(data.serverId, pair.server);
}

TEST(NetSocketIo, PauseOnConnectHoldsTheFirstBytes) {
  Owner owner;
  NodeCompat::NetSocketOptions options;
  // Set before the connection exists: a Pause made after the Connection event could come too late
  // for the first bytes.
  options.pauseOnConnect = 1;
  Pair pair(owner, options);
  NetMgr::Write(pair.client, "early");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  owner.take();
  EXPECT_EQ(data_of(owner.events, pair.accepted), "");
  NetMgr::Resume(pair.accepted);
  ASSERT_TRUE(owner.wait_for([&](const auto& evs) { return data_of(evs, pair.accepted) == "early"; }));
}

TEST(NetSocketIo, HalfOpenEndAndFinish) {
  Peer peer("halfclose");
  Owner owner;
  const int32_t id = connect_to(owner, peer.port);
  owner.wait_event(K::End, id);
  EXPECT_EQ(data_of(owner.events, id), "hi");
  auto snap = NetMgr::Snapshot(id);
  EXPECT_FALSE(snap.readable);
  EXPECT_TRUE(snap.writable);  // the peer's end leaves our side open
  NetMgr::Write(id, "bye");
  // Gives 1 or 2, depending on whether "bye" is still queued at this moment.
  EXPECT_GE(NetMgr::End(id), 1);
  owner.wait_event(K::Finish, id);
  EXPECT_EQ(peer.process.read_line(), "bye");
  // Both sides ended: closing is the script side's call, as its stream ends.
  EXPECT_FALSE(has_kind(owner.events, K::Close, id));
  NetMgr::Destroy(id);
  EXPECT_EQ(owner.wait_event(K::Close, id).hadError, 0);
  EXPECT_EQ(kinds_of(owner.events, id).back(), K::Close);
}

TEST(NetSocketIo, APeerResetIsAReadError) {
  // A python3 socket closed with a zero linger, and a Node.js net server's resetAndDestroy.
  const std::vector<std::vector<std::string>> peers = {
      {"python3", testing_support::source_path("tests/evlib/tcp_peer.py"), "reset"},
      {"node", "-e",
       "const s = require('net').createServer((c) => c.once('data', () => c.resetAndDestroy()));"
       "s.listen(0, '127.0.0.1', () => console.log(s.address().port));"},
  };
  for (const auto& argv : peers) {
    Peer peer(argv);
    Owner owner;
    const int32_t id = connect_to(owner, peer.port);
    // The Node.js peer resets only once it has received data, so this write sets it off.
    NetMgr::Write(id, "x");
    const NetEvent error = owner.wait_event(K::Error, id);
    EXPECT_EQ(error.error.code, "ECONNRESET") << argv[0];
    EXPECT_EQ(error.error.message, "read ECONNRESET");
    EXPECT_EQ(error.error.syscall, "read");
    // A reset by the peer closes with hadError 1; a local ResetAndDestroy gives 0 and no Error
    // event.
    EXPECT_EQ(owner.wait_event(K::Close, id).hadError, 1);
  }
}

TEST(NetSocketIo, ResetAndDestroyResetsThePeer) {
  Peer peer("expectreset");
  Owner owner;
  const int32_t id = connect_to(owner, peer.port);
  NetMgr::ResetAndDestroy(id);
  EXPECT_EQ(peer.process.read_line(), "ECONNRESET");
  EXPECT_EQ(owner.wait_event(K::Close, id).hadError, 0);
  EXPECT_FALSE(has_kind(owner.events, K::Error, id));
}

TEST(NetSocketIo, DestroyFailsQueuedWritesAndClosesOnce) {
  // The connect stays pending against this listener, so the write is accepted but remains queued
  // until Destroy fails it.
  SilentListener silent;
  Owner owner;
  const int32_t id = NetMgr::CreateSocket(owner.key(), {});
  NodeCompat::NetConnectOptions options;
  options.host = "127.0.0.1";
  options.port = silent.port();
  ASSERT_EQ(NetMgr::Connect(id, options, {}), 0);
  const auto w = NetMgr::Write(id, "pending");
  NetMgr::Destroy(id);
  NetMgr::Destroy(id);
  const NetEvent done = owner.wait_event(K::WriteDone, id);
  EXPECT_EQ(done.writeId, w.writeId);
  EXPECT_EQ(done.ok, 0);
  EXPECT_EQ(done.error.code, "ERR_STREAM_DESTROYED");
  EXPECT_EQ(done.error.message, "Cannot call write after a stream was destroyed");
  EXPECT_EQ(owner.wait_event(K::Close, id).hadError, 0);
  // Leaves time for a second Close, which the repeated Destroy must not cause.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  owner.take();
  const auto kinds = kinds_of(owner.events, id);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), K::Close), 1);

  const int32_t idle = NetMgr::CreateSocket(owner.key(), {});
  NetMgr::Destroy(idle);
  // One take is enough: a socket that never connected has its Close queued by the time Destroy
  // returns.
  owner.take();
  EXPECT_EQ(kinds_of(owner.events, idle), (std::vector<K>{K::Close}));
}

// Each accepted write is reported: done within its call (completedSync) or by one WriteDone,
// never lost and never reported by two events, while the peer resets the connection under a
// stream of writes of every size (done at once, left to the loop, failed with the socket).
TEST(NetSocketIo, EveryWriteIsReportedOnceWhileThePeerResets) {
  for (int round = 0; round < 3; ++round) {
    Owner owner;
    Pair pair(owner);
    std::vector<NodeCompat::NetWriteResult> writes{NetMgr::Write(pair.client, "first")};
    ASSERT_TRUE(writes[0].accepted);
    std::thread reset([&] {
      // Resets after 5, 10 and 15 ms in the three rounds, to hit the stream of writes at different
      // points.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + 5 * round));
      NetMgr::ResetAndDestroy(pair.accepted);
    });
    uint64_t total = 0;
    // Normally ends when a write is refused after the reset; the 64 MiB limit ends it otherwise.
    for (int i = 0; total < (64u << 20); ++i) {
      // Writes 0, 7, 14 and so on are large and may be left to the loop, while the small ones
      // between them can finish at once.
      const size_t size = i % 7 == 0 ? 200000 : 64;
      const auto w = NetMgr::Write(pair.client, std::string(size, 'w'));
      // A refused write gets no report, so it stays out of the list checked below.
      if (!w.accepted) break;
      writes.push_back(w);
      total += size;
    }
    reset.join();
    // Fails whatever is still queued. Those WriteDone events are collected while waiting for the
    // Close.
    NetMgr::Destroy(pair.client);
    owner.wait_event(K::Close, pair.client);
    std::map<uint64_t, int> done;
    for (const auto& ev : owner.events) {
      if (ev.kind == K::WriteDone && ev.socketId == pair.client) ++done[ev.writeId];
    }
    for (const auto& w : writes) {
      EXPECT_LE(done[w.writeId], 1) << w.writeId;
      EXPECT_TRUE(w.completedSync || done[w.writeId] == 1) << w.writeId;
    }
  }
}

TEST(NetSocketIo, SocketOptionsReachTheSocket) {
  Peer peer("sink");
  Owner owner;
  NodeCompat::NetSocketOptions options;
  options.noDelay = 1;
  const int32_t id = connect_to(owner, peer.port, options);
  // Reads the options from the kernel through the real descriptor, so a value that is merely
  // stored by NetMgr would not pass.
  const int fd = socket_fd(id);
  ASSERT_GE(fd, 0);
  auto opt = [fd](int level, int name) {
    // Stays -1 if getsockopt fails, which matches none of the expected values.
    int value = -1;
    socklen_t len = sizeof value;
    getsockopt(fd, level, name, &value, &len);
    return value;
  };
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_NODELAY), 1);  // applied at connect
  EXPECT_TRUE(NetMgr::SetNoDelay(id, false));
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_TRUE(NetMgr::SetKeepAlive(id, true, 3000));
  EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
  // The delay is given in milliseconds but TCP_KEEPIDLE counts seconds, so 3000 becomes 3.
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 3);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 1);
  EXPECT_TRUE(NetMgr::SetKeepAlive(id, false, 0));
  EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 0);
  // A negative delay is refused and changes nothing: keepAlive is still false in the snapshot
  // below.
  EXPECT_FALSE(NetMgr::SetKeepAlive(id, true, -1));
  const auto snap = NetMgr::Snapshot(id);
  EXPECT_FALSE(snap.noDelay);
  EXPECT_FALSE(snap.keepAlive);
}

// A large write followed by End or DestroySoon reaches the peer whole: both act only once
// the event library holds none of the written bytes.
TEST(NetSocketIo, ALargeWriteThenEndOrDestroySoonArrivesWhole) {
  for (const bool soon : {false, true}) {
    Peer peer("sink");
    Owner owner;
    const int32_t id = connect_to(owner, peer.port);
    const int mebibytes = soon ? 16 : 64;
    std::string all;
    for (int i = 0; i < mebibytes; ++i) {
      std::string chunk(1 << 20, static_cast<char>(i));
      // Marks the start of every 4096-byte block, so lost or swapped blocks change the digest. For
      // i = 2 and j = 8192 the mark is 62 + 2 = 64; larger sums wrap to one byte.
      for (size_t j = 0; j < chunk.size(); j += 4096) chunk[j] = static_cast<char>(i * 31 + j / 4096);
      all += chunk;
    }
    const auto write = NetMgr::Write(id, all);
    ASSERT_TRUE(write.accepted);
    if (soon) {
      NetMgr::DestroySoon(id);
      EXPECT_EQ(owner.wait_event(K::Close, id, 60000).hadError, 0);
    } else {
      EXPECT_GE(NetMgr::End(id), 1);
      owner.wait_event(K::Finish, id, 60000);
    }
    EXPECT_EQ(peer.process.read_line(60000), std::to_string(all.size()) + " " + sha256_of(all)) << soon;
    EXPECT_FALSE(has_kind(owner.events, K::Error, id));
    // The write was done before the socket ended (within its call, when the peer kept up).
    const auto kinds = kinds_of(owner.events, id);
    if (!write.completedSync) {
      // If WriteDone were missing, find would return the end of the list and the comparison would
      // fail, so this checks presence as well as order.
      EXPECT_LT(std::find(kinds.begin(), kinds.end(), K::WriteDone),
                std::find(kinds.begin(), kinds.end(), soon ? K::Close : K::Finish));
    }
  }
}

TEST(NetSocketIo, AWriterThatWaitsForDrainStaysBoundedOnASlowReader) {
  Peer peer("slowsink");
  Owner owner;
  const int32_t id = connect_to(owner, peer.port);
  const std::string chunk(64 * 1024, 'z');
  // 200 MiB in chunks of 64 KiB makes 3200 writes. The growth allowed at the end is 48 MiB, so a
  // writer whose data piled up in memory would exceed it.
  const uint64_t total = 200ull << 20;
  const long before = rss_kib();
  long peak = before;
  for (uint64_t sent = 0; sent < total; sent += chunk.size()) {
    const auto w = NetMgr::Write(id, chunk);
    ASSERT_TRUE(w.accepted);
    if (!w.belowHighWaterMark) {
      // Makes the wait depend on a new Drain rather than one collected before, and keeps the event
      // list from adding to the memory measured.
      owner.events.clear();
      owner.wait_event(K::Drain, id, 60000);
      // Sampled after each Drain, when the slow reader has let the queue empty.
      peak = std::max(peak, rss_kib());
    }
  }
  ASSERT_GE(NetMgr::End(id), 1);
  owner.wait_event(K::Finish, id, 60000);
  const std::string line = peer.process.read_line(120000);
  // Compares only the byte count, the part before the space, and leaves the digest aside.
  EXPECT_EQ(line.substr(0, line.find(' ')), std::to_string(total));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (The sanitizers hold freed memory back, so only a plain build measures this.)
  EXPECT_LT(peak - before, 48 * 1024) << "RSS grew by " << (peak - before) << " KiB";
#endif
}

}  // namespace
}  // namespace net_test
