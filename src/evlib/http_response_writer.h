#pragma once

// Writes the response to one request on a server connection, from any thread: the head
// once, then a plain or chunked body, then the end. Writes go straight to the connection's
// locked write path.

#include <atomic>
#include <functional>
#include <memory>

#include "evlib/channel.h"
#include "evlib/http_message.h"

namespace hv {

class HttpResponseWriter : public SocketChannel {
 public:
  enum State {
    SEND_BEGIN = 0,
    SEND_HEADER = 1,
    SEND_BODY = 2,
    SEND_CHUNKED = 3,
    SEND_CHUNKED_END = 4,
    SEND_END = 5,
  };

  // The writer uses `io` without taking over its callbacks, which stay the server's.
  HttpResponseWriter(hio_t* io, HttpResponsePtr resp);

  HttpResponsePtr response;
  std::atomic<int> state{SEND_BEGIN};
  // SEND_END once End ran.
  std::atomic<int> end{SEND_BEGIN};
  // The request was HEAD: heads go out, bodies do not.
  bool head_only = false;
  // The body goes in chunks. Set by the caller that frames the response (its head names the
  // coding), or by a chunk written before the head; Begin clears it. Body writes follow it and
  // never the head's lines.
  bool chunked = false;
  // Deferred-end mode: nothing is written; the head and body are collected in `response`,
  // and End hands it to this handler.
  std::function<void(const HttpResponsePtr& resp)> end_handler;
  // Called by End and EndWhole, on whichever thread ends the response, once its bytes are
  // queued: the connection may then read the request that waits behind it.
  std::function<void()> on_end;

  int Begin();
  int WriteStatus(int status_code);
  int WriteHeader(const char* key, const char* value);
  // Writes the head (once), after setting the given header when there is one.
  int EndHeaders(const char* key = nullptr, const char* value = nullptr);
  // One chunk; no bytes (len 0) writes the last chunk. Before the head, the head goes out
  // first with "Transfer-Encoding: chunked".
  int WriteChunked(const char* buf, int len = -1);
  // Body bytes; before the head they are collected into the response, after it written (as
  // a chunk when `chunked`).
  int WriteBody(const char* buf, int len = -1);
  int WriteResponse(HttpResponse* resp);
  // Ends a chunked response with the last chunk, the trailer lines and the final empty line.
  int EndChunkedWithTrailers(const http_headers& trailers);
  // Finishes the response (the whole of it when nothing was written yet) and closes the
  // connection when the response is not keep-alive. Later calls do nothing.
  int End(const char* buf = nullptr, int len = -1);

  // Ends a response nothing was written of with its whole bytes (head and body), made by the
  // caller, in one write; closes the connection after them unless `keep_alive`. -1 when the
  // writer already wrote, collects for an end handler, or lost its connection.
  int EndWhole(const std::string& bytes, bool keep_alive);

  bool isEnded() const { return end.load() == SEND_END; }

 private:
  int send(const std::string& bytes);
  // End's writes once it owns the end.
  int finish(const char* buf, int len);
};

}  // namespace hv
