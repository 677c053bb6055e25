#pragma once

// The server side of one HTTP connection, on its worker loop: feeds received bytes to the
// parser, reports each parser stage, dispatches complete requests, keeps the keep-alive
// time-out, and hands the connection over when its request is hijacked.

#include <cstdint>
#include <memory>

#include "evlib/hio.h"
#include "evlib/http_hijack.h"
#include "evlib/http_parser.h"
#include "evlib/http_response_writer.h"
#include "evlib/http_service.h"

// Errors that end a server connection.
constexpr int ERR_PARSE = 1018;               // bytes of a hijacked stream could not be taken
constexpr int ERR_INVALID_PROTOCOL = 1024;    // a hijack could not start
constexpr int ERR_REQUEST_IN_FLIGHT = 1400;   // a new request came while a response was written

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
  // Takes the connection over after the current request head; `rest` is the input that came
  // after the head. 0, or -1 when it cannot start.
  int startHijack(const char* rest, size_t len);
  // The connection closed: hijacked owners hear of it.
  void onClose();

  // Loop thread: turns reading off or on (the raw stream's pause, resume and cap).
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
  void startKeepAliveTimer();
  void stopKeepAliveTimer();
  static void onKeepAliveTimeout(htimer_t* timer);

  bool async_response_ = false;
  htimer_t* keepalive_timer_ = nullptr;
};
