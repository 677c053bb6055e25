#pragma once

// I/O objects: one non-blocking, close-on-exec socket of a loop, watched for readiness.
//
// An io is kept by its loop for the descriptor's number and reused when the number comes
// back, so a pointer to it stays valid for the loop's life; each (re)initialisation gives it
// a new 32-bit id. Work posted from another thread carries the id and is looked up again on
// the loop, so it never reaches a socket that reused the descriptor.
//
// Loop thread only, unless said otherwise. Callbacks run on the loop thread, except the
// write callback of a write that went out whole at once (on the writing thread).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "evlib/hio_bytes.h"
#include "evlib/hloop.h"
#include "evlib/hssl.h"
#include "evlib/sockaddr_u.h"

struct hio_s;
using hio_t = hio_s;

enum hio_type_e {
  HIO_TYPE_TCP = 1,
  HIO_TYPE_UDP = 2,
};

// Error numbers of the library besides errno values.
constexpr int ERR_OVER_LIMIT = 1022;
constexpr int ERR_NEW_SSL_CTX = 1041;    // the default TLS client context could not be made
constexpr int ERR_NEW_SSL = 1042;        // the TLS state of the connection could not be made
constexpr int ERR_SSL_HANDSHAKE = 1043;  // the handshake or the peer's verification failed

constexpr size_t HIO_DEFAULT_MAX_WRITE_BUFSIZE = 16u * 1024 * 1024;
constexpr int HIO_DEFAULT_CONNECT_TIMEOUT = 10000;  // ms
constexpr int HIO_DEFAULT_CLOSE_TIMEOUT = 60000;    // ms
constexpr int HIO_DEFAULT_HANDSHAKE_TIMEOUT = 120000;  // ms, an accepted TLS connection's handshake
constexpr size_t HIO_DEFAULT_READBUF_SIZE = 64 * 1024;
// The most an io's own buffer grows to (see hio_set_readbuf_growth).
constexpr size_t HIO_MAX_READBUF_SIZE = 1024 * 1024;

using hread_cb = void (*)(hio_t* io, void* buf, int readbytes);
using hwrite_cb = void (*)(hio_t* io, const void* buf, int writebytes);
using hclose_cb = void (*)(hio_t* io);
using hconnect_cb = void (*)(hio_t* io);
using haccept_cb = void (*)(hio_t* io);
using hend_cb = void (*)(hio_t* io);

// The byte path of an io. The default sends and receives plain bytes; a TLS io installs its
// own. Both return the byte count, 0 for end of stream (recv), or -1 with errno set
// (EAGAIN/EWOULDBLOCK: try again when the socket is ready).
class hio_transport {
 public:
  virtual ~hio_transport() = default;
  virtual ssize_t recv(hio_t* io, void* buf, size_t len) = 0;
  virtual ssize_t send(hio_t* io, const void* buf, size_t len) = 0;
  // Received bytes the transport holds that the socket's readiness will not announce.
  virtual bool has_pending() { return false; }
  // The orderly end of the stream, sent just before the socket closes (TLS: close-notify).
  virtual void close_notify() {}
};

// A new socket of `family` (AF_INET or AF_INET6), non-blocking and close-on-exec, as an io
// of the loop; null with errno set when the system refuses.
hio_t* hio_create_socket(hloop_t* loop, int family, hio_type_e type);
// The io of an existing descriptor (made non-blocking and close-on-exec), initialised when
// it is not yet in use.
hio_t* hio_get(hloop_t* loop, int fd, hio_type_e type = HIO_TYPE_TCP);
// The open io that carries `id` on this loop, else null.
hio_t* hio_find(hloop_t* loop, uint32_t id);

uint32_t hio_id(const hio_t* io);  // any thread
int hio_fd(const hio_t* io);
hio_type_e hio_type(const hio_t* io);
hloop_t* hio_loop(const hio_t* io);
bool hio_is_opened(const hio_t* io);  // any thread
bool hio_is_closed(const hio_t* io);  // any thread
int hio_error(const hio_t* io);
void hio_set_error(hio_t* io, int error);
const sockaddr_u* hio_localaddr(hio_t* io);
// The peer: set before a connect; for UDP the source of the datagram being read.
const sockaddr_u* hio_peeraddr(const hio_t* io);
void hio_set_peeraddr(hio_t* io, const sockaddr_u* addr);

void hio_set_context(hio_t* io, void* ctx);
void* hio_context(const hio_t* io);
void hio_setcb_read(hio_t* io, hread_cb cb);
void hio_setcb_write(hio_t* io, hwrite_cb cb);
void hio_setcb_close(hio_t* io, hclose_cb cb);
void hio_setcb_connect(hio_t* io, hconnect_cb cb);
hclose_cb hio_getcb_close(const hio_t* io);
void hio_setcb_accept(hio_t* io, haccept_cb cb);
// The peer has ended its sending side of a half-open connection (see hio_set_allow_half_open).
void hio_setcb_end(hio_t* io, hend_cb cb);
void hio_set_transport(hio_t* io, std::unique_ptr<hio_transport> transport);
hio_transport* hio_get_transport(const hio_t* io);

// Reads go into the caller's buffer when one is set (it must outlive the reads), else into
// the io's own 64 KiB buffer.
void hio_set_readbuf(hio_t* io, void* buf, size_t len);
// Loop thread: a read that fills the io's own buffer then grows it, up to
// HIO_MAX_READBUF_SIZE: a connection taking a large upload reads it in fewer, larger chunks,
// each a wake and an event less. Off until set; the grown buffer goes when the io closes.
void hio_set_readbuf_growth(hio_t* io, bool grow);
// Refused (-1) once the io is closed, or once a half-open io has seen the peer's end.
int hio_read_start(hio_t* io);
int hio_read_stop(hio_t* io);

// Any thread. Sends what the socket takes now and queues the rest (sent as the socket
// drains). Returns `len` when the bytes were sent or queued; -1 when the io is closed, when
// sending fails (the io is then closed with that errno), or when the queued bytes would pass
// the io's bound (error ERR_OVER_LIMIT, the io is closed).
int hio_write(hio_t* io, const void* buf, size_t len);
// Any thread: as hio_write, but -1 unless the io still carries `id`.
int hio_write_id(hio_t* io, uint32_t id, const void* buf, size_t len);
// Any thread: as hio_write_id, but what the socket does not take now is queued by taking the
// bytes over rather than copying them (a large body is not copied twice on its way out).
int hio_write_id(hio_t* io, uint32_t id, hio_bytes&& bytes);
// Any thread: the bytes waiting in the write queue.
size_t hio_write_bufsize(hio_t* io);
void hio_set_max_write_bufsize(hio_t* io, size_t size);
// UDP: one datagram to `addr` (or to the peer address); the byte count or -1.
int hio_sendto(hio_t* io, const void* buf, size_t len, const sockaddr_u* addr = nullptr);

// Starts a non-blocking connect to the peer address; the connect callback follows, or the
// close callback with the error (ETIMEDOUT once the connect time-out passes). A connect that
// fails at once records errno, returns -1 and closes the io from a later event.
int hio_connect(hio_t* io);
void hio_set_connect_timeout(hio_t* io, int timeout_ms);  // 0: the default
void hio_set_close_timeout(hio_t* io, int timeout_ms);

// Closes the io. Bytes still queued are written first (up to the close time-out) unless the
// io has an error. From another thread the close is posted with the io's id.
int hio_close(hio_t* io);
// Any thread: closes without waiting for queued bytes. From another thread the close is
// posted with the io's id and 0 is returned.
int hio_close_threadsafe(hio_t* io);
// A listening socket's io: accepts connections as they come; each becomes an io of the loop
// that carries the listener's context and accept callback, which is called once the
// connection is ready (after the TLS handshake on a TLS listener). When the process runs
// out of descriptors the listener drops new peers (one line in the log per such spell)
// and takes them again once a descriptor is free; connections already open are served on.
int hio_accept(hio_t* listen_io);
// A listener's connections that close before they are ready (a TLS handshake that failed,
// a peer gone during it) never reach the accept callback: `cb(io)` runs for each of them
// instead, just before the close, with hio_error and hio_peeraddr telling what and who.
void hio_setcb_accept_fail(hio_t* listen_io, haccept_cb cb);
// `cb(io)` runs for each connection of the listener as soon as it is accepted, before any TLS
// handshake: an owner that bounds its connections counts (or closes) them here, so that
// those still in their handshake count too. A connection it closes goes no further.
void hio_setcb_accept_start(hio_t* listen_io, haccept_cb cb);
// A TLS listener's bound on each accepted connection's handshake (0: the default, 120 s).
// One that takes longer is closed with ETIMEDOUT (reported to the accept-fail callback).
void hio_set_handshake_timeout(hio_t* listen_io, int timeout_ms);

// TLS on an io: the connection runs its handshake once connected (clients) or accepted
// (servers) and the connect or accept callback follows it. A failed handshake closes the io
// with ERR_SSL_HANDSHAKE. A client io without a context uses the process's default client
// context (verifying against the system trust), made on first need.
int hio_enable_ssl(hio_t* io);
bool hio_is_ssl(const hio_t* io);
// A context the caller keeps alive while the io uses it.
int hio_set_ssl_ctx(hio_t* io, hssl_ctx_t ctx);
// A context made from `opt` for this io alone, freed when the io closes. 0, or ERR_NEW_SSL_CTX.
int hio_new_ssl_ctx(hio_t* io, const hssl_ctx_opt_t* opt);
hssl_ctx_t hio_get_ssl_ctx(const hio_t* io);
// The connection state once the handshake started; null before.
hssl_t hio_get_ssl(const hio_t* io);
// Clients: the server name sent and verified.
int hio_set_hostname(hio_t* io, const char* hostname);
const char* hio_get_hostname(const hio_t* io);

// Half-open connections (plain TCP ios): with the flag, the peer's end of its data stops
// reading and calls the end callback once, and the io stays open for writing. Null is ignored.
void hio_set_allow_half_open(hio_t* io, bool allow);
// Loop thread: shuts the sending side at once (queued bytes are not waited for). 0 when done
// or done before; -1 for a null, closed or non-TCP io, or when shutdown fails (the io is then
// closed with that error).
int hio_shutdown_write(hio_t* io);
// Any thread: as hio_shutdown_write, posted with the io's id from other threads (0 then).
int hio_shutdown_write_threadsafe(hio_t* io);
// Loop thread (posted from others): closes once the queued bytes are sent, as the end of a
// finished exchange rather than a cut.
int hio_close_ended(hio_t* io);
// Whether the sending side ended in good order (hio_close_ended, hio_end_write), and whether
// the peer ended its data: what a close listener reads to tell an orderly end from a cut.
bool hio_output_ended(const hio_t* io);
bool hio_input_ended(const hio_t* io);
// Loop thread: ends the sending side once the bytes queued before have been sent (at once
// when none wait). An io that cannot half-close (TLS, not TCP) closes after them instead.
void hio_end_write(hio_t* io);

// Any thread: runs `cb(io)` on the io's loop, only while the io still carries the id it has
// now (a socket that reused the descriptor is left alone).
void hio_post(hio_t* io, std::function<void(hio_t*)> cb);
