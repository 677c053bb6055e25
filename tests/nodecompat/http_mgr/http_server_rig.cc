/*
 * Provides both ends of a server test: an owner that polls for its servers' events, and a plain
 * blocking TCP client that exchanges raw bytes with them over loopback. Events move only while a
 * pump runs, on the thread that called it: each goes to the onEvent hook and is then appended to
 * the list that count and last search. The client collects what it receives in one buffer, from
 * which the reading methods cut their part, leaving the remainder for the next read. Two free
 * functions inspect the server's end of a connection through the kernel, which works because the
 * server runs in the same process.
 */
#include "http_server_rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace http_server_test {

namespace {

// Uses the steady clock, so that a change of the system time cannot stretch or cut a deadline.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ServerOwner::ServerOwner() = default;

ServerOwner::~ServerOwner() { HttpMgr::ReleaseOwner(owner()); }

// Returns once the ServerListening event has been taken. Port 0 lets the kernel pick a free port,
// which is then read back from the server's address; a later listen overwrites it.
int32_t ServerOwner::listen(const NodeCompat::HttpServerOptions& options) {
  const int32_t id = HttpMgr::CreateServer(owner(), options);
  EXPECT_EQ(HttpMgr::ListenServer(id, "127.0.0.1", 0, {}), NodeCompat::HttpListenResult::Ok);
  EXPECT_TRUE(pump_until([id](const HttpEvent& e) { return e.type == HttpEventType::ServerListening && e.serverId == id; }));
  port_ = HttpMgr::GetServerAddress(id).port;
  return id;
}

// Goes through the whole batch even after a match, so events that came with the matching one are
// in the list too. An empty predicate never matches.
bool ServerOwner::take_once(const std::function<bool(const HttpEvent&)>& pred) {
  bool hit = false;
  for (HttpEvent& e : HttpMgr::TakeEvents(owner())) {
    // The hook comes before the move below, which may leave e without its contents.
    if (onEvent) onEvent(e);
    events.push_back(std::move(e));
    if (pred && pred(events.back())) hit = true;
  }
  return hit;
}

// The last take, after the deadline, catches what arrived during the final sleep. It also makes a
// timeout of 0 mean exactly one take.
bool ServerOwner::pump_until(const std::function<bool(const HttpEvent&)>& pred, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    if (take_once(pred)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return take_once(pred);
}

void ServerOwner::pump_for(int ms) { pump_until(nullptr, ms); }

// Lets the work block on a client while events are still handled. Hooks run on the calling thread,
// not on the worker.
void ServerOwner::pump_while(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  while (!done) pump_until(nullptr, 5);
  worker.join();
}

size_t ServerOwner::count(HttpEventType type) const {
  size_t n = 0;
  for (const auto& e : events) n += e.type == type ? 1 : 0;
  return n;
}

// The pointer leads into the event list, so a later pump that appends to it can leave it dangling.
// Null if there is no such event.
const HttpEvent* ServerOwner::last(HttpEventType type) const {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type == type) return &*it;
  }
  return nullptr;
}

// A failed connect leaves the descriptor at -1, which fill and the destructor treat as no socket.
RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because the kernel may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into a false return instead of a SIGPIPE that would end the process.
bool RawClient::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Waits for and reads one piece at most. False may mean that the time ran out or that the stream
// ended; eof_ tells them apart.
bool RawClient::fill(int timeout_ms) {
  if (eof_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // A receive error counts as the end too, so a reset connection also reads as closed.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

// True only if nothing is buffered and the open connection has nothing to read. Peeking leaves a
// waiting byte in place, and a peer's close gives 0, which is not quiet.
bool RawClient::quiet() {
  if (!buf_.empty() || eof_) return false;
  char byte = 0;
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Bytes written but not yet acknowledged by the other side's TCP, or -1 if the kernel cannot tell.
int RawClient::unacknowledged() const {
  int n = -1;
  return ::ioctl(fd_, TIOCOUTQ, &n) == 0 ? n : -1;
}

// Tries descriptors 0 to 4095 for a socket whose peer address is the client's own local address.
// Returns -1 if there is none.
int server_side_of(const RawClient& client) {
  sockaddr_in6 local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return -1;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in6 peer{};
    socklen_t peer_len = sizeof peer;
    if (fd == client.fd() || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (peer_len == local_len && std::memcmp(&peer, &local, local_len) == 0) return fd;
  }
  return -1;
}

// Bytes that have reached the socket but that nobody has read yet, or -1 on failure.
int unread_bytes(int fd) {
  int n = -1;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Returns everything up to and including the marker. On a timeout or close it returns, and
// removes, whatever is buffered, so the caller must check that the marker is there.
std::string RawClient::read_until(const std::string& marker, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  size_t at = std::string::npos;
  // Searches the whole buffer each time, so a marker split between two receives is still found.
  while ((at = buf_.find(marker)) == std::string::npos) {
    const int64_t left = end - now_ms();
    if (left <= 0 || !fill(static_cast<int>(left))) break;
  }
  const size_t take = at == std::string::npos ? buf_.size() : at + marker.size();
  std::string out = buf_.substr(0, take);
  buf_.erase(0, take);
  return out;
}

// Returns the message as it came over the wire, with chunk sizes and trailers left in the body.
// Without a chunked coding or a length, only the head is returned.
std::string RawClient::read_response(int timeout_ms) {
  std::string head = read_until("\r\n\r\n", timeout_ms);
  if (head.find("\r\n\r\n") == std::string::npos) return head;
  std::string lower = head;
  // Header names are matched in a lower-case copy; the caller gets the head as sent.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    std::string body;
    for (;;) {
      std::string line = read_until("\r\n", timeout_ms);
      body += line;
      // The size is hexadecimal, and parsing stops at the line end: "1a" gives 26, so 28 bytes are
      // awaited, the last two being the chunk's closing CRLF. An empty line after a timeout gives
      // 0 and ends the loop as well.
      const size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        // Trailer lines, then the empty line that ends the message.
        for (std::string line2 = read_until("\r\n", timeout_ms); !line2.empty(); line2 = read_until("\r\n", timeout_ms)) {
          body += line2;
          if (line2 == "\r\n") break;
        }
        return head + body;
      }
      const int64_t end = now_ms() + timeout_ms;
      while (buf_.size() < size + 2 && now_ms() < end && fill(timeout_ms)) {
      }
      body += buf_.substr(0, size + 2);
      buf_.erase(0, std::min(buf_.size(), size + 2));
    }
  }
  const size_t cl = lower.find("content-length: ");
  if (cl == std::string::npos || lower.rfind("head ", 0) == 0) return head;
  // 16 is the length of "content-length: ", so parsing starts at the first digit.
  const size_t size = std::strtoul(lower.c_str() + cl + 16, nullptr, 10);
  const int64_t end = now_ms() + timeout_ms;
  while (buf_.size() < size && now_ms() < end && fill(timeout_ms)) {
  }
  std::string body = buf_.substr(0, size);
  buf_.erase(0, std::min(buf_.size(), size));
  return head + body;
}

std::string RawClient::read_to_close(int timeout_ms, bool* closed) {
  const int64_t end = now_ms() + timeout_ms;
  while (!eof_) {
    const int64_t left = end - now_ms();
    if (left <= 0) break;
    fill(static_cast<int>(left));
  }
  // False here means that the time ran out with the connection still open.
  if (closed) *closed = eof_;
  std::string out;
  out.swap(buf_);
  return out;
}

// Replaces any earlier hook and answers as soon as a head is taken, without waiting for a request
// body. The text is copied into the hook, so the caller's string need not outlive the call.
void answer_with(ServerOwner& owner, const std::string& body) {
  owner.onEvent = [body](const HttpEvent& e) {
    if (e.type == HttpEventType::ServerRequestHead) HttpMgr::EndServerResponse(e.responseId, body);
  };
}

}  // namespace http_server_test
