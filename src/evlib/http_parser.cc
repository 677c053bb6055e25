#include "evlib/http_parser.h"

#include <http_parser.h>
#include <strings.h>

#include <cctype>
#include <cstring>

namespace {

HttpParser* self(http_parser* p) { return static_cast<HttpParser*>(p->data); }

// The code a Node.js parser gives for one of http_parser's errors: the same name where both
// have it, the URL's code for the URL's parts.
const char* node_error_code(enum http_errno error) {
  switch (error) {
    case HPE_OK:
      return nullptr;
    case HPE_INVALID_HOST:
    case HPE_INVALID_PORT:
    case HPE_INVALID_PATH:
    case HPE_INVALID_QUERY_STRING:
    case HPE_INVALID_FRAGMENT:
      return "HPE_INVALID_URL";
    case HPE_INVALID_EOF_STATE:
    case HPE_HEADER_OVERFLOW:
    case HPE_CLOSED_CONNECTION:
    case HPE_INVALID_VERSION:
    case HPE_INVALID_STATUS:
    case HPE_INVALID_METHOD:
    case HPE_INVALID_URL:
    case HPE_LF_EXPECTED:
    case HPE_INVALID_HEADER_TOKEN:
    case HPE_INVALID_CONTENT_LENGTH:
    case HPE_UNEXPECTED_CONTENT_LENGTH:
    case HPE_INVALID_CHUNK_SIZE:
    case HPE_INVALID_CONSTANT:
    case HPE_STRICT:
    case HPE_INVALID_TRANSFER_ENCODING:
      return http_errno_name(error);
    default:
      return "HPE_INVALID_HTTP_MESSAGE";
  }
}

bool has_white_space(const std::string& name) { return name.find_first_of(" \t") != std::string::npos; }

// Calls `fn` with each coding a Transfer-Encoding value lists, spaces trimmed, empty ones left out.
template <typename Fn>
void for_each_coding(const std::string& value, Fn fn) {
  size_t at = 0;
  while (at <= value.size()) {
    size_t end = value.find(',', at);
    if (end == std::string::npos) end = value.size();
    const size_t first = value.find_first_not_of(" \t", at);
    if (first != std::string::npos && first < end) {
      const size_t last = value.find_last_not_of(" \t", end - 1);
      fn(std::string_view(value).substr(first, last + 1 - first));
    }
    at = end + 1;
  }
}

bool is_chunked(std::string_view coding) {
  return coding.size() == 7 && strncasecmp(coding.data(), "chunked", 7) == 0;
}

// A control byte cannot begin a header value; http_parser checks every later byte itself.
bool bad_value_start(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && u != '\t') || u == 0x7f;
}

}  // namespace

std::unique_ptr<HttpParser> HttpParser::New(http_session_type type, int http_version) {
  if (http_version != 1) return nullptr;
  return std::make_unique<HttpParser>(type);
}

HttpParser::HttpParser(http_session_type type) : type_(type), parser_(std::make_unique<http_parser>()) {
  http_parser_init(parser_.get(), type == HTTP_SERVER ? HTTP_REQUEST : HTTP_RESPONSE);
  parser_->data = this;
}

HttpParser::~HttpParser() = default;

void HttpParser::reset_parse(HttpMessage* msg) {
  http_parser_init(parser_.get(), type_ == HTTP_SERVER ? HTTP_REQUEST : HTTP_RESPONSE);
  parser_->data = this;
  parsed_ = msg;
  state_ = HP_START_REQ_OR_RES;
  stop_after_head_ = false;
  error_reported_ = false;
  url_.clear();
  field_.clear();
  value_.clear();
  in_value_ = false;
  head_.Reset();
  has_host_ = false;
  te_lines_ = 0;
  te_value_.clear();
  in_chunked_body_ = false;
  status_line_.clear();
  status_line_done_ = false;
  chunked_.Reset();
  own_error_ = 0;
  own_code_ = nullptr;
}

int HttpParser::InitRequest(HttpRequest* req) {
  reset_parse(req);
  return 0;
}

int HttpParser::InitResponse(HttpResponse* res) {
  reset_parse(res);
  return 0;
}

int HttpParser::SubmitRequest(HttpRequest* req) {
  submitted_ = req;
  head_request_ = req->method == HTTP_HEAD_METHOD;
  send_stage_ = 0;
  return 0;
}

int HttpParser::SubmitResponse(HttpResponse* res) {
  submitted_ = res;
  send_stage_ = 0;
  return 0;
}

size_t HttpParser::GetSendData(const char** data, size_t* len) {
  sendbuf_.clear();
  if (submitted_ && send_stage_ == 0) {
    sendbuf_ = submitted_->Dump(true, false);
    send_stage_ = submitted_->body.empty() ? 2 : 1;
  } else if (submitted_ && send_stage_ == 1) {
    sendbuf_ = submitted_->body;
    send_stage_ = 2;
  }
  if (send_stage_ == 2 && sendbuf_.empty()) submitted_ = nullptr;
  *data = sendbuf_.data();
  *len = sendbuf_.size();
  return sendbuf_.size();
}

int HttpParser::FeedRecvData(const char* data, size_t len) {
  if (state_ == HP_ERROR) return -1;
  if (in_chunked_body_) return feed_chunked(data, len);
  if (type_ == HTTP_SERVER && !head_.done() && data && len > 0) return feed_request_head(data, len);
  if (type_ == HTTP_CLIENT && !status_line_done_ && data) note_status_line(data, len);
  return execute(data, len);
}

void HttpParser::note_status_line(const char* data, size_t len) {
  // "HTTP/x.y " and the code, with room to see what follows the code.
  constexpr size_t kEnough = 16;
  for (size_t i = 0; i < len && !status_line_done_; ++i) {
    const char c = data[i];
    if (status_line_.empty() && (c == '\r' || c == '\n')) continue;  // blank lines before the message
    if (c == '\r' || c == '\n' || status_line_.size() == kEnough) {
      status_line_done_ = true;
    } else {
      status_line_ += c;
    }
  }
}

// The code is three digits, one space after the version, ended by a space or the line's end:
// a code of one or two digits, or one a second space pushes away, is no status line.
bool HttpParser::status_code_well_formed() const {
  const size_t space = status_line_.find(' ');
  if (space == std::string::npos) return false;
  size_t digits = 0;
  while (space + 1 + digits < status_line_.size() && std::isdigit(static_cast<unsigned char>(status_line_[space + 1 + digits]))) {
    ++digits;
  }
  const size_t after = space + 1 + digits;
  return digits == 3 && (after == status_line_.size() || status_line_[after] == ' ');
}

int HttpParser::feed_request_head(const char* data, size_t len) {
  size_t used = 0;
  const HttpRequestHeadScanner::Status status = head_.Feed(data, len, &used);
  if (status == HttpRequestHeadScanner::Status::kMore) return execute(data, len);
  // http_parser reads the good bytes first, so that the message begins (or fails on its own
  // terms) the same way whether the fault came in this piece or a later one.
  const int n = used > 0 ? execute(data, used) : 0;
  if (state_ == HP_ERROR || n < 0) return -1;
  if (status == HttpRequestHeadScanner::Status::kError) {
    static constexpr struct {
      HttpRequestHeadScanner::Fault fault;
      http_errno error;
    } kFaults[] = {
        {HttpRequestHeadScanner::Fault::kMethod, HPE_INVALID_METHOD},
        {HttpRequestHeadScanner::Fault::kTarget, HPE_INVALID_URL},
        {HttpRequestHeadScanner::Fault::kConstant, HPE_INVALID_CONSTANT},
        {HttpRequestHeadScanner::Fault::kVersion, HPE_INVALID_VERSION},
        {HttpRequestHeadScanner::Fault::kLfExpected, HPE_LF_EXPECTED},
        {HttpRequestHeadScanner::Fault::kHeaderToken, HPE_INVALID_HEADER_TOKEN},
        {HttpRequestHeadScanner::Fault::kStrict, HPE_STRICT},
    };
    http_errno error = HPE_UNKNOWN;  // not reached: every fault is listed
    for (const auto& f : kFaults) {
      if (f.fault == head_.fault()) error = f.error;
    }
    fail(error, http_errno_name(error));
    return -1;
  }
  // The head ended at `used`, where http_parser, reading no byte the scanner refused, ends it
  // too; what follows is the body or the next message.
  if (static_cast<size_t>(n) < used || state_ == HP_MESSAGE_COMPLETE || used == len) return n;
  const int more = FeedRecvData(data + used, len - used);
  return more < 0 ? -1 : n + more;
}

int HttpParser::execute(const char* data, size_t len) {
  static const char kNothing[1] = {0};
  if (!data) data = kNothing;
  size_t n = http_parser_execute(parser_.get(), &settings(), data, len);
  const auto err = HTTP_PARSER_ERRNO(parser_.get());
  if (err == HPE_PAUSED) {
    // Paused at the end of a message; the caller starts the next one.
    http_parser_pause(parser_.get(), 0);
  } else if (err != HPE_OK) {
    enter(HP_ERROR);
  } else if (in_chunked_body_ && n < len) {
    const int more = feed_chunked(data + n, len - n);
    if (more > 0) n += static_cast<size_t>(more);
  }
  return static_cast<int>(n);
}

int HttpParser::feed_chunked(const char* data, size_t len) {
  if (len == 0) {
    fail(HPE_INVALID_EOF_STATE, "HPE_INVALID_EOF_STATE");  // the input ended inside the body
    return -1;
  }
  size_t used = 0;
  const HttpChunkedDecoder::Status status = chunked_.Feed(data, len, &used, *this);
  if (own_code_) {  // a trailer that may not be one
    fail(own_error_, own_code_);
    return -1;
  }
  switch (status) {
    case HttpChunkedDecoder::Status::kMore:
      break;
    case HttpChunkedDecoder::Status::kDone:
      in_chunked_body_ = false;
      parser_->upgrade = 0;  // set only to stop http_parser after the head
      enter(HP_MESSAGE_COMPLETE);
      break;
    case HttpChunkedDecoder::Status::kError:
      fail(HPE_INVALID_CHUNK_SIZE, chunked_.error_code());
      return -1;
  }
  return static_cast<int>(used);
}

void HttpParser::fail(int error, const char* code) {
  own_error_ = error;
  own_code_ = code;
  enter(HP_ERROR);
}

int HttpParser::refuse(int error, const char* code) {
  own_error_ = error;
  own_code_ = code;
  return -1;
}

const char* HttpParser::ErrorCode() const {
  if (own_code_) return own_code_;
  return node_error_code(HTTP_PARSER_ERRNO(parser_.get()));
}

int HttpParser::GetError() const {
  return own_error_ != 0 ? own_error_ : static_cast<int>(HTTP_PARSER_ERRNO(parser_.get()));
}

const char* HttpParser::StrError(int error) const {
  return http_errno_description(static_cast<enum http_errno>(error));
}

bool HttpParser::IsUpgrade() const { return parser_->upgrade != 0 && !in_chunked_body_; }

bool HttpParser::SwitchedProtocols() const {
  const auto* res = dynamic_cast<const HttpResponse*>(parsed_);
  return type_ == HTTP_CLIENT && res && state_ == HP_MESSAGE_COMPLETE && res->status_code == 101;
}

void HttpParser::enter(http_parser_state state, const char* data, size_t len) {
  if (state == HP_ERROR) {
    if (error_reported_) return;
    error_reported_ = true;
    if (!data && (data = ErrorCode())) len = std::strlen(data);
  }
  state_ = state;
  if (hook_) hook_(state, data, len);
  if (parsed_ && parsed_->http_cb) parsed_->http_cb(parsed_, state, data, len);
}

void HttpParser::commit_header() {
  if (!in_value_ && field_.empty()) return;
  // Spaces and tabs around a value are not part of it.
  const size_t first = value_.find_first_not_of(" \t");
  if (first == std::string::npos) {
    value_.clear();
  } else {
    value_.erase(value_.find_last_not_of(" \t") + 1);
    value_.erase(0, first);
  }
  if (strcasecmp(field_.c_str(), "Host") == 0) has_host_ = true;
  if (strcasecmp(field_.c_str(), "Transfer-Encoding") == 0) {
    ++te_lines_;
    te_value_ = value_;
  }
  if (parsed_) {
    parsed_->AddHeader(field_, value_);
    const char* cookie_field = parsed_->type == HTTP_RESPONSE_MESSAGE ? "Set-Cookie" : "Cookie";
    if (strcasecmp(field_.c_str(), cookie_field) == 0) {
      HttpCookie cookie;
      if (cookie.parse(value_)) parsed_->cookies.push_back(std::move(cookie));
    }
  }
  field_.clear();
  value_.clear();
  in_value_ = false;
}

int HttpParser::on_message_begin(http_parser* p) {
  self(p)->enter(HP_MESSAGE_BEGIN);
  return 0;
}

int HttpParser::on_url(http_parser* p, const char* at, size_t len) {
  HttpParser* h = self(p);
  h->state_ = HP_URL;
  h->url_.append(at, len);
  return 0;
}

int HttpParser::on_status(http_parser* p, const char* at, size_t len) {
  HttpParser* h = self(p);
  h->state_ = HP_STATUS;
  if (auto* res = dynamic_cast<HttpResponse*>(h->parsed_)) res->status_text.append(at, len);
  return 0;
}

int HttpParser::on_header_field(http_parser* p, const char* at, size_t len) {
  HttpParser* h = self(p);
  if (h->in_value_) h->commit_header();
  h->state_ = HP_HEADER_FIELD;
  h->field_.append(at, len);
  return 0;
}

int HttpParser::on_header_value(http_parser* p, const char* at, size_t len) {
  HttpParser* h = self(p);
  h->state_ = HP_HEADER_VALUE;
  // White space between a name and its colon makes a name no peer agrees on: one reads it
  // as the name, another as a different header, so the line is refused, on either side.
  if (!h->in_value_ && has_white_space(h->field_)) return h->refuse(HPE_INVALID_HEADER_TOKEN, "HPE_INVALID_HEADER_TOKEN");
  if (!h->in_value_ && len > 0 && bad_value_start(at[0])) {
    return h->refuse(HPE_INVALID_HEADER_TOKEN, "HPE_INVALID_HEADER_TOKEN");
  }
  h->in_value_ = true;
  h->value_.append(at, len);
  return 0;
}

int HttpParser::on_headers_complete(http_parser* p) {
  HttpParser* h = self(p);
  if (!h->in_value_ && has_white_space(h->field_)) return h->refuse(HPE_INVALID_HEADER_TOKEN, "HPE_INVALID_HEADER_TOKEN");
  h->commit_header();
  if (h->type_ == HTTP_SERVER) {
    // A request in another version than 1.0 or 1.1 is none this server speaks.
    if (p->http_major != 1 || p->http_minor > 1) return h->refuse(HPE_INVALID_VERSION, "HPE_INVALID_VERSION");
    // An HTTP/1.1 request names its host; without one the server answers 400. A request that
    // switches protocols (CONNECT, Upgrade) is its taker's to judge.
    if (p->http_minor == 1 && !p->upgrade && !h->has_host_) return h->refuse(HPE_UNKNOWN, kMissingHost);
  } else {
    // The versions a response may speak: any other is no HTTP this client reads.
    const unsigned major = p->http_major;
    const unsigned minor = p->http_minor;
    if (!((major == 1 && minor <= 1) || (major == 0 && minor == 9) || (major == 2 && minor == 0))) {
      return h->refuse(HPE_INVALID_VERSION, "HPE_INVALID_VERSION");
    }
    if (!h->status_code_well_formed()) return h->refuse(HPE_INVALID_STATUS, "HPE_INVALID_STATUS");
  }
  if (HttpMessage* msg = h->parsed_) {
    msg->http_major = p->http_major;
    msg->http_minor = p->http_minor;
    if (auto* req = dynamic_cast<HttpRequest*>(msg)) {
      req->method = p->method;
      req->url = h->url_;
      // The URL fills the path, and the scheme, host and port of an absolute URL; the
      // request keeps exactly the headers that came with it.
      const bool had_host = req->headers.find("Host") != req->headers.end();
      req->ParseUrl();
      if (!had_host) req->headers.erase(req->headers.find("Host"));
    } else if (auto* res = dynamic_cast<HttpResponse*>(msg)) {
      res->status_code = p->status_code;
    }
  }
  // A request's body length must be certain: Transfer-Encoding comes once and ends with
  // chunked (a folded one was refused above). Anything else could frame the body one way
  // here and another way in a proxy in front, and is refused before the request is seen.
  if (h->type_ == HTTP_SERVER && !h->transfer_encoding_ok()) {
    return h->refuse(HPE_INVALID_TRANSFER_ENCODING, "HPE_INVALID_TRANSFER_ENCODING");
  }
  h->enter(HP_HEADERS_COMPLETE);
  if (h->stop_after_head_) return 2;
  // A server treats a request that asks for another protocol as an ordinary one unless its
  // owner took the connection over (StopAfterHead above).
  if (h->type_ == HTTP_SERVER) p->upgrade = 0;
  // A response to HEAD, and one with status 1xx, 204 or 304, ends with its head whatever
  // its length headers say; reading a body would wait for bytes that never come. A code
  // below 100 names no such class: its body is framed as any other's.
  if (h->type_ == HTTP_CLIENT) {
    const unsigned status = p->status_code;
    if (h->head_request_ || (status >= 100 && status < 200) || status == 204 || status == 304) return 1;
  }
  // A chunked body is read by the strict decoder: http_parser stops after the head (and
  // reports the message complete, which is not passed on). A response whose last coding is
  // chunked is chunked whatever came before it ("chunked, chunked" too, which http_parser
  // would read to the close instead).
  if ((p->flags & F_CHUNKED) || (h->type_ == HTTP_CLIENT && h->last_coding_chunked())) {
    h->in_chunked_body_ = true;
    return 2;
  }
  return 0;
}

int HttpParser::on_body(http_parser* p, const char* at, size_t len) {
  self(p)->deliver_body(at, len);
  return 0;
}

void HttpParser::deliver_body(const char* at, size_t len) {
  state_ = HP_BODY;
  if (hook_) hook_(HP_BODY, at, len);
  if (HttpMessage* msg = parsed_) {
    if (msg->http_cb) {
      msg->http_cb(msg, HP_BODY, at, len);
    } else {
      msg->body.append(at, len);
    }
  }
}

int HttpParser::on_message_complete(http_parser* p) {
  HttpParser* h = self(p);
  if (h->in_chunked_body_) return 0;  // the head only: the decoder reads the body
  h->commit_header();  // the last trailer line
  h->enter(HP_MESSAGE_COMPLETE);
  // One message per call: the caller sees where it ended and starts the next.
  http_parser_pause(p, 1);
  return 0;
}

int HttpParser::on_chunk_header(http_parser* p) {
  self(p)->enter(HP_CHUNK_HEADER);
  return 0;
}

int HttpParser::on_chunk_complete(http_parser* p) {
  self(p)->enter(HP_CHUNK_COMPLETE);
  return 0;
}

const http_parser_settings& HttpParser::settings() {
  static const http_parser_settings table = [] {
    http_parser_settings t{};
    t.on_message_begin = on_message_begin;
    t.on_url = on_url;
    t.on_status = on_status;
    t.on_header_field = on_header_field;
    t.on_header_value = on_header_value;
    t.on_headers_complete = on_headers_complete;
    t.on_body = on_body;
    t.on_message_complete = on_message_complete;
    t.on_chunk_header = on_chunk_header;
    t.on_chunk_complete = on_chunk_complete;
    return t;
  }();
  return table;
}

bool HttpParser::transfer_encoding_ok() const {
  if (te_lines_ == 0) return true;
  if (te_lines_ > 1) return false;
  int chunked = 0;
  bool last_chunked = false;
  for_each_coding(te_value_, [&](std::string_view coding) {
    last_chunked = is_chunked(coding);
    if (last_chunked) ++chunked;
  });
  return chunked == 1 && last_chunked;
}

bool HttpParser::last_coding_chunked() const {
  bool last_chunked = false;
  for_each_coding(te_value_, [&](std::string_view coding) { last_chunked = is_chunked(coding); });
  return last_chunked;
}

void HttpParser::OnChunkHeader(uint64_t) { enter(HP_CHUNK_HEADER); }

void HttpParser::OnChunkData(const char* data, size_t len) { deliver_body(data, len); }

void HttpParser::OnChunkComplete() { enter(HP_CHUNK_COMPLETE); }

// Trailers stay apart from the head's headers whatever their names: a trailer never changes
// what the head said. Those that would frame, route or size the message refuse it.
void HttpParser::OnTrailer(std::string_view name, std::string_view value) {
  if (own_code_) return;
  auto is = [name](const char* n) { return name.size() == std::strlen(n) && strncasecmp(name.data(), n, name.size()) == 0; };
  if (is("Content-Length")) {
    refuse(HPE_INVALID_CONTENT_LENGTH, "HPE_INVALID_CONTENT_LENGTH");
  } else if (is("Transfer-Encoding")) {
    refuse(HPE_INVALID_TRANSFER_ENCODING, "HPE_INVALID_TRANSFER_ENCODING");
  } else if (is("Host")) {
    refuse(HPE_INVALID_HEADER_TOKEN, "HPE_INVALID_HEADER_TOKEN");
  } else if (parsed_) {
    parsed_->trailers.emplace_back(name, value);
  }
}
