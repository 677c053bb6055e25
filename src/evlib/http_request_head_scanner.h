#pragma once

// The head of an HTTP/1 request, checked strictly byte by byte before the parser reads it:
// a request line of method, target and "HTTP/d.d", header lines of a token name, a colon and
// a value of text, each line ended by CRLF or a bare LF, and an empty line. Every byte is
// judged once, by the state alone, so the verdict and the place where the head ends are the
// same however the bytes were cut. A line that one peer could read as another's (a CR not
// followed by LF, a folded line, control bytes, a malformed version) is refused here rather
// than read leniently: that difference between a front end and this server is how a second
// request is smuggled inside the first.

#include <cstddef>

class HttpRequestHeadScanner {
 public:
  enum class Status { kMore, kDone, kError };
  // What broke the head, for the parser to name.
  enum class Fault { kNone, kMethod, kTarget, kConstant, kVersion, kLfExpected, kHeaderToken, kStrict };

  // Reads head bytes from `data`; `*used` gets how many were looked at. kDone: the head ended
  // with byte `*used - 1`; kMore: all were head bytes, more are needed; kError: byte
  // `*used` may not be where it is (`fault()` says why), the ones before it were fine.
  Status Feed(const char* data, size_t len, size_t* used);
  void Reset() { *this = HttpRequestHeadScanner(); }
  bool done() const { return state_ == State::kDone; }
  Fault fault() const { return fault_; }

 private:
  enum class State {
    kLeading,       // empty lines before the request line
    kMethod,
    kBeforeTarget,  // spaces after the method
    kTarget,
    kBeforeVersion, // spaces after the target
    kVersion,       // "HTTP/" then a digit, a dot and a digit
    kVersionEnd,    // after the version: the line ends
    kRequestLineLf, // after the request line's CR: its LF
    kLineLf,        // after a header line's CR: its LF
    kLineStart,     // the start of a header line, or of the empty line
    kName,
    kValue,
    kEndLf,         // after the CR of the empty line
    kDone,
    kError,
  };

  Status fail(Fault fault);

  State state_ = State::kLeading;
  size_t version_at_ = 0;  // bytes of "HTTP/d.d" seen
  Fault fault_ = Fault::kNone;
};
