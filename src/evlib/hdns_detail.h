#pragma once

// The resolver's reply parser and socket pool sizes, apart from the loop plumbing, so that
// tests and the fuzzer reach the parser with bytes of their own.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "evlib/sockaddr_u.h"

namespace hdns_detail {

// Each loop keeps this many UDP sockets per address family, each on a port the kernel
// picked, and replaces a socket once it has carried this many queries.
constexpr int kSocketsPerFamily = 8;
constexpr int kQueriesPerSocket = 64;
// A loop's network queries keep at most this many sub-queries unanswered; more wait.
constexpr int kDatagramsInFlight = 128;

enum class Reply {
  Ignore,    // not an answer to our question: someone else's datagram
  Taken,     // answer records read; addresses appended
  NotFound,  // the server says the name does not exist
  Bad,       // malformed, mismatched, or a server failure
};

// The question a reply must answer.
struct Question {
  std::string_view name;  // as asked; one trailing "." is ignored
  uint16_t type = 0;      // 1 (A) or 28 (AAAA)
  uint16_t msg_id = 0;
};

// Parses the reply `msg` to `question`. On Taken, the address records are appended to
// `addrs` while it holds fewer than 16, and `*min_ttl` is lowered to the smallest TTL of
// those taken.
Reply parse_reply(const Question& question, const uint8_t* msg, size_t len, std::vector<sockaddr_u>* addrs,
                  uint32_t* min_ttl);

}  // namespace hdns_detail
