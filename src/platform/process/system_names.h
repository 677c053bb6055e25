#pragma once

#include <optional>
#include <span>
#include <string_view>

// Linux's signal and errno names with their numbers, for the constants scripts see, for
// signalling processes by name and for naming the error a system call gave.
namespace NodeCompat {

struct NamedNumber {
  const char* name;
  int number;
};

// Every named Linux signal, in number order; a number may have two names (SIGABRT and
// SIGIOT, SIGIO and SIGPOLL).
std::span<const NamedNumber> signal_table();

// The POSIX error names with their Linux numbers (os.constants.errno), in alphabetical
// order; a number may have two names (EAGAIN and EWOULDBLOCK, ENOTSUP and EOPNOTSUPP).
std::span<const NamedNumber> errno_constants();

// The number for a signal name of the table (exact case), or for the decimal text of a
// signal number ("0" tests for a process without signalling it; "9"); nullopt for
// anything else.
std::optional<int> signal_number(std::string_view name);

// The name of a positive errno value (the first name of the table for a shared number);
// nullopt for a number the table does not hold.
std::optional<std::string_view> errno_name(int number);

}  // namespace NodeCompat
