/*
 * Checks an HTTP/1 request head byte by byte, from blank lines before the method to the empty line
 * that ends the head, and keeps none of the bytes. Feed runs a state machine whose position lives
 * in state_ and version_at_, so a head may be split at any byte and the next call goes on from
 * there. The first byte that breaks the grammar goes through fail, which records the fault.
 * HttpParser feeds each piece here first and gives http_parser only the bytes accepted.
 */
#include "evlib/http_request_head_scanner.h"

#include "evlib/http_chars.h"

namespace {

using http_chars::is_text;
using http_chars::is_token;

// A request target is visible ASCII only: a tab, a form feed or a byte past ASCII is read as
// a separator by some peers and as part of the target by others.
bool is_target(unsigned char c) { return c > ' ' && c < 0x7f; }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

HttpRequestHeadScanner::Status HttpRequestHeadScanner::fail(Fault fault) {
  state_ = State::kError;
  fault_ = fault;
  return Status::kError;
}

// On kDone `used` counts the final LF: "GET / HTTP/1.1\r\n\r\nabc" gives 18 of 21. On a new fault
// it is the index of the refused byte, so everything before it was accepted.
HttpRequestHeadScanner::Status HttpRequestHeadScanner::Feed(const char* data, size_t len, size_t* used) {
  size_t at = 0;
  *used = 0;
  for (; at < len && state_ != State::kDone; ++at) {
    const auto c = static_cast<unsigned char>(data[at]);
    Status bad = Status::kMore;
    switch (state_) {
      case State::kLeading:
        if (c == '\r' || c == '\n') break;
        if (is_token(c)) {
          state_ = State::kMethod;
        } else {
          bad = fail(Fault::kMethod);
        }
        break;
      case State::kMethod:
        if (c == ' ') {
          state_ = State::kBeforeTarget;
        } else if (!is_token(c)) {
          bad = fail(Fault::kMethod);
        }
        break;
      case State::kBeforeTarget:
        if (c == ' ') break;
        if (is_target(c)) {
          state_ = State::kTarget;
        } else {
          bad = fail(Fault::kTarget);
        }
        break;
      case State::kTarget:
        if (c == ' ') {
          state_ = State::kBeforeVersion;
        } else if (c == '\r' || c == '\n') {
          bad = fail(Fault::kVersion);  // a request line without a version is no HTTP/1 one
        } else if (!is_target(c)) {
          bad = fail(Fault::kTarget);
        }
        break;
      case State::kBeforeVersion:
        // Extra spaces are skipped. The first other byte already belongs to the version, so it
        // falls through to be matched against the shape's 'H'.
        if (c == ' ') break;
        state_ = State::kVersion;
        [[fallthrough]];
      case State::kVersion: {
        static constexpr char kShape[] = "HTTP/d.d";
        const char want = kShape[version_at_];
        if (want == 'd' ? !is_digit(c) : c != static_cast<unsigned char>(want)) {
          // Indexes 0 to 4 are "HTTP/": "HTTQ" fails at 3 with kConstant, "HTTP/x" at 5 with
          // kVersion.
          bad = fail(version_at_ < 5 ? Fault::kConstant : Fault::kVersion);
        } else if (++version_at_ == sizeof kShape - 1) {
          state_ = State::kVersionEnd;
        }
        break;
      }
      case State::kVersionEnd:
        if (c == '\r') {
          state_ = State::kRequestLineLf;
        } else if (c == '\n') {
          state_ = State::kLineStart;
        } else {
          bad = fail(Fault::kVersion);
        }
        break;
      case State::kRequestLineLf:
        if (c != '\n') {
          bad = fail(Fault::kStrict);
        } else {
          state_ = State::kLineStart;
        }
        break;
      case State::kLineLf:
        if (c != '\n') {
          bad = fail(Fault::kLfExpected);
        } else {
          state_ = State::kLineStart;
        }
        break;
      case State::kLineStart:
        if (c == '\r') {
          state_ = State::kEndLf;
        } else if (c == '\n') {
          state_ = State::kDone;
        } else if (is_token(c)) {
          state_ = State::kName;
        } else {
          // White space here folds the line above into a header some peers never see.
          bad = fail(Fault::kHeaderToken);
        }
        break;
      case State::kName:
        // kLineStart took one token byte, so a name is never empty; in "Host : a" the space is
        // refused.
        if (c == ':') {
          state_ = State::kValue;
        } else if (!is_token(c)) {
          bad = fail(Fault::kHeaderToken);
        }
        break;
      case State::kValue:
        if (c == '\r') {
          state_ = State::kLineLf;
        } else if (c == '\n') {
          state_ = State::kLineStart;
        } else if (!is_text(c)) {
          bad = fail(Fault::kHeaderToken);
        }
        break;
      case State::kEndLf:
        if (c != '\n') {
          bad = fail(Fault::kStrict);
        } else {
          state_ = State::kDone;
        }
        break;
      case State::kDone:
      case State::kError:
        break;
    }
    if (bad == Status::kError) {
      *used = at;
      return bad;
    }
  }
  *used = at;
  // Reached only when the call began in kError, as a new fault returns inside the loop.
  if (state_ == State::kError) return Status::kError;
  return state_ == State::kDone ? Status::kDone : Status::kMore;
}
