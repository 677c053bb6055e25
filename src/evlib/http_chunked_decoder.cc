/*
 * Decodes an HTTP/1 chunked body incrementally, one state machine step at a time, so input may be
 * split at any byte. Feed carries the state, the size being read, the bytes left in the chunk and
 * the current trailer line from call to call, and reports chunk headers, data and trailers to the
 * listener as they are recognised. Framing is strict: a bare LF is refused wherever CRLF is due.
 * The first error is final.
 */
#include "evlib/http_chunked_decoder.h"

#include <algorithm>

#include "evlib/http_chars.h"

namespace {

using http_chars::is_text;
using http_chars::is_token;

// Gives 0 to 15, or -1 for a byte that is no hex digit, which the size states take as the possible
// end of the number.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

HttpChunkedDecoder::Status HttpChunkedDecoder::fail(const char* why, const char* code) {
  state_ = State::kError;
  error_ = why;
  error_code_ = code;
  return Status::kError;
}

// On success, used is the count of bytes consumed; after kDone it stops short of whatever follows
// the body. On an error it stays 0, though the listener may already have received callbacks from
// this same call.
HttpChunkedDecoder::Status HttpChunkedDecoder::Feed(const char* data, size_t len, size_t* used, Listener& listener) {
  size_t at = 0;
  *used = 0;
  if (state_ == State::kError) return Status::kError;
  while (at < len && state_ != State::kDone) {
    const auto c = static_cast<unsigned char>(data[at]);
    switch (state_) {
      case State::kSize:
      case State::kSizeMore: {
        const int digit = hex_value(c);
        if (digit >= 0) {
          // A size past 2^60 can be no real body; it would overflow below.
          if (size_ >> 60) return fail("chunk size too large", "HPE_INVALID_CHUNK_SIZE");
          // Digits arrive high first: "1A" goes 0, 1, 26. As the guard looks before the shift, 16
          // significant digits fit and a 17th fails, while leading zeros cost nothing.
          size_ = (size_ << 4) | static_cast<uint64_t>(digit);
          state_ = State::kSizeMore;
        } else if (state_ == State::kSize) {
          return fail("invalid character in chunk size", "HPE_INVALID_CHUNK_SIZE");
        } else if (c == ';') {
          state_ = State::kExtension;
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == '\n') {
          return fail("missing CR after chunk size", "HPE_CR_EXPECTED");
        } else {
          return fail("invalid character in chunk size", "HPE_INVALID_CHUNK_SIZE");
        }
        ++at;
        break;
      }
      case State::kExtension:
        if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (!is_text(c)) {
          // The count is not reset between chunks, so the limit covers the extensions of the whole
          // body.
          return fail("invalid character in chunk extension", "HPE_STRICT");
        } else if (++extension_bytes_ > kMaxExtensionBytes) {
          return fail("chunk extensions too large", "HPE_CHUNK_EXTENSIONS_OVERFLOW");
        }
        ++at;
        break;
      case State::kSizeLf:
        if (c != '\n') return fail("missing LF after chunk size", "HPE_LF_EXPECTED");
        ++at;
        listener.OnChunkHeader(size_);
        if (size_ == 0) {
          state_ = State::kTrailerStart;
        } else {
          left_ = size_;
          state_ = State::kData;
        }
        break;
      case State::kData: {
        // Both operands are at least 1 here, because a zero size goes to the trailers instead, so
        // the loop always advances. With 10 bytes left and 4 available, 4 are passed on and 6
        // remain for the next call.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, len - at));
        listener.OnChunkData(data + at, take);
        at += take;
        left_ -= take;
        if (left_ == 0) state_ = State::kDataCr;
        break;
      }
      case State::kDataCr:
        if (c != '\r') return fail("missing CRLF after chunk data", c == '\n' ? "HPE_CR_EXPECTED" : "HPE_STRICT");
        state_ = State::kDataLf;
        ++at;
        break;
      case State::kDataLf:
        if (c != '\n') return fail("missing CRLF after chunk data", "HPE_STRICT");
        ++at;
        listener.OnChunkComplete();
        // New digits are shifted into the old value, so the next size must start from zero.
        size_ = 0;
        state_ = State::kSize;
        break;
      case State::kTrailerStart:
        if (c == '\r') {
          state_ = State::kEndLf;
          ++at;
          break;
        }
        // A trailer line that starts with a name (no folded continuation of the last one).
        if (!is_token(c)) return fail("invalid trailer field", c == '\n' ? "HPE_CR_EXPECTED" : "HPE_INVALID_HEADER_TOKEN");
        // The byte is not consumed: kTrailer reads it again, stores it and counts it.
        line_.clear();
        state_ = State::kTrailer;
        break;
      case State::kTrailer:
        if (c == '\r') {
          state_ = State::kTrailerLf;
        } else if (!is_text(c)) {
          return fail("invalid character in trailer field", c == '\n' ? "HPE_CR_EXPECTED" : "HPE_INVALID_HEADER_TOKEN");
        } else if (++trailer_bytes_ > kMaxTrailerBytes) {
          return fail("trailer fields too large", "HPE_HEADER_OVERFLOW");
        } else {
          line_.push_back(static_cast<char>(c));
        }
        ++at;
        break;
      case State::kTrailerLf: {
        if (c != '\n') return fail("missing LF after trailer field", "HPE_LF_EXPECTED");
        ++at;
        const size_t colon = line_.find(':');
        if (colon == std::string::npos || colon == 0) return fail("invalid trailer field", "HPE_INVALID_HEADER_TOKEN");
        const std::string_view name(line_.data(), colon);
        if (!std::all_of(name.begin(), name.end(), [](char n) { return is_token(static_cast<unsigned char>(n)); })) {
          return fail("invalid trailer field", "HPE_INVALID_HEADER_TOKEN");
        }
        std::string_view value(line_);
        value.remove_prefix(colon + 1);
        const size_t first = value.find_first_not_of(" \t");
        value = first == std::string_view::npos ? std::string_view() : value.substr(first);
        // For an all-blank value find_last_not_of gives npos, and npos + 1 wraps to 0, leaving an
        // empty value.
        value = value.substr(0, value.find_last_not_of(" \t") + 1);
        // Both views point into line_, which the next trailer line overwrites, so a listener must
        // copy what it keeps.
        listener.OnTrailer(name, value);
        state_ = State::kTrailerStart;
        break;
      }
      case State::kEndLf:
        if (c != '\n') return fail("missing LF after trailer section", "HPE_LF_EXPECTED");
        ++at;
        // Completes the zero-size chunk, after its trailers have been reported.
        listener.OnChunkComplete();
        state_ = State::kDone;
        break;
      case State::kDone:
      case State::kError:
        break;
    }
  }
  *used = at;
  return state_ == State::kDone ? Status::kDone : Status::kMore;
}
