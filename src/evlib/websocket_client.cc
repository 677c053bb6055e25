/*
 * Connects to a ws or wss URL, upgrades the connection over HTTP and then passes the bytes to a
 * frame parser. open builds the request text and hands over to connectStep on the loop, which
 * resolves a host name first. Once connected, the request is written and onRawData checks the
 * reply before it feeds any frame. phase_ goes from handshake to open to closing, and the parser's
 * message and control callbacks act in the open phase alone. Failed connects and closed channels
 * both end in reportClose. stop takes the channel off its loop before it ends the client's own
 * thread.
 */
#include "evlib/websocket_client.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>

#include "evlib/hdns.h"
#include "evlib/hlog.h"

namespace hv {

namespace {

// Fixed by the WebSocket standard: the server hashes the same text, so any change here makes the
// accept check in onRawData fail.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* data, size_t len) {
  // Four characters for each started group of three bytes: 16 bytes give 24, 20 bytes give 28.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((len + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string new_key() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  return base64(raw, sizeof raw);
}

std::string lower(std::string s) {
  // ASCII letters alone are changed, so the result does not depend on the locale.
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// Headers the handshake itself sets; a caller's value for them would break the upgrade.
bool is_handshake_header(const std::string& name) {
  const std::string n = lower(name);
  return n == "host" || n == "upgrade" || n == "connection" || n == "sec-websocket-key" ||
         n == "sec-websocket-version";
}

}  // namespace

WebSocketUrl parse_ws_url(const std::string& url) {
  WebSocketUrl u;
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return u;
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme != "ws" && scheme != "wss") return u;
  u.tls = scheme == "wss";
  const size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start, end - start);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return u;
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return u;
      port_text = authority.substr(close + 2);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
    u.host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  } else {
    u.host = authority;
  }
  u.port = u.tls ? 443 : 80;
  if (!port_text.empty()) {
    // Five digits at most keep atoi in range; 99999 passes here and is refused by the port check
    // at the end. An empty port, as in "host:", keeps the scheme's default.
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return u;
    }
    u.port = std::atoi(port_text.c_str());
  }
  std::string rest = url.substr(end);
  if (const size_t hash = rest.find('#'); hash != std::string::npos) rest.erase(hash);
  // The request line needs a leading slash: "?a=1" becomes "/?a=1".
  u.path = rest.empty() ? "/" : rest[0] == '?' ? "/" + rest : rest;
  u.valid = !u.host.empty() && u.port > 0 && u.port <= 65535;
  return u;
}

// The value the server must return for our key: SHA-1 over the key and kGuid, 20 bytes, as 28
// base64 characters.
std::string ws_accept_key(const std::string& key) {
  const std::string text = key + kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof digest);
}

// The thread base comes first because the TCP client base is built on its loop.
WebSocketClient::WebSocketClient(EventLoopPtr loop)
    : detail::WebSocketLoopThread(loop),
      TcpClientEventLoopTmpl<WebSocketChannel>(thread.loop()),
      own_thread_(!loop) {
  http_req_ = std::make_shared<HttpRequest>();
  http_req_->set_flag(HttpRequest::kRedirect, false);
  ws_parser_.on_message = [this](uint8_t opcode, std::string& message) {
    // One feed can hold several frames, so messages that follow a close frame in the same read are
    // dropped here.
    if (phase_ != Phase::open) return;
    channel->setOpcode(opcode);
    if (onmessage) onmessage(message);
  };
  ws_parser_.on_control = [this](uint8_t opcode, std::string_view payload) {
    if (phase_ != Phase::open) return;
    if (opcode == WS_OPCODE_PING) {
      channel->send(payload.data(), payload.size(), WS_OPCODE_PONG);
    } else if (opcode == WS_OPCODE_CLOSE) {
      phase_ = Phase::closing;
      // The server's close is answered with its own payload, unless a close frame of ours already
      // went out and this is the reply to it.
      if (!channel->closeSent()) channel->send(payload.data(), payload.size(), WS_OPCODE_CLOSE);
      channel->close();
    }
  };
  ws_parser_.on_too_big = [this](uint64_t length) {
    if (onoversize) onoversize(length);
  };
}

WebSocketClient::~WebSocketClient() {
  // The loop thread runs callbacks that reach this object's members: it ends first.
  stop(true);
}

int WebSocketClient::open(const char* url, const http_headers& headers) {
  url_ = url ? url : "";
  const WebSocketUrl u = parse_ws_url(url_);
  key_ = new_key();
  // The parser stripped the brackets and the Host header needs them back: "::1" with port 8443
  // gives "[::1]:8443". A default port is left out.
  const bool v6 = u.host.find(':') != std::string::npos;
  std::string host_header = v6 ? "[" + u.host + "]" : u.host;
  if (u.port != (u.tls ? 443 : 80)) host_header += ":" + std::to_string(u.port);
  http_req_->url = url_;
  http_req_->headers.clear();
  request_ = "GET " + u.path + " HTTP/1.1\r\nHost: " + host_header +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key_ +
             "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : headers) {
    if (is_handshake_header(name)) continue;
    http_req_->headers[name] = value;
    request_ += name + ": " + value + "\r\n";
  }
  request_ += "\r\n";
  tls = u.tls;
  ws_parser_.set_max_payload(max_payload_);
  onConnection = [this](const WebSocketChannelPtr& ch) { onConnectionChange(ch); };
  if (!onMessage) onMessage = [this](const WebSocketChannelPtr& ch, Buffer* buf) { onRawData(ch, buf); };
  // A literal gets its socket here, while a name returns 0 and waits for connectStep. Port -1
  // marks a bad URL and keeps connectStep away from the resolver, so a bad URL's failure can
  // surface later, through onclose, even though open returned 0.
  const int rc = createsocket(u.valid ? u.port : -1, u.host.c_str());
  if (rc < 0) {
    hloge("createsocket %s:%d return %d!", u.host.c_str(), u.port, rc);
    return rc;
  }
  if (!own_thread_ || thread.isRunning()) {
    loop()->runInLoop([this] { connectStep(); });
  } else {
    thread.start(true, [this] {
      connectStep();
      return 0;
    });
  }
  return 0;
}

// Loop thread. Takes the place of startResolveThenConnect so that each direct connect result
// passes through finishConnectStep; unlike there, a failed resolution does not fall back to an
// earlier address.
void WebSocketClient::connectStep() {
  if (remote_port < 0 || remote_host.empty() || is_ipaddr(remote_host.c_str())) {
    finishConnectStep(startConnectWithAddr());
    return;
  }
  if (dns_query) loop()->cancelDns(dns_query);
  hdns_options options;
  options.family_mask = 3;
  options.timeout_ms = connect_timeout > 0 ? connect_timeout : 5000;
  options.retries = 2;
  options.use_cache = 1;
  dns_query = loop()->resolveDns(
      remote_host.c_str(),
      [this](int status, int count, const sockaddr_u* addrs) {
        dns_query = 0;
        if (status == 0 && count > 0) {
          remote_addr = addrs[0];
          sockaddr_set_port(&remote_addr, remote_port);
          finishConnectStep(startConnectWithAddr());
          return;
        }
        hloge("resolve %s failed, status=%d", remote_host.c_str(), status);
        failConnect();
      },
      &options);
  // No query was started, so the callback above will not report the failure.
  if (dns_query == 0) failConnect();
}

// A connect step that failed before the channel's handlers were installed (no socket, no
// TLS state) never reaches them; the client reports that end itself.
void WebSocketClient::finishConnectStep(int rc) {
  if (rc == 0) return;
  // Saved at once, since later calls may overwrite errno.
  const int saved_errno = errno;
  if (channel && channel->onclose) return;
  // -2 is createsocket's code for a refused socket, where errno says more: with EMFILE the stored
  // error is EMFILE. Other codes are kept as they are.
  connect_step_error_ = rc == -2 && saved_errno != 0 ? saved_errno : rc;
  reportClose();
}

void WebSocketClient::onConnectionChange(const WebSocketChannelPtr& ch) {
  if (ch->status() == Channel::CONNECTED) {
    // Messages go out whole; holding back their last segment for an acknowledgement only
    // adds a delay to every message.
    ch->setNoDelay(true);
    phase_ = Phase::handshake;
    http_resp_ = std::make_shared<HttpResponse>();
    http_parser_ = HttpParser::New(HTTP_CLIENT);
    http_parser_->InitResponse(http_resp_.get());
    // Bytes after the head are already frames, so the parser must leave them unread for onRawData.
    http_parser_->StopAfterHead();
    ch->write(request_.data(), request_.size());
    return;
  }
  if (ch->status() == Channel::CLOSED) reportClose();
}

void WebSocketClient::reportClose() {
  // A connection can end by more than one path; the flag lets onclose run for the first one.
  if (close_reported_) return;
  close_reported_ = true;
  phase_ = Phase::closing;
  if (onclose) onclose();
}

void WebSocketClient::onRawData(const WebSocketChannelPtr& ch, Buffer* buf) {
  const char* data = static_cast<const char*>(buf->data());
  size_t len = buf->size();
  if (phase_ == Phase::handshake) {
    const int n = http_parser_->FeedRecvData(data, len);
    if (n < 0 || http_parser_->GetState() == HP_ERROR) {
      hloge("websocket handshake response could not be parsed");
      phase_ = Phase::closing;
      ch->close();
      return;
    }
    const int state = http_parser_->GetState();
    // The head is still incomplete: the parser keeps what it has and the next read continues it.
    if (state != HP_MESSAGE_COMPLETE && state != HP_HEADERS_COMPLETE) return;
    if (http_resp_->status_code != 101) {
      hloge("server side could not upgrade to websocket: status_code=%d", http_resp_->status_code);
      phase_ = Phase::closing;
      ch->close();
      return;
    }
    if (http_resp_->GetHeader("Sec-WebSocket-Accept") != ws_accept_key(key_)) {
      hloge("Sec-WebSocket-Accept not match!");
      phase_ = Phase::closing;
      ch->close();
      return;
    }
    phase_ = Phase::open;
    if (onopen) onopen();
    // Frames may share a read with the head: of 200 bytes with a 150-byte head, n is 150 and the
    // last 50 go to the frame parser.
    data += n;
    len -= static_cast<size_t>(n);
  }
  // Checked again because a close during onopen may have moved phase_ on.
  if (phase_ != Phase::open || len == 0) return;
  if (ws_parser_.feed(data, len) != WebSocketParser::Result::ok && phase_ == Phase::open) {
    hloge("websocket protocol error from the server");
    phase_ = Phase::closing;
    // The connection fails: the server is told why in a close frame, then it ends at once.
    protocol_failure_ = ws_parser_.failure_code();
    if (!ch->closeSent()) {
      // The code goes out high byte first: 1002 is 0x03EA, sent as 03 EA.
      const char code[2] = {static_cast<char>(protocol_failure_ >> 8), static_cast<char>(protocol_failure_ & 0xFF)};
      ch->send(code, sizeof code, WS_OPCODE_CLOSE);
    }
    ch->close();
  }
}

int WebSocketClient::send(const char* data, size_t len, uint8_t opcode) {
  // For a host name there is no channel until it has resolved, and the result is -1.
  WebSocketChannelPtr ch = channel;
  if (!ch) return -1;
  return ch->send(data, len, opcode);
}

int WebSocketClient::sendHeld(const char* data, size_t len, uint8_t opcode, bool* held) {
  WebSocketChannelPtr ch = channel;
  if (!ch) return -1;
  return ch->send(data, len, opcode, true, held);
}

int WebSocketClient::flushHeld() {
  WebSocketChannelPtr ch = channel;
  return ch ? ch->flushHeld() : 0;
}

int WebSocketClient::close() {
  closed_ = true;
  closesocket();
  return 0;
}

void WebSocketClient::stop(bool wait) {
  closed_ = true;
  // On the loop thread, waiting for a queued task would block the very thread that has to run it,
  // so the channel is retired directly.
  if (own_thread_ && loop()->isInLoopThread()) {
    retireChannel();
  } else if (own_thread_ && thread.isRunning()) {
    // The loop frees its ios when its run ends: the channel lets go of its io on the loop
    // while both are alive.
    std::promise<void> done;
    loop()->queueInLoop([this, &done] {
      retireChannel();
      done.set_value();
    });
    done.get_future().wait_for(std::chrono::seconds(10));
  } else {
    // With a caller's loop, or a thread that is not running, the ordinary close is enough; that
    // loop is not stopped here.
    closesocket();
  }
  if (own_thread_) thread.stop(wait);
}

void WebSocketClient::retireChannel() {
  // The resolver's callback uses this object, so a pending query is cancelled even when no channel
  // exists yet.
  if (dns_query) loop()->cancelDns(dns_query);
  dns_query = 0;
  if (!channel) return;
  if (channel->isOpened()) hio_close_threadsafe(channel->io());
  channel.reset();
}

}  // namespace hv
