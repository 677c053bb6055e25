/*
 * Computes a deadline that moves later as the watched threads wait for a processor. The
 * constructor records each thread's waiting time, and end reads the figures again and adds the
 * growth to the limit, so its result can change between calls.
 */
#include "platform/x11/cpu_wait_deadline.h"

#include <algorithm>
#include <fstream>

namespace platform::x11 {
namespace {

// The nanoseconds a thread has spent runnable but waiting for a processor: the second
// figure of its schedstat file; -1 when it cannot be read.
long long run_queue_wait_ns(const std::string& path) {
  std::ifstream in(path);
  long long on_cpu = 0;
  long long waiting = -1;
  if (!(in >> on_cpu >> waiting)) return -1;
  return waiting;
}

}  // namespace

CpuWaitDeadline::CpuWaitDeadline(std::chrono::milliseconds limit, std::chrono::milliseconds most,
                                 std::vector<std::string> threads)
    : start_(std::chrono::steady_clock::now()), limit_(limit), most_(most), threads_(std::move(threads)) {
  for (const std::string& path : threads_) waited_before_.push_back(run_queue_wait_ns(path));
}

std::chrono::nanoseconds CpuWaitDeadline::waited() const {
  long long total = 0;
  for (size_t i = 0; i < threads_.size(); ++i) {
    if (waited_before_[i] < 0) continue;
    const long long now = run_queue_wait_ns(threads_[i]);
    // A thread that has ended reads as -1 and adds nothing. Growth is summed: two threads waiting
    // 300 ms each add 600 ms.
    if (now > waited_before_[i]) total += now - waited_before_[i];
  }
  return std::chrono::nanoseconds(total);
}

std::chrono::steady_clock::time_point CpuWaitDeadline::end() const {
  const auto extended = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit_ + waited());
  // With limit 1000 ms and most 5000 ms, 700 ms of waiting ends at 1700 ms, 6000 ms at 5000 ms.
  return start_ + std::min<std::chrono::steady_clock::duration>(extended, most_);
}

std::string CpuWaitDeadline::main_thread_of(pid_t pid) { return "/proc/" + std::to_string(pid) + "/schedstat"; }

std::string CpuWaitDeadline::own_thread(pid_t tid) {
  return "/proc/self/task/" + std::to_string(tid) + "/schedstat";
}

}  // namespace platform::x11
