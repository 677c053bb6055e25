/*
 * Ties a C++ channel to an hio_t: the constructor stores the object as the io's context and
 * installs static callbacks, which find the channel again through that context and run its handler
 * if one is set. Writing, reading, connecting and closing first pass isOpened, which compares the
 * recorded id with the io's current one. The destructor takes the callbacks off again.
 */
#include "evlib/channel.h"

namespace hv {

Channel::Channel(hio_t* io) : io_(io) {
  if (!io_) return;
  id_ = hio_id(io_);
  status_.store(OPENED);
  hio_set_context(io_, this);
  hio_setcb_read(io_, on_read);
  hio_setcb_write(io_, on_write);
  hio_setcb_close(io_, on_close);
  hio_setcb_end(io_, on_end);
}

Channel::~Channel() { detach(); }

bool Channel::isOpened() const {
  return io_ && status() < DISCONNECTED && hio_id(io_) == id_ && hio_is_opened(io_);
}

Channel* Channel::from(hio_t* io) { return static_cast<Channel*>(hio_context(io)); }

// Cuts the io's callbacks away from this channel while the io is still the recorded one.
void Channel::detach() {
  // A second channel made on the same io shares its id, so the context check is what keeps that
  // channel's callbacks in place.
  if (!io_ || hio_id(io_) != id_ || hio_context(io_) != this) return;
  hio_set_context(io_, nullptr);
  hio_setcb_read(io_, nullptr);
  hio_setcb_write(io_, nullptr);
  hio_setcb_close(io_, nullptr);
  hio_setcb_connect(io_, nullptr);
  hio_setcb_end(io_, nullptr);
}

void Channel::on_end(hio_t* io) {
  Channel* channel = from(io);
  if (channel && channel->onend) channel->onend();
}

int Channel::write(const void* data, size_t size) {
  if (!isOpened()) return -1;
  return hio_write_id(io_, id_, data, size);
}

int Channel::write(hio_bytes&& bytes) {
  if (!isOpened()) return -1;
  return hio_write_id(io_, id_, std::move(bytes));
}

int Channel::startRead() { return isOpened() ? hio_read_start(io_) : -1; }
int Channel::stopRead() { return isOpened() ? hio_read_stop(io_) : -1; }

int Channel::close(bool async, bool ended) {
  if (!isOpened()) return -1;
  // Set before the io is touched, so isOpened fails from here on: a second close returns -1 and
  // further writes are refused.
  status_.store(CLOSED);
  if (!onclose && hio_context(io_) == this) hio_setcb_close(io_, nullptr);
  if (async) {
    // The posted function captures only the flag, so the channel may be destroyed before it runs.
    hio_post(io_, [ended](hio_t* io) { ended ? hio_close_ended(io) : hio_close(io); });
    return 0;
  }
  return ended ? hio_close_ended(io_) : hio_close(io_);
}

void Channel::on_read(hio_t* io, void* buf, int readbytes) {
  Channel* self = from(io);
  if (!self || !self->onread) return;
  Buffer b{buf, static_cast<size_t>(readbytes)};
  self->onread(&b);
}

void Channel::on_write(hio_t* io, const void* buf, int writebytes) {
  Channel* self = from(io);
  if (!self || !self->onwrite) return;
  Buffer b{const_cast<void*>(buf), static_cast<size_t>(writebytes)};
  self->onwrite(&b);
}

void Channel::on_close(hio_t* io) {
  Channel* self = from(io);
  if (!self) return;
  self->status_.store(CLOSED);
  if (self->onclose) self->onclose();
}

int SocketChannel::startConnect(int timeout_ms) {
  if (!isOpened()) return -1;
  hio_set_connect_timeout(io_, timeout_ms);
  hio_setcb_connect(io_, on_connect);
  // Stored before hio_connect, so that a connect callback run inside that call would not have its
  // CONNECTED overwritten.
  status_.store(CONNECTING);
  return hio_connect(io_);
}

void SocketChannel::on_connect(hio_t* io) {
  auto* self = static_cast<SocketChannel*>(from(io));
  if (!self) return;
  self->status_.store(CONNECTED);
  if (self->onconnect) self->onconnect();
}

}  // namespace hv
