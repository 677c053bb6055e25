/*
 * Turns the calls that make up one response into bytes on the connection, with `state` recording
 * how far it has got and so which calls still apply. Body bytes given before the head wait in
 * `response`, so that End can send head and body together; later ones are written as they come,
 * plain or as chunks. With an end handler set, End passes the collected `response` on instead. End
 * and EndWhole compete for `end`, so that one call finishes the response.
 */
#include "evlib/http_response_writer.h"

#include <cstring>

namespace hv {

namespace {

// A negative `len` means NUL-terminated text; a null buffer counts as empty whatever `len` says.
size_t length_of(const char* buf, int len) {
  if (!buf) return 0;
  return len < 0 ? std::strlen(buf) : static_cast<size_t>(len);
}

}  // namespace

HttpResponseWriter::HttpResponseWriter(hio_t* io, HttpResponsePtr resp) : response(std::move(resp)) {
  io_ = io;
  id_ = io ? hio_id(io) : 0;
  status_.store(io ? CONNECTED : CLOSED);
}

int HttpResponseWriter::send(const std::string& bytes) {
  if (bytes.empty()) return 0;
  return write(bytes.data(), bytes.size());
}

// Rearms `state`, `end` and `chunked` for another response; `response`, `head_only` and the
// handlers stay as they were.
int HttpResponseWriter::Begin() {
  state = SEND_BEGIN;
  end = SEND_BEGIN;
  chunked = false;
  return 0;
}

int HttpResponseWriter::WriteStatus(int status_code) {
  response->status_code = status_code;
  return 0;
}

int HttpResponseWriter::WriteHeader(const char* key, const char* value) {
  response->SetHeader(key, value);
  return 0;
}

int HttpResponseWriter::EndHeaders(const char* key, const char* value) {
  if (state != SEND_BEGIN) return -1;
  if (key && value) response->SetHeader(key, value);
  state = SEND_HEADER;
  // The state has already moved on, so a second call fails in this mode too.
  if (end_handler) return 0;
  return send(response->Dump(true, false));
}

int HttpResponseWriter::WriteChunked(const char* buf, int len) {
  const size_t n = length_of(buf, len);
  if (state == SEND_BEGIN) {
    // Set ahead of the head so that later WriteBody calls come here too.
    chunked = true;
    const int ret = EndHeaders("Transfer-Encoding", "chunked");
    if (ret < 0) return ret;
  }
  if (end_handler) {
    response->body.append(buf ? buf : "", n);
    state = n == 0 ? SEND_CHUNKED_END : SEND_CHUNKED;
    return static_cast<int>(n);
  }
  if (n == 0) {
    state = SEND_CHUNKED_END;
    return send("0\r\n\r\n");
  }
  state = SEND_CHUNKED;
  if (head_only) return static_cast<int>(n);
  std::string chunk;
  http_append_chunk(chunk, buf, n);
  return send(chunk);
}

int HttpResponseWriter::WriteBody(const char* buf, int len) {
  if (chunked) return WriteChunked(buf, len);
  const size_t n = length_of(buf, len);
  // Before the head the state stays SEND_BEGIN, which is how End knows that the whole response is
  // still to be sent.
  if (state == SEND_BEGIN || end_handler) {
    response->body.append(buf ? buf : "", n);
    return static_cast<int>(n);
  }
  state = SEND_BODY;
  if (head_only || n == 0) return static_cast<int>(n);
  return write(buf, n);
}

int HttpResponseWriter::WriteResponse(HttpResponse* resp) {
  if (!resp) return -1;
  state = SEND_BODY;
  return send(resp->Dump(true, !head_only));
}

// Leaves `end` unclaimed: End must still follow, to run `on_end` and to close a connection that is
// not kept alive.
int HttpResponseWriter::EndChunkedWithTrailers(const http_headers& trailers) {
  if (end_handler) return -1;
  if (state == SEND_BEGIN) {
    chunked = true;
    const int ret = EndHeaders("Transfer-Encoding", "chunked");
    if (ret < 0) return ret;
  }
  if (state != SEND_HEADER && state != SEND_CHUNKED) return -1;
  std::string text = "0\r\n";
  if (!trailers.empty()) {
    HttpResponse holder;
    holder.headers = trailers;
    std::string lines;
    holder.DumpHeaders(lines);
    // An empty response announces "Content-Length: 0"; trailers never carry it.
    static constexpr std::string_view kZeroLength = "Content-Length: 0\r\n";
    if (const size_t at = lines.find(kZeroLength); at != std::string::npos) lines.erase(at, kZeroLength.size());
    text += lines;
  }
  text += "\r\n";
  state = SEND_CHUNKED_END;
  return send(text);
}

int HttpResponseWriter::End(const char* buf, int len) {
  int expected = SEND_BEGIN;
  if (!end.compare_exchange_strong(expected, SEND_END)) return 0;
  // Comes before the connection check, so the handler gets the response even when the connection
  // is gone.
  if (end_handler) {
    if (buf) response->body.append(buf, length_of(buf, len));
    state = SEND_END;
    end_handler(response);
    if (on_end) on_end();
    return 0;
  }
  if (!isConnected()) {
    state = SEND_END;
    return -1;
  }
  const int ret = finish(buf, len);
  if (on_end) on_end();
  return ret;
}

int HttpResponseWriter::finish(const char* buf, int len) {
  const bool keep_alive = response->IsKeepAlive();
  int ret = 0;
  switch (state.load()) {
    case SEND_BEGIN:
      if (buf) response->body.append(buf, length_of(buf, len));
      ret = WriteResponse(response.get());
      break;
    case SEND_HEADER:
    case SEND_BODY:
      if (buf) ret = WriteBody(buf, len);
      break;
    case SEND_CHUNKED:
      if (buf) ret = WriteChunked(buf, len);
      // An empty `buf` has already written the last chunk and moved the state on; checking again
      // keeps a second one from going out.
      if (state == SEND_CHUNKED) ret = WriteChunked(nullptr, 0);
      break;
    default:
      break;
  }
  state = SEND_END;
  if (!keep_alive) close(true, true);
  return ret;
}

int HttpResponseWriter::EndWhole(const std::string& bytes, bool keep_alive) {
  // Refusing before `end` is claimed leaves End free to finish the response.
  if (end_handler || state != SEND_BEGIN) return -1;
  int expected = SEND_BEGIN;
  if (!end.compare_exchange_strong(expected, SEND_END)) return 0;
  if (!isConnected()) {
    state = SEND_END;
    return -1;
  }
  state = SEND_BODY;
  const int ret = send(bytes);
  state = SEND_END;
  if (!keep_alive) close(true, true);
  if (on_end) on_end();
  return ret;
}

}  // namespace hv
