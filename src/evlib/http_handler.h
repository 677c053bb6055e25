#pragma once

// The server side of one HTTP connection, on its worker loop: feeds received bytes to the
// parser, reports each parser stage, dispatches complete requests, keeps the keep-alive
// time-out, and hands the connection over when its request is hijacked.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "evlib/hio.h"
#include "evlib/http_hijack.h"
#include "evlib/http_parser.h"
#include "evlib/http_response_writer.h"
#include "evlib/http_service.h"

// Errors that end a server connection.
constexpr int ERR_PARSE = 1018;               // bytes of a hijacked stream could not be taken
constexpr int ERR_INVALID_PROTOCOL = 1024;    // a hijack could not start

class HttpHandler {
 public:
  enum ProtocolType {
    UNKNOWN = 0,
    HTTP_V1 = 1,
    HTTP_V2 = 2,
    WEBSOCKET = 3,
    RAW = 4,
  };

  HttpHandler(hio_t* io, hv::HttpService* service);
  ~HttpHandler();
  HttpHandler(const HttpHandler&) = delete;
  HttpHandler& operator=(const HttpHandler&) = delete;

  // Bytes read from the connection. -1 ends the connection (`error` says why).
  int FeedRecvData(const char* data, size_t len);
  // The most input parsed between two looks at the owner's pause.
  static constexpr size_t kParseSlice = 16 * 1024;
  // Whether the input so far stops inside a request's body.
  bool inBody() const;
  // Takes the connection over after the current request head; `rest` is the input that came
  // after the head. 0, or -1 when it cannot start.
  int startHijack(const char* rest, size_t len);
  // The connection closed: hijacked owners hear of it.
  void onClose();
  // The peer ended its data (a half-close): the requests it sent whole are still answered.
  // 0 keeps the connection for them, -1 ends it now.
  int OnInputEnd();
  // A response ended: the input held behind it is parsed, and reading goes on. -1 ends the
  // connection (`error` says why, 0 for a peer that has nothing more to send).
  int ResumeHeld();
  // Set by the server: runs ResumeHeld on the connection's loop, guarded as a read is.
  std::function<void()> resume_held;
  // Loop thread: the connection's owner stops or lets reading (its queue is full, or its
  // script paused). The connection reads only while the owner lets it and no input is held
  // behind an answer; a taken-over connection's reading is its raw stream's.
  void set_owner_paused(bool paused);

  // Loop thread, taken-over connections: turns reading off or on (the raw stream's pause,
  // resume and cap).
  int readStart() { return hio_read_start(io); }
  int readStop() { return hio_read_stop(io); }

  hio_t* io;
  uint32_t io_id;
  hv::HttpService* service;
  ProtocolType protocol = HTTP_V1;
  int error = 0;

  std::unique_ptr<HttpParser> parser;
  hv::HttpContextPtr ctx;
  bool hijack_pending = false;
  bool keepalive = true;
  bool closing = false;
  std::shared_ptr<hv::detail::HttpHijackState> hijack;

 private:
  void newRequest();
  void onParserState(http_parser_state state, const char* data, size_t len);
  void onHeadersComplete();
  void handleRequest();
  bool responseInFlight() const;
  // Loop thread: something now waits for the current response's end (input held behind it,
  // or the peer's end of input), so that end must post the resume.
  void oweResume(bool recheck);
  // Runs `handler`'s resume on its loop, later, only while the handler and its connection
  // still exist: the end that asks for it may come from any thread.
  static void postResume(HttpHandler* handler, const std::weak_ptr<int>& alive, hloop_t* loop, uint32_t id);
  // Turns reading on or off as the owner's pause and the hold stand now.
  void applyReading();
  void startKeepAliveTimer();
  void stopKeepAliveTimer();
  static void onKeepAliveTimeout(htimer_t* timer);

  bool async_response_ = false;
  htimer_t* keepalive_timer_ = nullptr;
  // Input that came while a response was still being written, kept unparsed (reading stops)
  // until that response ends, so requests are answered one after another in their order.
  std::string held_;
  bool holding_ = false;
  bool owner_paused_ = false;
  bool held_for_owner_ = false;  // the held input waits for the owner, not for an answer
  bool input_ended_ = false;
  // The input failed to parse and the connection waits for its owner's close (the
  // service's keep_failed_connections): nothing more is parsed.
  bool failed_ = false;
  // Lives as long as the handler: a response's end, reported from any thread, reaches the
  // handler on its loop only while it exists.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // Whether a response's end must post the resume; shared with the writers' end callbacks,
  // which read it on whichever thread ends the response. Without it every end would wake the
  // loop for a resume that, with nothing held and the input open, does nothing.
  std::shared_ptr<std::atomic<bool>> resume_owed_ = std::make_shared<std::atomic<bool>>(false);
};
