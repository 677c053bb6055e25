#pragma once

// The HTTP/1 parser of the event library, for either side of a connection: a client
// serialises its request and parses the response, a server parses requests and serialises
// its responses. Input may arrive in pieces of any size; each piece reports how much of it
// belonged to the current message, which ends at its last byte, so the caller starts the next
// message with the rest.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "evlib/http_chunked_decoder.h"
#include "evlib/http_message.h"
#include "evlib/http_request_head_scanner.h"

struct http_parser;
struct http_parser_settings;

class HttpParser : private HttpChunkedDecoder::Listener {
 public:
  // Called at each stage of the message being parsed, before the parser's own handling of it.
  using StateHook = std::function<void(http_parser_state state, const char* data, size_t len)>;

  // A parser for `type`'s side; null for any version but HTTP/1.
  static std::unique_ptr<HttpParser> New(http_session_type type = HTTP_CLIENT, int http_version = 1);

  explicit HttpParser(http_session_type type);
  ~HttpParser();
  HttpParser(const HttpParser&) = delete;
  HttpParser& operator=(const HttpParser&) = delete;

  http_session_type type() const { return type_; }

  // Starts parsing a new message into `req` (server side) or `res` (client side).
  int InitRequest(HttpRequest* req);
  int InitResponse(HttpResponse* res);
  // Queues a message to send: its head, then its body, come out of GetSendData. A request
  // for HEAD makes the response parsed next have no body.
  int SubmitRequest(HttpRequest* req);
  int SubmitResponse(HttpResponse* res);
  // The next piece to send, valid until the next call; 0 when nothing is left.
  size_t GetSendData(const char** data, size_t* len);

  // Parses bytes of the current message and returns how many belonged to it (fewer than
  // `len` when the message ended inside the piece, or on an error). A call without bytes
  // tells the parser that the input ended: a body that runs to the end of the input is then
  // complete.
  int FeedRecvData(const char* data, size_t len);

  void SetStateHook(StateHook hook) { hook_ = std::move(hook); }
  // The message ends after its head: no body and no further message is parsed.
  void StopAfterHead() { stop_after_head_ = true; }

  int GetState() const { return state_; }
  bool IsComplete() const { return state_ == HP_MESSAGE_COMPLETE; }
  bool WantRecv() const { return state_ != HP_MESSAGE_COMPLETE && state_ != HP_ERROR; }
  bool WantSend() const { return send_stage_ < 2; }
  // The parser's own error number (0: none).
  int GetError() const;
  const char* StrError(int error) const;
  // The error as a Node.js parser names its code ("HPE_INVALID_HEADER_TOKEN", ...); null while
  // there is none. The state hooks get it as the data of HP_ERROR.
  const char* ErrorCode() const;
  // The code of a refused HTTP/1.1 request that names no host: the server itself answers it
  // with 400 rather than reporting a malformed message.
  static constexpr const char* kMissingHost = "HPE_MISSING_HOST";
  // The parsed message asked for a protocol switch, or used CONNECT, and the parser handed
  // the rest of the input back.
  bool IsUpgrade() const;
  // A 101 response: whether or not it names the protocol it switches to, what follows its
  // head on the connection is not HTTP, and the parser hands that back too.
  bool SwitchedProtocols() const;

 private:
  static const http_parser_settings& settings();
  static int on_message_begin(http_parser* p);
  static int on_url(http_parser* p, const char* at, size_t len);
  static int on_status(http_parser* p, const char* at, size_t len);
  static int on_header_field(http_parser* p, const char* at, size_t len);
  static int on_header_value(http_parser* p, const char* at, size_t len);
  static int on_headers_complete(http_parser* p);
  static int on_body(http_parser* p, const char* at, size_t len);
  static int on_message_complete(http_parser* p);
  static int on_chunk_header(http_parser* p);
  static int on_chunk_complete(http_parser* p);

  void enter(http_parser_state state, const char* data = nullptr, size_t len = 0);
  void commit_header();
  // Fails the message from inside an http_parser callback (which then returns nonzero).
  int refuse(int error, const char* code);
  // http_parser over `data`, one message at most; a chunked body goes to the decoder.
  int execute(const char* data, size_t len);
  // A request's head is checked by the strict scanner before http_parser reads it.
  int feed_request_head(const char* data, size_t len);
  void reset_parse(HttpMessage* msg);
  void deliver_body(const char* at, size_t len);
  void fail(int error, const char* code);
  bool transfer_encoding_ok() const;
  bool last_coding_chunked() const;
  // The chunked body, read by the strict decoder once the head is parsed; -1 on an error.
  int feed_chunked(const char* data, size_t len);
  // A response's status line up to its code, which http_parser reads leniently.
  void note_status_line(const char* data, size_t len);
  bool status_code_well_formed() const;

  void OnChunkHeader(uint64_t size) override;
  void OnChunkData(const char* data, size_t len) override;
  void OnChunkComplete() override;
  void OnTrailer(std::string_view name, std::string_view value) override;

  http_session_type type_;
  std::unique_ptr<http_parser> parser_;
  HttpMessage* parsed_ = nullptr;
  HttpMessage* submitted_ = nullptr;
  StateHook hook_;
  int state_ = HP_START_REQ_OR_RES;
  bool stop_after_head_ = false;
  bool head_request_ = false;
  bool error_reported_ = false;
  std::string url_;
  std::string field_;
  std::string value_;
  bool in_value_ = false;
  HttpRequestHeadScanner head_;
  bool has_host_ = false;
  // The Transfer-Encoding lines of a request's head.
  int te_lines_ = 0;
  std::string te_value_;
  bool in_chunked_body_ = false;
  std::string status_line_;
  bool status_line_done_ = false;
  HttpChunkedDecoder chunked_;
  int own_error_ = 0;  // an error found here rather than by http_parser
  const char* own_code_ = nullptr;
  int send_stage_ = 2;  // 0 head, 1 body, 2 nothing
  std::string sendbuf_;
};
