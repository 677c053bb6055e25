#pragma once

// Name resolution inside a loop: DNS over UDP to the servers of /etc/resolv.conf, the hosts
// file, literal addresses and the localhost names, with a small answer cache per loop.
// Everything runs on the loop's thread; answers always arrive through the callback, never
// inside hdns_resolve.

#include <cstdint>

#include "evlib/hloop.h"
#include "evlib/sockaddr_u.h"

constexpr int HDNS_MAX_ADDRS = 16;
constexpr int HDNS_MAX_NAME = 255;

enum hdns_status_e {
  HDNS_OK = 0,
  HDNS_TIMEOUT = -1,     // no answer within the time-outs and re-sendings
  HDNS_NOTFOUND = -2,    // the name does not exist, or no address came back
  HDNS_BADREPLY = -3,    // a reply was malformed or reported a server failure
  HDNS_BADNAME = -4,     // the name cannot be encoded as a DNS name
  HDNS_NOSERVER = -5,    // no server, an unparsable `server`, or no UDP socket
};

struct hdns_options {
  uint32_t family_mask = 3;    // 1 IPv4 (A), 2 IPv6 (AAAA); 0 means 3
  int32_t timeout_ms = 5000;   // per sending; <= 0 means 5000
  int32_t retries = 2;         // further sendings after a time-out; < 0 means 0
  uint32_t use_cache = 1;
  const char* server = nullptr;  // "addr", "ipv4:port", "[ipv6]:port"; null: the system's
};

struct hdns_result {
  int32_t status = 0;
  char name[HDNS_MAX_NAME + 1] = {};
  int32_t count = 0;
  sockaddr_u addrs[HDNS_MAX_ADDRS] = {};  // IPv4 first, then IPv6; port 0
};

struct hdns_query;
using hdns_callback = void (*)(hdns_query* query, const hdns_result* result, void* userdata);

// A pending query, or null when the loop, name or callback is missing or the name is not 1
// to 255 characters long.
hdns_query* hdns_resolve(hloop_t* loop, const char* name, const hdns_options* options, hdns_callback cb,
                         void* userdata);
// Frees a pending query without calling back; null and a query whose callback is running
// are ignored. A completed query has been freed and must not be passed.
void hdns_cancel(hdns_query* query);
void hdns_query_set_id(hdns_query* query, uint64_t id);
uint64_t hdns_query_id(const hdns_query* query);

// The server address form: "[v6]" or "[v6]:port", "v4:port", or a bare literal; the port
// defaults to 53 and must be 1 to 65535 (anything else gives 53). 0, or -1.
int hdns_parse_server(const char* text, sockaddr_u* out);

// Tests only: read servers and hosts from these files instead of /etc/resolv.conf and
// /etc/hosts (null keeps the default); the lists are read again at their next use.
void hdns_set_config_paths(const char* resolv_conf, const char* hosts);
// The loop's answer cache ages by this clock (milliseconds from any origin) instead of the
// loop's own; null gives it back the loop's. On the loop's thread.
void hdns_set_cache_clock(hloop_t* loop, uint64_t (*now_ms)());
