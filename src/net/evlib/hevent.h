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

#include "net/evlib/hio.h"
#include "net/evlib/hloop.h"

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
  std::string bytes;
  size_t offset = 0;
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

  sockaddr_u localaddr{};
  sockaddr_u peeraddr{};
  void* context = nullptr;
  hread_cb read_cb = nullptr;
  hwrite_cb write_cb = nullptr;
  hclose_cb close_cb = nullptr;
  hconnect_cb connect_cb = nullptr;
  std::unique_ptr<hio_transport> transport;

  void* readbuf = nullptr;
  size_t readbuf_len = 0;
  std::unique_ptr<char[]> own_readbuf;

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

// Frees the resolver context of a loop (its pending queries without callbacks, its cache).
void hdns_loop_cleanup(hloop_t* loop);
// Closes every open io of the loop (close callbacks run) and releases them.
void hio_loop_cleanup(hloop_t* loop);
