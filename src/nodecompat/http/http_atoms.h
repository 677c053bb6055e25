#pragma once

// The property names the server natives define, read and write on every request and
// response, as the engine's atoms. Each name's atom is made once per context rather than
// looked up from its text on every use, which hashes and compares the text each time.

#include <quickjs.h>

#include <cstddef>

namespace NodeCompat::Qjs {

enum class HttpAtom : int {
  Read,
  Method,
  Url,
  HttpVersion,
  HttpVersionMajor,
  HttpVersionMinor,
  Complete,
  Aborted,
  Upgrade,
  Headers,
  HeadersDistinct,
  RawHeaders,
  Trailers,
  TrailersDistinct,
  RawTrailers,
  StatusCode,
  StatusMessage,
  HeadersSent,
  Finished,
  StrictContentLength,
  SendDate,
  Req,
  Res,
  Socket,
  Connection,
  Once,
  // The methods every server response carries, in the order they are defined on it.
  SetHeader,
  GetHeader,
  HasHeader,
  GetHeaderNames,
  GetRawHeaderNames,
  GetHeaders,
  RemoveHeader,
  AppendHeader,
  SetHeaders,
  AddTrailers,
  WriteContinue,
  WriteProcessing,
  WriteEarlyHints,
  ValidateWrite,
  ValidateEnd,
  Write,
  WriteHead,
  WriteHeader,
  FlushHeaders,
  Final,
  Destroy,
  Count
};

// The atoms of one context. They stay valid until the context's http state is released
// (cleanup_http_context), which frees them while the context still lives.
class HttpAtomTable {
 public:
  explicit HttpAtomTable(JSContext* ctx);
  ~HttpAtomTable();
  HttpAtomTable(const HttpAtomTable&) = delete;
  HttpAtomTable& operator=(const HttpAtomTable&) = delete;

  JSAtom operator[](HttpAtom name) const { return atoms_[static_cast<size_t>(name)]; }

 private:
  JSContext* ctx_;
  JSAtom atoms_[static_cast<size_t>(HttpAtom::Count)];
};

// The context's table, made on first use; throws qjs::exception when an atom cannot be made.
const HttpAtomTable& http_atoms(JSContext* ctx);

}  // namespace NodeCompat::Qjs
