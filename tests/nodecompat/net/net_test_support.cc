#include "net_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "nodecompat/core/wake_registry.h"
#include "nodecompat/net/net_registry.h"
#include "support/subprocess.h"

namespace net_test {

namespace {

std::atomic<uintptr_t> g_next_key{0x1000};

int loopback_listener(int backlog, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (backlog >= 0) listen(fd, backlog);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

Owner::Owner() : key_(reinterpret_cast<JSContext*>(g_next_key.fetch_add(0x10))) {
  NodeCompat::register_wake_callback(key_, [this] {
    std::lock_guard lock(mutex_);
    ++wakes_;
    woken_.notify_all();
  });
}

Owner::~Owner() {
  NodeCompat::NetMgr::ReleaseOwner(key_);
  NodeCompat::unregister_wake_callback(key_);
}

int Owner::wakes() const {
  std::lock_guard lock(mutex_);
  return wakes_;
}

void Owner::take() {
  auto taken = NodeCompat::NetMgr::TakeEvents(key_);
  for (auto& ev : taken) events.push_back(std::move(ev));
}

bool Owner::wait_for(const std::function<bool(const std::vector<NetEvent>&)>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int seen;
    {
      std::lock_guard lock(mutex_);
      seen = wakes_;
    }
    take();
    if (done(events)) return true;
    std::unique_lock lock(mutex_);
    // Idle timeouts are made by the taking itself, not announced: look again now and then.
    if (!woken_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
                           [&] { return wakes_ != seen; }) &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      take();
      return done(events);
    }
  }
}

NetEvent Owner::wait_event(NetEventKind kind, int32_t socketId, int timeout_ms) {
  auto match = [&](const NetEvent& ev) { return ev.kind == kind && (socketId == 0 || ev.socketId == socketId); };
  bool found = wait_for(
      [&](const std::vector<NetEvent>& evs) { return std::any_of(evs.begin(), evs.end(), match); }, timeout_ms);
  if (!found) {
    ADD_FAILURE() << "no " << kind_name(kind) << " event for socket " << socketId;
    return {};
  }
  return *std::find_if(events.begin(), events.end(), match);
}

std::vector<NetEventKind> kinds_of(const std::vector<NetEvent>& events, int32_t socketId) {
  std::vector<NetEventKind> out;
  for (const auto& ev : events) {
    if (ev.socketId == socketId) out.push_back(ev.kind);
  }
  return out;
}

bool has_kind(const std::vector<NetEvent>& events, NetEventKind kind, int32_t socketId) {
  return std::any_of(events.begin(), events.end(),
                     [&](const NetEvent& ev) { return ev.kind == kind && (socketId == 0 || ev.socketId == socketId); });
}

std::string kind_name(NetEventKind kind) {
  static const char* const names[] = {"Lookup",  "ConnectionAttempt", "ConnectionAttemptFailed",
                                      "ConnectionAttemptTimeout", "Connect", "Ready", "Data", "End", "Finish",
                                      "Close", "Error", "Timeout", "Drain", "Listening", "ServerClose",
                                      "Connection", "Drop", "WriteDone"};
  const auto i = static_cast<size_t>(kind);
  return i < std::size(names) ? names[i] : "?";
}

SilentListener::SilentListener() {
  listen_fd_ = loopback_listener(0, port_);
  // The one connection a zero backlog admits fills the queue; later handshakes go unanswered.
  filler_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  connect(filler_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

int SilentListener::admit_next(int timeout_ms) {
  const int filler = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (filler >= 0) close(filler);
  pollfd ready{listen_fd_, POLLIN, 0};
  if (poll(&ready, 1, timeout_ms) != 1) return -1;
  return accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

SilentListener::~SilentListener() {
  close(filler_fd_);
  close(listen_fd_);
}

int refused_port() {
  int port = 0;
  // Bound but not listening: nothing else takes the port while it is held, and connects to
  // it are refused.
  static thread_local std::vector<int> held;
  held.push_back(loopback_listener(-1, port));
  return port;
}

int socket_fd(int32_t socketId) {
  using namespace NodeCompat::net_detail;
  std::lock_guard lock(registry().mutex);
  NetSocketEntry* e = find_socket_locked(socketId);
  return e && e->channel && e->channel->io() ? hio_fd(e->channel->io()) : -1;
}

Peer::Peer(const std::string& mode)
    : Peer(std::vector<std::string>{"python3", testing_support::source_path("tests/evlib/tcp_peer.py"), mode}) {}

Peer::Peer(const std::vector<std::string>& argv) : process(argv) { port = std::stoi(process.read_line()); }

int32_t connect_to(Owner& owner, int port, NodeCompat::NetSocketOptions options) {
  const int32_t id = NodeCompat::NetMgr::CreateSocket(owner.key(), options);
  NodeCompat::NetConnectOptions connect;
  connect.host = "127.0.0.1";
  connect.port = port;
  EXPECT_EQ(NodeCompat::NetMgr::Connect(id, connect, {}), 0);
  owner.wait_event(NetEventKind::Ready, id);
  return id;
}

int32_t listen_on(Owner& owner, const std::string& host, int port, NodeCompat::NetListenOptions options) {
  const int32_t server = NodeCompat::NetMgr::CreateServer(owner.key(), {});
  options.host = host;
  options.port = port;
  EXPECT_EQ(NodeCompat::NetMgr::Listen(server, options), 0);
  return server;
}

}  // namespace net_test
