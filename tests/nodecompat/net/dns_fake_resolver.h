#pragma once

// A stand-in for the system resolver calls of the dns module: answers per host name,
// failures the machine's resolver would not give, and a gate that holds lookups inside
// the "system call" until a test lets them go. Installed while the object lives.

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dns_testing {

struct FakeAnswer {
  int status = 0;                                 // an EAI_* number, or 0
  std::vector<std::pair<int, std::string>> entries;  // (AF_INET, AF_INET6 or another family, address text)
};

class FakeResolver {
 public:
  FakeResolver();
  ~FakeResolver();
  FakeResolver(const FakeResolver&) = delete;
  FakeResolver& operator=(const FakeResolver&) = delete;

  // Hosts without an answer fail with EAI_NONAME.
  void answer(const std::string& host, FakeAnswer answer);
  // The reverse answer: a name, or a status when `status` is not 0.
  void answer_reverse(std::string name, int status = 0);
  // While held, lookups wait inside getaddrinfo; release() lets them all go.
  void hold();
  void release();
  // Waits until `count` lookups are inside getaddrinfo (held or not) at once or in
  // total; false after a minute.
  bool wait_for_entered(int count);

  int forward_calls();
  addrinfo last_hints();
  std::set<std::thread::id> threads();
  // The family, length and flags of the last getnameinfo call.
  int reverse_family = 0;
  socklen_t reverse_length = 0;
  int reverse_flags = 0;

  // The installed calls.
  static int fake_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** out);
  static void fake_freeaddrinfo(addrinfo* list);
  static int fake_getnameinfo(const sockaddr* addr, socklen_t length, char* host, socklen_t host_length,
                              char* service, socklen_t service_length, int flags);

 private:

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, FakeAnswer> answers_;
  std::string reverse_name_;
  int reverse_status_ = 0;
  bool held_ = false;
  int entered_ = 0;
  int calls_ = 0;
  addrinfo last_hints_{};
  std::set<std::thread::id> threads_;
};

}  // namespace dns_testing
