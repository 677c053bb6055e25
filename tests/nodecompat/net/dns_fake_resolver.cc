/*
 * Stands in for the system's name lookup calls with answers set by a test. The constructor puts a
 * table of fake functions into the resolver code, and those functions reach the live object
 * through one global pointer. One mutex and one condition variable cover the answers, the recorded
 * calls and the hold that can park lookups midway.
 */
#include "dns_fake_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

#include "nodecompat/net/dns_resolver.h"

namespace dns_testing {

namespace {

// The fakes are plain function pointers with no argument for an object, so they find it here; one
// resolver can be in place at a time.
FakeResolver* installed = nullptr;

// One list node with its address behind it, so that one delete frees both.
struct Node {
  // Must stay the first member, because fake_freeaddrinfo casts the addrinfo pointer back to the
  // Node.
  addrinfo info{};
  sockaddr_storage address{};
};

addrinfo* make_node(int family, const std::string& text) {
  auto* node = new Node;
  node->info.ai_family = family;
  node->info.ai_socktype = SOCK_STREAM;
  node->info.ai_addr = reinterpret_cast<sockaddr*>(&node->address);
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&node->address);
    v4->sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &v4->sin_addr);
    node->info.ai_addrlen = sizeof(sockaddr_in);
  } else if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&node->address);
    v6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr);
    node->info.ai_addrlen = sizeof(sockaddr_in6);
  } else {
    // For a family other than IPv4 and IPv6 the text is ignored and just the family number is
    // stored.
    node->address.ss_family = static_cast<sa_family_t>(family);
    node->info.ai_addrlen = sizeof(sockaddr);
  }
  return &node->info;
}

const NodeCompat::DnsSystemCalls& fake_calls();

}  // namespace

FakeResolver::FakeResolver() {
  installed = this;
  NodeCompat::set_dns_system_calls_for_testing(&fake_calls());
}

// Held lookups are let go first and the table is reset next, then the wait covers calls already
// inside. Clearing the pointer earlier would leave a call that is just starting with nothing to
// use.
FakeResolver::~FakeResolver() {
  release();
  NodeCompat::set_dns_system_calls_for_testing(nullptr);
  // Lookups still inside a fake call finish before the object goes.
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return entered_ == 0; });
  installed = nullptr;
}

void FakeResolver::answer(const std::string& host, FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[host] = std::move(answer);
}

void FakeResolver::answer_reverse(std::string name, int status) {
  std::lock_guard lock(mutex_);
  reverse_name_ = std::move(name);
  reverse_status_ = status;
}

void FakeResolver::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeResolver::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

// Counts the lookups inside at this moment, not all so far, so it is meaningful while hold() is in
// force. Returns false after a minute.
bool FakeResolver::wait_for_entered(int count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return entered_ >= count; });
}

int FakeResolver::forward_calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

addrinfo FakeResolver::last_hints() {
  std::lock_guard lock(mutex_);
  return last_hints_;
}

std::set<std::thread::id> FakeResolver::threads() {
  std::lock_guard lock(mutex_);
  return threads_;
}

int FakeResolver::fake_getaddrinfo(const char* node, const char*, const addrinfo* hints, addrinfo** out) {
  FakeResolver& self = *installed;
  std::unique_lock lock(self.mutex_);
  ++self.calls_;
  ++self.entered_;
  self.last_hints_ = *hints;
  self.threads_.insert(std::this_thread::get_id());
  self.changed_.notify_all();
  // Waiting gives up the mutex, so several lookups can be parked at once. The answer is looked up
  // afterwards, so one set during the hold still counts.
  self.changed_.wait(lock, [&] { return !self.held_; });
  --self.entered_;
  self.changed_.notify_all();
  auto found = self.answers_.find(node);
  if (found == self.answers_.end()) return EAI_NONAME;
  if (found->second.status != 0) return found->second.status;
  addrinfo* head = nullptr;
  // Points at the link to fill next, which keeps the entries in their given order; with no entries
  // the call succeeds with a null list.
  addrinfo** tail = &head;
  for (const auto& [family, text] : found->second.entries) {
    *tail = make_node(family, text);
    tail = &(*tail)->ai_next;
  }
  *out = head;
  return 0;
}

void FakeResolver::fake_freeaddrinfo(addrinfo* list) {
  while (list) {
    // Read before the delete, as the link lies inside the freed node.
    addrinfo* next = list->ai_next;
    delete reinterpret_cast<Node*>(list);
    list = next;
  }
}

int FakeResolver::fake_getnameinfo(const sockaddr* addr, socklen_t length, char* host, socklen_t host_length, char*,
                                   socklen_t, int flags) {
  FakeResolver& self = *installed;
  std::lock_guard lock(self.mutex_);
  self.reverse_family = addr->sa_family;
  self.reverse_length = length;
  self.reverse_flags = flags;
  if (self.reverse_status_ != 0) return self.reverse_status_;
  std::strncpy(host, self.reverse_name_.c_str(), host_length - 1);
  return 0;
}

namespace {

const NodeCompat::DnsSystemCalls& fake_calls() {
  // Static, so the pointer handed to the resolver stays valid after this returns.
  static const NodeCompat::DnsSystemCalls calls{&FakeResolver::fake_getaddrinfo, &FakeResolver::fake_freeaddrinfo,
                                                &FakeResolver::fake_getnameinfo};
  return calls;
}

}  // namespace

}  // namespace dns_testing
