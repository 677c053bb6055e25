#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <system_error>

// Linux's signals by name, for signalling other processes and for the signal constants
// scripts see.
namespace NodeCompat {

struct SignalName {
  const char* name;
  int number;
};

// Every named Linux signal, in number order (aliases such as SIGIOT follow the name
// they share a number with).
std::span<const SignalName> signal_table();

// The number for a signal name of the table (exact case), or for the decimal text of a
// signal number ("0" tests for the process without signalling it; "9"); nullopt for
// anything else.
std::optional<int> signal_number(std::string_view name);

// Sends the named signal to pid. A pid of 0 or below, or a name signal_number does not
// know, is EINVAL before any system call; a failed kill gives its errno (ESRCH, EPERM).
bool kill_by_signal_name(int pid, std::string_view name, std::error_code& ec);

}  // namespace NodeCompat
