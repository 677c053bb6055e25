#pragma once

// The chunked body of an HTTP/1.1 message, read strictly: each chunk is a hex size, optional
// extensions (bounded in total), CRLF, exactly `size` bytes of data and exactly CRLF; the last
// chunk (size 0) is followed by trailer fields and an empty line. Anything else ends the
// message as an error: a body framed loosely is how one message gets smuggled inside another,
// so no bare LF and no stray byte is taken as a line end here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class HttpChunkedDecoder {
 public:
  class Listener {
   public:
    virtual void OnChunkHeader(uint64_t size) = 0;
    virtual void OnChunkData(const char* data, size_t len) = 0;
    virtual void OnChunkComplete() = 0;
    virtual void OnTrailer(std::string_view name, std::string_view value) = 0;

   protected:
    ~Listener() = default;
  };

  enum class Status { kMore, kDone, kError };

  // Extension bytes a message may carry over all its chunks, and trailer bytes.
  static constexpr size_t kMaxExtensionBytes = 16 * 1024;
  static constexpr size_t kMaxTrailerBytes = 80 * 1024;

  // Reads the body from `data`; `*used` gets the bytes that belonged to it. kDone: the body
  // ended at `*used` (the rest is the next message's); kMore: all taken, more is needed;
  // kError: the framing is broken (`error()` says how).
  Status Feed(const char* data, size_t len, size_t* used, Listener& listener);
  void Reset() { *this = HttpChunkedDecoder(); }
  const char* error() const { return error_; }
  // The error's code, as a Node.js parser names it ("HPE_INVALID_CHUNK_SIZE", ...).
  const char* error_code() const { return error_code_; }

 private:
  enum class State {
    kSize,
    kSizeMore,
    kExtension,
    kSizeLf,
    kData,
    kDataCr,
    kDataLf,
    kTrailerStart,
    kTrailer,
    kTrailerLf,
    kEndLf,
    kDone,
    kError,
  };

  Status fail(const char* why, const char* code);

  State state_ = State::kSize;
  uint64_t size_ = 0;
  uint64_t left_ = 0;
  size_t extension_bytes_ = 0;
  size_t trailer_bytes_ = 0;
  std::string line_;
  const char* error_ = nullptr;
  const char* error_code_ = nullptr;
};
