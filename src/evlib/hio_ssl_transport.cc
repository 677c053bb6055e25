/*
 * Carries an io's bytes over TLS by handing each receive, send, pending check and close-notify to
 * one hssl connection, which it owns and frees. A mutex spans each of those calls, because writes
 * may come from other threads while the loop reads.
 */
#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>

#include "evlib/hevent.h"

namespace {

class hio_ssl_transport : public hio_transport {
 public:
  explicit hio_ssl_transport(hssl_t ssl) : ssl_(ssl) {}
  ~hio_ssl_transport() override { hssl_free(ssl_); }

  ssize_t recv(hio_t*, void* buf, size_t len) override {
    std::lock_guard lock(mutex_);
    // The cut to INT32_MAX keeps the int conversion from overflowing; a longer request just moves
    // fewer bytes.
    return hssl_read(ssl_, buf, static_cast<int>(std::min<size_t>(len, INT32_MAX)));
  }

  ssize_t send(hio_t*, const void* buf, size_t len) override {
    std::lock_guard lock(mutex_);
    return hssl_write(ssl_, buf, static_cast<int>(std::min<size_t>(len, INT32_MAX)));
  }

  void close_notify() override {
    std::lock_guard lock(mutex_);
    hssl_close_notify(ssl_);
  }

  bool has_pending() override {
    std::lock_guard lock(mutex_);
    return hssl_pending(ssl_) > 0;
  }

 private:
  std::mutex mutex_;
  hssl_t ssl_;
};

}  // namespace

std::unique_ptr<hio_transport> hio_ssl_transport_new(hssl_t ssl) { return std::make_unique<hio_ssl_transport>(ssl); }
