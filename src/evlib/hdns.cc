#include "evlib/hdns.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "evlib/hdns_detail.h"
#include "evlib/hevent.h"
#include "evlib/hio.h"

namespace {

constexpr int kMaxServers = 8;
constexpr int kMaxCacheEntries = 256;
constexpr uint32_t kMaxTtl = 86400;
constexpr uint32_t kNegativeTtl = 5;
constexpr size_t kMaxMessage = 1500;
constexpr int kMaxPointers = 128;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kClassIN = 1;

// ---- process-wide configuration: servers and hosts, read once ----

struct HostEntry {
  std::string name;
  sockaddr_u addr;
};

struct Config {
  std::mutex mutex;
  bool loaded = false;
  std::string resolv_conf_path = "/etc/resolv.conf";
  std::string hosts_path = "/etc/hosts";
  std::vector<sockaddr_u> servers;
  std::deque<HostEntry> hosts;  // lines further down the file first
};

Config& config() {
  static auto* c = new Config;
  return *c;
}

bool same_host(const sockaddr_u& a, const sockaddr_u& b) {
  if (a.sa.sa_family != b.sa.sa_family) return false;
  if (a.sa.sa_family == AF_INET) return a.sin.sin_addr.s_addr == b.sin.sin_addr.s_addr;
  return memcmp(&a.sin6.sin6_addr, &b.sin6.sin6_addr, 16) == 0;
}

void add_server(Config& c, const char* text) {
  sockaddr_u addr{};
  if (static_cast<int>(c.servers.size()) >= kMaxServers || hdns_parse_server(text, &addr) != 0) return;
  if (addr.sa.sa_family == AF_INET && addr.sin.sin_addr.s_addr == 0) return;
  if (addr.sa.sa_family == AF_INET6) {
    static const uint8_t site_local_prefix[8] = {0xfe, 0xc0, 0, 0, 0, 0, 0xff, 0xff};
    if (IN6_IS_ADDR_UNSPECIFIED(&addr.sin6.sin6_addr)) return;
    if (memcmp(&addr.sin6.sin6_addr, site_local_prefix, 8) == 0) return;  // deprecated site-local resolver placeholders
  }
  for (const auto& known : c.servers) {
    if (same_host(known, addr)) return;
  }
  c.servers.push_back(addr);
}

std::vector<std::string> split_blanks(const char* line) {
  std::vector<std::string> tokens;
  std::string current;
  for (const char* p = line; *p; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current += *p;
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// Calls `each` for every line of the file, read in pieces of at most 1023 bytes and cut at
// the first of `comment_chars`.
template <typename F>
void for_each_line(const std::string& path, const char* comment_chars, F each) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, comment_chars)] = '\0';
    each(split_blanks(line));
  }
  fclose(f);
}

void load_config(Config& c) {
  if (c.loaded) return;
  c.loaded = true;
  c.servers.clear();
  c.hosts.clear();
  for_each_line(c.resolv_conf_path, "#;", [&](const std::vector<std::string>& tokens) {
    if (tokens.size() >= 2 && tokens[0] == "nameserver") add_server(c, tokens[1].c_str());
  });
  // As the C library does without a configured server: the local host, never a third party.
  if (c.servers.empty()) add_server(c, "127.0.0.1");
  for_each_line(c.hosts_path, "#", [&](const std::vector<std::string>& tokens) {
    sockaddr_u addr{};
    if (tokens.empty() || hdns_parse_server(tokens[0].c_str(), &addr) != 0) return;
    sockaddr_set_port(&addr, 0);
    for (size_t i = 1; i < tokens.size(); ++i) {
      c.hosts.push_front({tokens[i].substr(0, HDNS_MAX_NAME), addr});
    }
  });
}

// ---- per-loop state ----

struct CacheEntry {
  std::string name;
  uint32_t family_mask = 0;
  std::vector<sockaddr_u> addrs;
  uint64_t expiry_ms = 0;
  bool negative = false;
};

struct SubQuery {
  uint16_t type = 0;  // 0: not asked
  uint16_t msg_id = 0;
  bool sent = false;
  bool answered = false;
};

// One UDP socket of a loop's resolver pool and the sub-queries waiting on it, by message id.
// Sharing a socket costs no protection against forged replies: an off-path sender still has
// to hit one of the pending (port, id) pairs, of which there are as many as with a socket per
// query, and each reply must echo its question. Sockets are replaced after a few dozen
// queries, so a port found by scanning is soon gone.
struct DnsSocket {
  hio_t* io = nullptr;
  int family = 0;
  int queries = 0;       // queries it has been given
  bool retired = false;  // takes no more queries; closed once nothing waits on it
  bool failed = false;   // the io closed on an error; its queries wait for their time-outs
  std::unordered_map<uint16_t, hdns_query*> waiting;
};

}  // namespace

struct hdns_context {
  hloop_t* loop = nullptr;
  std::list<hdns_query*> pending;
  std::list<CacheEntry> cache;  // most recently stored first
  // The same entries by key (family mask and lower-cased name), so that a lookup does not
  // walk the whole list.
  std::unordered_map<std::string, std::list<CacheEntry>::iterator> cache_index;
  // The socket pool: slots per family (IPv4, IPv6), and every open socket, those retired from
  // their slot included.
  DnsSocket* slots[2][hdns_detail::kSocketsPerFamily] = {};
  std::vector<std::unique_ptr<DnsSocket>> sockets;
  // Sub-queries of network queries not yet completed, and the queries waiting for room.
  int in_flight = 0;
  std::list<hdns_query*> held;
  // The clock the cache ages by in place of the loop's; null for the loop's.
  uint64_t (*cache_clock)() = nullptr;
};

struct hdns_query {
  hloop_t* loop = nullptr;
  uint64_t id = 0;
  void* userdata = nullptr;
  bool done = false;
  hdns_context* ctx = nullptr;
  std::string name;
  hdns_options opts;
  std::string server_text;
  bool has_server = false;
  hdns_callback cb = nullptr;
  SubQuery sub[2];
  int resends = 0;
  int server_index = 0;
  sockaddr_u server{};
  htimer_t* timeout_timer = nullptr;
  htimer_t* start_timer = nullptr;
  DnsSocket* sock = nullptr;  // the pool socket its sub-queries wait on
  int in_flight = 0;          // its sub-queries counted in the loop's window
  bool held = false;          // waiting for room in the window
  std::list<hdns_query*>::iterator held_at;
  std::vector<sockaddr_u> addrs;
  uint32_t min_ttl = kMaxTtl;
  int status = 0;
  bool local_answer = false;  // literal, hosts, localhost or cache: not cached again
  bool network = false;
};

namespace {

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool ends_with_icase(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && strncasecmp(s.data() + s.size() - n, suffix, n) == 0;
}

// Message ids from the kernel's generator, drawn in blocks: resolvers on several loop threads
// each keep their own block.
uint16_t random_id() {
  thread_local uint16_t block[128];
  thread_local size_t left = 0;
  if (left == 0) {
    size_t got = 0;
    while (got < sizeof block) {
      ssize_t n = getrandom(reinterpret_cast<char*>(block) + got, sizeof block - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
    left = sizeof block / sizeof block[0];
  }
  return block[--left];
}

std::string cache_key(const std::string& name, uint32_t mask) {
  std::string key = std::to_string(mask) + ":";
  for (char ch : name) key += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  return key;
}

void cache_erase(hdns_context* ctx, std::list<CacheEntry>::iterator it) {
  ctx->cache_index.erase(cache_key(it->name, it->family_mask));
  ctx->cache.erase(it);
}

uint64_t cache_now_ms(const hdns_context* ctx) {
  return ctx->cache_clock ? ctx->cache_clock() : hloop_now_ms(ctx->loop);
}

hdns_context* context_of(hloop_t* loop) {
  if (!loop->dns) {
    loop->dns = new hdns_context;
    loop->dns->loop = loop;
  }
  return loop->dns;
}

void cache_store(hdns_context* ctx, const std::string& name, uint32_t mask, const std::vector<sockaddr_u>& addrs,
                 uint32_t ttl_s, bool negative) {
  std::string key = cache_key(name, mask);
  if (auto found = ctx->cache_index.find(key); found != ctx->cache_index.end()) cache_erase(ctx, found->second);
  if (static_cast<int>(ctx->cache.size()) >= kMaxCacheEntries) cache_erase(ctx, std::prev(ctx->cache.end()));
  ttl_s = std::clamp<uint32_t>(ttl_s, 1, kMaxTtl);
  ctx->cache.push_front({name, mask, addrs, cache_now_ms(ctx) + uint64_t{ttl_s} * 1000, negative});
  ctx->cache_index[key] = ctx->cache.begin();
}

// The cached answer for the query; an expired entry is dropped.
const CacheEntry* cache_find(hdns_context* ctx, const std::string& name, uint32_t mask) {
  auto found = ctx->cache_index.find(cache_key(name, mask));
  if (found == ctx->cache_index.end()) return nullptr;
  if (found->second->expiry_ms <= cache_now_ms(ctx)) {
    cache_erase(ctx, found->second);
    return nullptr;
  }
  return &*found->second;
}

void close_socket(DnsSocket* s) {
  if (s->failed) return;  // its io may already serve another descriptor
  hio_set_context(s->io, nullptr);
  hio_close_threadsafe(s->io);
}

void drop_socket_if_idle(hdns_context* ctx, DnsSocket* s) {
  if (!s->waiting.empty() || !(s->retired || s->failed)) return;
  for (auto& family_slots : ctx->slots) {
    for (DnsSocket*& slot : family_slots) {
      if (slot == s) slot = nullptr;
    }
  }
  close_socket(s);
  std::erase_if(ctx->sockets, [s](const std::unique_ptr<DnsSocket>& p) { return p.get() == s; });
}

// Takes the query's message ids off its socket.
void release_socket(hdns_query* q) {
  DnsSocket* s = q->sock;
  if (!s) return;
  q->sock = nullptr;
  for (const auto& sub : q->sub) {
    auto it = s->waiting.find(sub.msg_id);
    if (sub.type && it != s->waiting.end() && it->second == q) s->waiting.erase(it);
  }
  drop_socket_if_idle(q->ctx, s);
}

void leave_window(hdns_query* q);

void free_query(hdns_query* q) {
  htimer_del(q->timeout_timer);
  htimer_del(q->start_timer);
  release_socket(q);
  leave_window(q);
  delete q;
}

void complete(hdns_query* q) {
  if (q->done) return;
  std::stable_partition(q->addrs.begin(), q->addrs.end(), [](const sockaddr_u& a) { return a.sa.sa_family == AF_INET; });
  hdns_result result;
  if (!q->addrs.empty()) {
    result.status = HDNS_OK;
    if (q->opts.use_cache && !q->local_answer) cache_store(q->ctx, q->name, q->opts.family_mask, q->addrs, q->min_ttl, false);
  } else {
    result.status = q->status != 0 ? q->status : HDNS_NOTFOUND;
    if (q->opts.use_cache && !q->local_answer && q->network && result.status == HDNS_NOTFOUND) {
      cache_store(q->ctx, q->name, q->opts.family_mask, {}, kNegativeTtl, true);
    }
  }
  snprintf(result.name, sizeof result.name, "%s", q->name.c_str());
  result.count = static_cast<int32_t>(std::min<size_t>(q->addrs.size(), HDNS_MAX_ADDRS));
  std::copy_n(q->addrs.begin(), result.count, result.addrs);
  q->ctx->pending.remove(q);
  htimer_del(q->timeout_timer);
  htimer_del(q->start_timer);
  q->timeout_timer = q->start_timer = nullptr;
  q->done = true;
  q->cb(q, &result, q->userdata);
  free_query(q);
}

void set_status(hdns_query* q, int status) {
  if (q->status == 0) q->status = status;
}

// ---- messages ----

// A DNS query for `name`; false when a label is empty or longer than 63 bytes.
bool encode_query(const std::string& name, uint16_t msg_id, uint16_t type, std::vector<uint8_t>* out) {
  std::vector<uint8_t>& m = *out;
  m = {static_cast<uint8_t>(msg_id >> 8), static_cast<uint8_t>(msg_id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    size_t end = dot == std::string::npos ? name.size() : dot;
    size_t len = end - start;
    if (len < 1 || len > 63) return false;
    m.push_back(static_cast<uint8_t>(len));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(end));
    if (dot == std::string::npos || dot + 1 == name.size()) break;  // one trailing "." ends the name
    start = dot + 1;
  }
  m.push_back(0);
  m.insert(m.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, kClassIN});
  return m.size() <= kMaxMessage;
}

// Reads the (possibly compressed) name at *pos, leaving *pos after it; appends the dotted
// name to `out` when given. False when malformed.
bool read_name(const uint8_t* msg, size_t len, size_t* pos, std::string* out) {
  size_t p = *pos;
  bool jumped = false;
  int pointers = 0;
  for (;;) {
    if (p >= len) return false;
    uint8_t b = msg[p];
    if (b == 0) {
      if (!jumped) *pos = p + 1;
      return true;
    }
    if ((b & 0xc0) == 0xc0) {
      if (p + 1 >= len || ++pointers > kMaxPointers) return false;
      if (!jumped) *pos = p + 2;
      jumped = true;
      p = (static_cast<size_t>(b & 0x3f) << 8) | msg[p + 1];
      continue;
    }
    if (b >= 64) return false;
    if (p + 1 + b > len) return false;
    if (out) {
      if (!out->empty()) *out += '.';
      out->append(reinterpret_cast<const char*>(msg + p + 1), b);
    }
    p += 1 + b;
  }
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

}  // namespace

namespace hdns_detail {

// A reply that does not echo our question is someone else's.
Reply parse_reply(const Question& question, const uint8_t* msg, size_t len, std::vector<sockaddr_u>* addrs,
                  uint32_t* min_ttl_out) {
  if (len < 12 || be16(msg) != question.msg_id || !(msg[2] & 0x80)) return Reply::Bad;
  uint16_t qdcount = be16(msg + 4);
  uint16_t ancount = be16(msg + 6);
  if (qdcount != 1) return Reply::Ignore;
  size_t pos = 12;
  std::string qname;
  if (!read_name(msg, len, &pos, &qname) || pos + 4 > len) return Reply::Bad;
  std::string_view asked = question.name;
  if (!asked.empty() && asked.back() == '.') asked.remove_suffix(1);
  if (qname.size() != asked.size() || strncasecmp(qname.data(), asked.data(), asked.size()) != 0 ||
      be16(msg + pos) != question.type || be16(msg + pos + 2) != kClassIN) {
    return Reply::Ignore;
  }
  pos += 4;
  int rcode = msg[3] & 0x0f;
  if (rcode == 3) return Reply::NotFound;
  if (rcode != 0) return Reply::Bad;
  std::vector<sockaddr_u> taken;
  uint32_t min_ttl = kMaxTtl;
  for (int i = 0; i < ancount; ++i) {
    if (!read_name(msg, len, &pos, nullptr) || pos + 10 > len) return Reply::Bad;
    uint16_t type = be16(msg + pos);
    uint32_t ttl = be32(msg + pos + 4);
    uint16_t rdlen = be16(msg + pos + 8);
    pos += 10;
    if (pos + rdlen > len) return Reply::Bad;
    sockaddr_u addr{};
    bool is_addr = false;
    if (type == kTypeA && rdlen == 4) {
      addr.sin.sin_family = AF_INET;
      memcpy(&addr.sin.sin_addr, msg + pos, 4);
      is_addr = true;
    } else if (type == kTypeAAAA && rdlen == 16) {
      addr.sin6.sin6_family = AF_INET6;
      memcpy(&addr.sin6.sin6_addr, msg + pos, 16);
      is_addr = true;
    }
    if (is_addr && addrs->size() + taken.size() < HDNS_MAX_ADDRS) {
      taken.push_back(addr);
      min_ttl = std::min(min_ttl, ttl);
    }
    pos += rdlen;
  }
  addrs->insert(addrs->end(), taken.begin(), taken.end());
  if (!taken.empty()) *min_ttl_out = std::min(*min_ttl_out, min_ttl);
  return Reply::Taken;
}

}  // namespace hdns_detail

namespace {

using hdns_detail::Reply;

bool all_answered(const hdns_query* q) {
  for (const auto& sub : q->sub) {
    if (sub.type && !sub.answered) return false;
  }
  return true;
}

void on_read(hio_t* io, void* buf, int n) {
  auto* s = static_cast<DnsSocket*>(hio_context(io));
  if (!s || n < 12) return;
  const auto* msg = static_cast<const uint8_t*>(buf);
  uint16_t id = be16(msg);
  auto waiting = s->waiting.find(id);
  if (waiting == s->waiting.end()) return;
  hdns_query* q = waiting->second;
  if (q->done) return;
  SubQuery* sub = nullptr;
  for (auto& candidate : q->sub) {
    if (candidate.type && !candidate.answered && candidate.sent && candidate.msg_id == id) {
      sub = &candidate;
      break;
    }
  }
  if (!sub || sockaddr_compare(hio_peeraddr(io), &q->server) != 0) return;
  switch (hdns_detail::parse_reply({q->name, sub->type, sub->msg_id}, msg, static_cast<size_t>(n), &q->addrs,
                                   &q->min_ttl)) {
    case Reply::Ignore: return;
    case Reply::Taken: break;
    case Reply::NotFound: set_status(q, HDNS_NOTFOUND); break;
    case Reply::Bad: set_status(q, HDNS_BADREPLY); break;
  }
  sub->answered = true;
  if (all_answered(q)) complete(q);
}

void send_query(hdns_query* q);

void on_timeout(htimer_t* timer) {
  auto* q = static_cast<hdns_query*>(htimer_userdata(timer));
  q->timeout_timer = nullptr;
  if (q->resends < q->opts.retries) {
    ++q->resends;
    ++q->server_index;
    send_query(q);
    return;
  }
  for (auto& sub : q->sub) {
    if (sub.type && !sub.answered) {
      sub.answered = true;
      set_status(q, HDNS_TIMEOUT);
    }
  }
  complete(q);
}

bool pick_server(hdns_query* q, sockaddr_u* server) {
  if (q->has_server) return hdns_parse_server(q->server_text.c_str(), server) == 0;
  Config& c = config();
  std::lock_guard lock(c.mutex);
  load_config(c);
  if (c.servers.empty()) return false;
  *server = c.servers[static_cast<size_t>(q->server_index) % c.servers.size()];
  return true;
}

void on_socket_closed(hio_t* io) {
  if (auto* s = static_cast<DnsSocket*>(hio_context(io))) s->failed = true;
}

// A socket of the pool for one more query: a slot picked at random, refilled with a new socket
// on a port of the kernel's choosing once its socket has served its share or failed.
DnsSocket* pool_socket(hdns_context* ctx, int family) {
  DnsSocket*& slot = ctx->slots[family == AF_INET6 ? 1 : 0][random_id() % hdns_detail::kSocketsPerFamily];
  if (slot && (slot->failed || slot->queries >= hdns_detail::kQueriesPerSocket)) {
    DnsSocket* old = slot;
    slot = nullptr;
    old->retired = true;
    drop_socket_if_idle(ctx, old);
  }
  if (!slot) {
    hio_t* io = hio_create_socket(ctx->loop, family, HIO_TYPE_UDP);
    if (!io) return nullptr;
    auto s = std::make_unique<DnsSocket>();
    s->io = io;
    s->family = family;
    hio_set_context(io, s.get());
    hio_setcb_read(io, on_read);
    hio_setcb_close(io, on_socket_closed);
    hio_read_start(io);
    slot = s.get();
    ctx->sockets.push_back(std::move(s));
  }
  ++slot->queries;
  return slot;
}

// The query keeps its socket across re-sendings to servers of the same family.
bool ensure_socket(hdns_query* q, int family) {
  if (q->sock && !q->sock->failed && q->sock->family == family) return true;
  release_socket(q);
  q->sock = pool_socket(q->ctx, family);
  return q->sock != nullptr;
}

// Registers the sub-query's id on the query's socket, drawing a new random one while the id
// is taken by another query there.
void register_id(hdns_query* q, SubQuery& sub) {
  for (;;) {
    auto [it, fresh] = q->sock->waiting.try_emplace(sub.msg_id, q);
    if (fresh || it->second == q) return;
    sub.msg_id = random_id();
  }
}

void send_query(hdns_query* q) {
  sockaddr_u server{};
  if (!pick_server(q, &server)) {
    set_status(q, HDNS_NOSERVER);
    complete(q);
    return;
  }
  if (!ensure_socket(q, server.sa.sa_family)) {
    set_status(q, HDNS_NOSERVER);
    complete(q);
    return;
  }
  q->server = server;
  q->network = true;
  std::vector<uint8_t> msg;
  for (auto& sub : q->sub) {
    if (!sub.type || sub.answered) continue;
    register_id(q, sub);
    if (!encode_query(q->name, sub.msg_id, sub.type, &msg)) {
      sub.answered = true;
      set_status(q, HDNS_BADNAME);
      continue;
    }
    hio_sendto(q->sock->io, msg.data(), msg.size(), &server);
    sub.sent = true;
  }
  if (all_answered(q)) {
    complete(q);
    return;
  }
  q->timeout_timer = htimer_add(q->loop, on_timeout, static_cast<uint32_t>(q->opts.timeout_ms));
  htimer_set_userdata(q->timeout_timer, q);
}

void on_start(htimer_t* timer);

int asked_count(const hdns_query* q) { return (q->sub[0].type ? 1 : 0) + (q->sub[1].type ? 1 : 0); }

void admit(hdns_query* q) {
  q->in_flight = asked_count(q);
  q->ctx->in_flight += q->in_flight;
}

// The query no longer counts among the loop's datagrams in flight: queries held back for room
// are admitted and go out from the loop (never from inside a cancel or a callback).
void leave_window(hdns_query* q) {
  hdns_context* ctx = q->ctx;
  if (q->held) {
    ctx->held.erase(q->held_at);
    q->held = false;
  }
  ctx->in_flight -= q->in_flight;
  q->in_flight = 0;
  while (!ctx->held.empty() && ctx->in_flight + asked_count(ctx->held.front()) <= hdns_detail::kDatagramsInFlight) {
    hdns_query* next = ctx->held.front();
    ctx->held.pop_front();
    next->held = false;
    admit(next);
    next->start_timer = htimer_add(next->loop, on_start, 0);
    htimer_set_userdata(next->start_timer, next);
  }
}

void on_start(htimer_t* timer) {
  auto* q = static_cast<hdns_query*>(htimer_userdata(timer));
  q->start_timer = nullptr;
  if (q->local_answer) {
    complete(q);
    return;
  }
  // A loop that starts hundreds of queries at once would overflow a local server's receive
  // buffer again and again, and each lost datagram costs a whole time-out: a query goes out
  // while the loop's unanswered sub-queries stay within a window, else it waits its turn.
  hdns_context* ctx = q->ctx;
  if (q->in_flight == 0) {
    if (ctx->in_flight > 0 && ctx->in_flight + asked_count(q) > hdns_detail::kDatagramsInFlight) {
      q->held = true;
      q->held_at = ctx->held.insert(ctx->held.end(), q);
      return;
    }
    admit(q);
  }
  send_query(q);
}

// The localhost names, answered without the network: "localhost" and "*.localhost", one
// trailing dot allowed.
bool is_localhost_name(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return iequals(name, "localhost") || (name.size() >= 11 && ends_with_icase(name, ".localhost"));
}

void answer_locally(hdns_query* q) {
  sockaddr_u literal{};
  if (sockaddr_set_ip(&literal, q->name.c_str()) == 0) {
    q->addrs.push_back(literal);
    q->local_answer = true;
    return;
  }
  bool want_v4 = q->opts.family_mask & 1;
  bool want_v6 = q->opts.family_mask & 2;
  {
    Config& c = config();
    std::lock_guard lock(c.mutex);
    load_config(c);
    for (const auto& entry : c.hosts) {
      if (q->addrs.size() >= HDNS_MAX_ADDRS) break;
      bool v4 = entry.addr.sa.sa_family == AF_INET;
      if (iequals(entry.name, q->name) && (v4 ? want_v4 : want_v6)) q->addrs.push_back(entry.addr);
    }
  }
  if (q->addrs.empty() && is_localhost_name(q->name)) {
    if (want_v4) {
      sockaddr_u a{};
      sockaddr_set_ip(&a, "127.0.0.1");
      q->addrs.push_back(a);
    }
    if (want_v6) {
      sockaddr_u a{};
      sockaddr_set_ip(&a, "::1");
      q->addrs.push_back(a);
    }
  }
  q->local_answer = !q->addrs.empty();
}

}  // namespace

int hdns_parse_server(const char* text, sockaddr_u* out) {
  if (!text) return -1;
  std::string s = text;
  std::string host;
  std::string port;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos) return -1;
    host = s.substr(1, close - 1);
    if (close + 1 < s.size()) {
      if (s[close + 1] != ':') return -1;
      port = s.substr(close + 2);
    }
  } else if (std::count(s.begin(), s.end(), ':') == 1) {
    size_t colon = s.find(':');
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  } else {
    host = s;
  }
  if (host.empty() || host.size() > 72) return -1;
  sockaddr_u addr{};
  if (sockaddr_set_ip(&addr, host.c_str()) != 0) return -1;
  int port_num = 53;
  if (!port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit)) {
    int p = std::stoi(port);
    if (p >= 1 && p <= 65535) port_num = p;
  }
  sockaddr_set_port(&addr, port_num);
  *out = addr;
  return 0;
}

void hdns_set_config_paths(const char* resolv_conf, const char* hosts) {
  Config& c = config();
  std::lock_guard lock(c.mutex);
  c.resolv_conf_path = resolv_conf ? resolv_conf : "/etc/resolv.conf";
  c.hosts_path = hosts ? hosts : "/etc/hosts";
  c.loaded = false;
}

void hdns_set_cache_clock(hloop_t* loop, uint64_t (*now_ms)()) { context_of(loop)->cache_clock = now_ms; }

hdns_query* hdns_resolve(hloop_t* loop, const char* name, const hdns_options* options, hdns_callback cb,
                         void* userdata) {
  if (!loop || !name || !cb) return nullptr;
  size_t len = strlen(name);
  if (len < 1 || len > HDNS_MAX_NAME) return nullptr;
  auto* q = new hdns_query;
  q->loop = loop;
  q->ctx = context_of(loop);
  q->name = name;
  q->cb = cb;
  q->userdata = userdata;
  if (options) {
    q->opts = *options;
    if (options->server) {
      q->server_text = options->server;
      q->has_server = true;
    }
  }
  q->opts.server = nullptr;  // the caller's text need not outlive the call
  if (q->opts.family_mask == 0) q->opts.family_mask = 3;
  if (q->opts.timeout_ms <= 0) q->opts.timeout_ms = 5000;
  if (q->opts.retries < 0) q->opts.retries = 0;
  q->ctx->pending.push_back(q);

  answer_locally(q);
  if (!q->local_answer && q->opts.use_cache) {
    if (const CacheEntry* hit = cache_find(q->ctx, q->name, q->opts.family_mask)) {
      q->local_answer = true;
      q->addrs = hit->addrs;
      if (hit->negative) q->status = HDNS_NOTFOUND;
    }
  }
  if (!q->local_answer) {
    if (q->opts.family_mask & 1) q->sub[0] = {kTypeA, random_id()};
    if (q->opts.family_mask & 2) {
      // The two sub-queries share a socket: their ids must differ.
      uint16_t id = random_id();
      while (q->sub[0].type && id == q->sub[0].msg_id) id = random_id();
      q->sub[1] = {kTypeAAAA, id};
    }
  }
  q->start_timer = htimer_add(loop, on_start, 1);
  htimer_set_userdata(q->start_timer, q);
  return q;
}

void hdns_cancel(hdns_query* q) {
  if (!q || q->done) return;
  q->ctx->pending.remove(q);
  free_query(q);
}

void hdns_query_set_id(hdns_query* q, uint64_t id) { q->id = id; }
uint64_t hdns_query_id(const hdns_query* q) { return q->id; }

void hdns_loop_cleanup(hloop_t* loop) {
  hdns_context* ctx = loop->dns;
  if (!ctx) return;
  loop->dns = nullptr;
  for (hdns_query* q : ctx->held) q->held = false;
  ctx->held.clear();  // nothing is admitted while the loop goes away
  for (hdns_query* q : ctx->pending) free_query(q);
  for (auto& s : ctx->sockets) close_socket(s.get());
  delete ctx;
}
