#pragma once

// HTTP/1 messages: requests and responses with their headers, cookies and body, and how they
// are written out as a head.
//
// Headers live in a table keyed without regard to letter case (one value per name, the
// spelling under which a name was first stored is kept). Beside it a message keeps an ordered
// list of (name, value) pairs, so repeated headers ("Set-Cookie") and the order in which they
// were set survive; the table stays the authority on which names are present.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Case-insensitive ordering of header names (ASCII letters only, as HTTP names are ASCII).
struct StringCaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// The header table. Its `find` looks a name up without regard to letter case.
using http_headers = std::map<std::string, std::string, StringCaseLess>;
using http_header_list = std::vector<std::pair<std::string, std::string>>;

enum http_session_type {
  HTTP_CLIENT = 0,
  HTTP_SERVER = 1,
};

enum http_message_type {
  HTTP_REQUEST_MESSAGE = 0,
  HTTP_RESPONSE_MESSAGE = 1,
};

// The stages of parsing one message, reported to the message's and the server's state hooks.
enum http_parser_state {
  HP_START_REQ_OR_RES = 0,
  HP_MESSAGE_BEGIN = 1,
  HP_URL = 2,
  HP_STATUS = 3,
  HP_HEADER_FIELD = 4,
  HP_HEADER_VALUE = 5,
  HP_HEADERS_COMPLETE = 6,
  HP_CHUNK_HEADER = 7,
  HP_BODY = 8,
  HP_CHUNK_COMPLETE = 9,
  HP_MESSAGE_COMPLETE = 10,
  HP_ERROR = 11,
};

// Request methods, numbered as the HTTP/1 parser numbers them.
enum http_method_e {
  HTTP_DELETE_METHOD = 0,
  HTTP_GET_METHOD = 1,
  HTTP_HEAD_METHOD = 2,
  HTTP_POST_METHOD = 3,
  HTTP_PUT_METHOD = 4,
  HTTP_CONNECT_METHOD = 5,
  HTTP_OPTIONS_METHOD = 6,
  HTTP_TRACE_METHOD = 7,
  HTTP_PATCH_METHOD = 28,
};

// The reason phrase of a status code; "<unknown>" for a code without one.
const char* http_status_str(int status_code);
// The name of a method number ("<unknown>" for others), and the number of a name (-1 if none).
const char* http_method_str(int method);
int http_method_enum(std::string_view name);

// The current time in the HTTP date format, recomputed at most once a second per thread.
const char* http_cached_date();

// A Content-Length value as a number: decimal digits only, at least one, at most 2^63 - 1
// (the largest length a transfer, a file or a script counts in its signed 64 bits); nothing
// for any other text.
std::optional<uint64_t> http_content_length_value(std::string_view text);

// Whether a message keeps its connection, given its "Connection" value (none: no such header).
bool http_keep_alive(std::optional<std::string_view> connection, unsigned short http_major,
                     unsigned short http_minor);

// One header line as a listed head has it.
using http_header_line = std::pair<std::string_view, std::string_view>;

// Whether the comma-separated header value names `token` (any case, spaces trimmed).
bool http_value_has_token(std::string_view value, std::string_view token);
// Whether the last coding a Transfer-Encoding value lists is chunked, which is what frames a
// body in chunks (an earlier chunked does not).
bool http_last_coding_chunked(std::string_view value);

// A response head written straight from its lines, without a header table: the bytes
// HttpResponse::Dump(true, false) writes for a response with kHeadersAsSet that suppresses
// "Date", has no cookies, and whose table holds exactly the listed names, each with its last
// listed value (as AddHeader leaves them): the status line (`status_text`, else the code's
// phrase), the lines in order and the empty line. Nothing is filled in: the caller frames it.
void http_dump_listed_response_head(std::string& out, unsigned short http_major, unsigned short http_minor,
                                    int status_code, std::string_view status_text,
                                    const std::vector<http_header_line>& lines);

// One chunk of a chunked body appended to `out`: its size in hex, the bytes and the line end.
void http_append_chunk(std::string& out, const char* data, size_t size);

// A cookie as sent in "Cookie" (name and value) or "Set-Cookie" (with its attributes).
struct HttpCookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  std::string expires;
  int max_age = 0;
  bool secure = false;
  bool httponly = false;
  std::string samesite;

  // Reads "name=value; Attr=...; Secure; HttpOnly". False when no name=value pair leads.
  bool parse(std::string_view text);
  std::string dump() const;
};

class HttpMessage;
using http_state_cb = std::function<void(HttpMessage* msg, http_parser_state state, const char* data, size_t len)>;

class HttpMessage {
 public:
  static constexpr uint32_t kOrderedHeaders = 1u << 0;
  // The head goes out with the headers its maker set and no others: the maker frames the
  // message, so neither "Content-Type" nor "Content-Length" is filled in.
  static constexpr uint32_t kHeadersAsSet = 1u << 1;

  explicit HttpMessage(http_message_type type) : type(type) {}
  virtual ~HttpMessage() = default;

  http_message_type type;
  unsigned short http_major = 1;
  unsigned short http_minor = 1;
  http_headers headers;
  http_header_list header_list;
  // The trailer fields after a chunked body, in order; never merged into the headers.
  http_header_list trailers;
  std::vector<HttpCookie> cookies;
  std::string body;
  // Bit 0 (kOrderedHeaders): SetHeader keeps the list in step and DumpHeaders writes in list
  // order.
  uint32_t message_flags = 0;
  // Called by the parser at each stage of this message; while set, body bytes go to it and
  // are not kept in `body`.
  http_state_cb http_cb;

  bool ordered_headers() const { return (message_flags & kOrderedHeaders) != 0; }
  void set_ordered_headers(bool on) { set_message_flag(kOrderedHeaders, on); }
  void set_message_flag(uint32_t bit, bool on) { message_flags = on ? (message_flags | bit) : (message_flags & ~bit); }

  // The value of `name`, or `defvalue` when absent.
  std::string GetHeader(std::string_view name, const std::string& defvalue = "") const;
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);

  // "Content-Type" without parameters, lower-cased; empty when absent.
  std::string ContentType() const;
  // The announced "Content-Length", else the body size.
  size_t ContentLength() const;
  void SetBody(std::string_view text) { body.assign(text); }
  const std::string& Body() const { return body; }

  bool IsChunked() const;
  bool IsKeepAlive() const;
  bool IsUpgrade() const;

  // A body without a content type gets "text/plain"; only when there is a body and unless
  // kHeadersAsSet.
  void FillContentType();
  // Sets "Content-Length" from the body unless the message is chunked, already announces
  // a length or has kHeadersAsSet; an empty request body announces nothing.
  void FillContentLength();

  // Appends the header lines, cookies included. `list_first` writes in list order even
  // without kOrderedHeaders (streamed request heads always do).
  void DumpHeaders(std::string& out, bool list_first = false);
  virtual std::string Dump(bool with_headers, bool with_body) = 0;
  virtual void Reset();
};

class HttpRequest : public HttpMessage {
 public:
  static constexpr uint32_t kRedirect = 1u << 0;
  static constexpr uint32_t kProxy = 1u << 1;
  static constexpr uint32_t kCancel = 1u << 2;
  static constexpr uint32_t kSuppressDefaultHeaders = 1u << 3;

  static constexpr const char* kDefaultUserAgent =
      "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/63.0.3239.132 "
      "Safari/537.36";

  HttpRequest() : HttpMessage(HTTP_REQUEST_MESSAGE) { Init(); }
  // A request that starts without the default headers, as SuppressDefaultHeaders(true) leaves
  // it, without making them first.
  explicit HttpRequest(bool suppress_default_headers) : HttpMessage(HTTP_REQUEST_MESSAGE) {
    if (suppress_default_headers) request_flags = kSuppressDefaultHeaders;
    Init();
  }

  int method = HTTP_GET_METHOD;
  std::string url;
  std::string scheme;
  std::string host;
  int port = 80;
  std::string path;
  std::string query;
  int timeout = 60;          // s
  int connect_timeout = 10;  // s
  int retry_count = 1;
  int retry_delay = 1000;  // ms
  uint32_t request_flags = 0;

  bool redirect() const { return (request_flags & kRedirect) != 0; }
  bool proxy() const { return (request_flags & kProxy) != 0; }
  bool cancel() const { return (request_flags & kCancel) != 0; }
  bool suppress_default_headers() const { return (request_flags & kSuppressDefaultHeaders) != 0; }
  void set_flag(uint32_t bit, bool on) { request_flags = on ? (request_flags | bit) : (request_flags & ~bit); }

  // The request defaults, and "User-Agent" and "Accept" unless they are suppressed.
  void Init();
  void Reset() override;
  void SuppressDefaultHeaders(bool suppress);

  const char* Method() const { return http_method_str(method); }
  // Splits `url` into scheme, host, port, path and query (a relative URL keeps the request's
  // scheme, host and port) and sets "Host" when the table lacks it.
  void ParseUrl();
  // The path with its query ("/" when empty).
  std::string FullPath() const;
  bool IsHttps() const;
  std::string Dump(bool with_headers, bool with_body) override;
};

class HttpResponse : public HttpMessage {
 public:
  static constexpr uint32_t kSuppressDate = 1u << 0;

  HttpResponse() : HttpMessage(HTTP_RESPONSE_MESSAGE) {}

  int status_code = 200;
  std::string status_text;
  uint32_t response_flags = 0;

  bool suppress_date() const { return (response_flags & kSuppressDate) != 0; }
  void set_suppress_date(bool on) {
    response_flags = on ? (response_flags | kSuppressDate) : (response_flags & ~kSuppressDate);
  }

  // Stored with every CR and LF turned into a space.
  void SetStatusText(std::string_view text);
  // The custom text when set, else the standard phrase of the code.
  std::string status_message() const;
  void Reset() override;
  std::string Dump(bool with_headers, bool with_body) override;
};

using HttpRequestPtr = std::shared_ptr<HttpRequest>;
using HttpResponsePtr = std::shared_ptr<HttpResponse>;
