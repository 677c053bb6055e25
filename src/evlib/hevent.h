#pragma once

// The records behind hloop_t, htimer_t and hio_t, shared by the library's own files only.

#include <uv.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "evlib/hio.h"
#include "evlib/hloop.h"

struct hdns_context;

struct htimer_s {
  hloop_t* loop = nullptr;
  uv_timer_t uv;
  htimer_cb cb = nullptr;
  uint32_t timeout_ms = 0;
  uint32_t repeat = 1;
  void* userdata = nullptr;
  bool deleted = false;
};

struct hloop_s {
  uv_loop_t uv;
  uv_async_t wake;
  int flags = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<long> tid{0};
  void* userdata = nullptr;
  // Runs once per iteration before the loop waits for I/O (hloop_set_before_wait).
  uv_prepare_t before_wait;
  hevent_cb before_wait_cb;
  // Bumped by every I/O callback and every batch of posted events: the run keeps polling
  // without sleeping for a short window after the last change (hloop_run).
  uint64_t activity = 0;

  // Posted events; drained whole at each wake, since several sends may give one wake.
  std::mutex event_mutex;
  std::deque<hevent_cb> events;
  bool accepting_events = true;  // false once the loop is being freed

  std::vector<std::unique_ptr<hio_t>> ios;  // by descriptor number
  std::unordered_map<uint32_t, hio_t*> ios_by_id;
  std::unordered_map<htimer_t*, std::unique_ptr<htimer_t>> timers;
  hdns_context* dns = nullptr;
};

struct hio_write_item {
  hio_bytes bytes;
  size_t offset = 0;
  // Where the queued part begins: a string taken over whole may have had a head sent at once.
  size_t start = 0;
};

struct hio_s {
  hloop_t* loop = nullptr;
  int fd = -1;
  hio_type_e type = HIO_TYPE_TCP;
  std::atomic<uint32_t> id{0};
  std::atomic<bool> closed{true};  // true until initialised for a descriptor, and after close
  std::atomic<int> error{0};
  uv_poll_t* poll = nullptr;  // its own allocation: a closing handle outlives a reuse
  int poll_events = 0;
  bool reading = false;
  std::atomic<bool> connecting{false};
  bool close_pending = false;  // closing once the write queue has drained
  bool shut_pending = false;  // ending the sending side once the write queue has drained
  bool output_ended = false;  // the sending side ended in good order (see hio_close_ended)

  sockaddr_u localaddr{};
  sockaddr_u peeraddr{};
  void* context = nullptr;
  hread_cb read_cb = nullptr;
  hwrite_cb write_cb = nullptr;
  hclose_cb close_cb = nullptr;
  hconnect_cb connect_cb = nullptr;
  std::unique_ptr<hio_transport> transport;
  haccept_cb accept_cb = nullptr;
  // An accepted io carries its listener's until the accept callback takes it over.
  haccept_cb accept_fail_cb = nullptr;
  haccept_cb accept_start_cb = nullptr;  // a listener's: each connection as it is accepted
  hend_cb end_cb = nullptr;

  // TLS: enabled before the connect or accept; the handshake runs between the socket being
  // connected and the connect (or accept) callback.
  bool ssl_enabled = false;
  hssl_ctx_t ssl_ctx = nullptr;
  bool ssl_ctx_owned = false;
  hssl_t ssl = nullptr;  // owned by the TLS transport
  bool ssl_client = false;
  std::string hostname;
  std::atomic<bool> handshaking{false};
  int handshake_want = 0;  // HSSL_WANT_READ or HSSL_WANT_WRITE while handshaking

  bool listening = false;
  // A listener that found the descriptor table full and drops peers until it has room again.
  bool accept_starved = false;
  htimer_t* accept_retry_timer = nullptr;
  // A TLS listener's bound on each connection's handshake, and an accepted io's timer for it.
  int handshake_timeout_ms = HIO_DEFAULT_HANDSHAKE_TIMEOUT;
  htimer_t* handshake_timer = nullptr;
  bool allow_half_open = false;
  bool input_ended = false;
  std::atomic<bool> send_shut{false};

  void* readbuf = nullptr;
  size_t readbuf_len = 0;
  std::unique_ptr<char[]> own_readbuf;
  size_t own_readbuf_len = 0;
  bool readbuf_grows = false;

  // The write queue: any thread appends under the lock, the loop thread drains it.
  std::mutex write_mutex;
  std::deque<hio_write_item> write_queue;
  size_t write_queue_bytes = 0;
  size_t max_write_bufsize = HIO_DEFAULT_MAX_WRITE_BUFSIZE;

  int connect_timeout_ms = HIO_DEFAULT_CONNECT_TIMEOUT;
  int close_timeout_ms = HIO_DEFAULT_CLOSE_TIMEOUT;
  htimer_t* connect_timer = nullptr;
  htimer_t* close_timer = nullptr;
};

// The TLS transport of an io: reads and writes go through its connection object, under a
// lock, since writes may come from any thread while the loop thread reads.
std::unique_ptr<hio_transport> hio_ssl_transport_new(hssl_t ssl);

// Frees the resolver context of a loop (its pending queries without callbacks, its cache).
void hdns_loop_cleanup(hloop_t* loop);
// Closes every open io of the loop (close callbacks run) and releases them.
void hio_loop_cleanup(hloop_t* loop);
