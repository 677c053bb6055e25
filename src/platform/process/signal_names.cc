/*
 * Maps signal names to numbers and sends signals by name. One constant table serves both the
 * listing and the lookup, and kill_by_signal_name relies on signal_number to reject unknown names
 * before it makes a system call.
 */
#include "platform/process/signal_names.h"

#include <signal.h>

#include <cerrno>

namespace NodeCompat {

namespace {

// Lookup goes by name, so aliases need their own rows: SIGABRT and SIGIOT both resolve, to the
// same number.
constexpr SignalName kSignals[] = {
    {"SIGHUP", SIGHUP},       {"SIGINT", SIGINT},       {"SIGQUIT", SIGQUIT},     {"SIGILL", SIGILL},
    {"SIGTRAP", SIGTRAP},     {"SIGABRT", SIGABRT},     {"SIGIOT", SIGIOT},       {"SIGBUS", SIGBUS},
    {"SIGFPE", SIGFPE},       {"SIGKILL", SIGKILL},     {"SIGUSR1", SIGUSR1},     {"SIGSEGV", SIGSEGV},
    {"SIGUSR2", SIGUSR2},     {"SIGPIPE", SIGPIPE},     {"SIGALRM", SIGALRM},     {"SIGTERM", SIGTERM},
    {"SIGSTKFLT", SIGSTKFLT}, {"SIGCHLD", SIGCHLD},     {"SIGCONT", SIGCONT},     {"SIGSTOP", SIGSTOP},
    {"SIGTSTP", SIGTSTP},     {"SIGTTIN", SIGTTIN},     {"SIGTTOU", SIGTTOU},     {"SIGURG", SIGURG},
    {"SIGXCPU", SIGXCPU},     {"SIGXFSZ", SIGXFSZ},     {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},
    {"SIGWINCH", SIGWINCH},   {"SIGIO", SIGIO},         {"SIGPOLL", SIGPOLL},     {"SIGPWR", SIGPWR},
    {"SIGSYS", SIGSYS},
};

}  // namespace

// The span views static storage, so it stays valid for the whole run.
std::span<const SignalName> signal_table() { return kSignals; }

std::optional<int> signal_number(std::string_view name) {
  for (const auto& row : kSignals) {
    if (name == row.name) return row.number;
  }
  // Decimal numbers: digits only, no sign, no leading zero but "0" itself, and a number
  // the kernel has (real-time signals included).
  if (name.empty() || name.size() > 2 || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  // At most two digits get here, so the sum cannot overflow: "15" goes 1, then 15.
  int number = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  if (number > SIGRTMAX) return std::nullopt;
  return number;
}

bool kill_by_signal_name(int pid, std::string_view name, std::error_code& ec) {
  ec.clear();
  const auto number = signal_number(name);
  // Number 0 is a present value, not a missing one, so "0" passes and kill only probes the
  // process.
  if (pid <= 0 || !number) {
    ec.assign(EINVAL, std::generic_category());
    return false;
  }
  // errno is read straight after the failure, before another call can change it.
  if (::kill(pid, *number) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  return true;
}

}  // namespace NodeCompat
