#pragma once

#include <optional>
#include <span>
#include <string_view>

// Linux's errno values by name, for the errno constants scripts see and for naming the
// error a system call gave.
namespace NodeCompat {

struct ErrnoName {
  const char* name;
  int number;
};

// The POSIX error names with their Linux numbers, in alphabetical order. Some numbers
// have two names (EAGAIN and EWOULDBLOCK, ENOTSUP and EOPNOTSUPP).
std::span<const ErrnoName> errno_table();

// The name of a positive errno value (the first name of the table for a shared number);
// nullopt for a number the table does not hold.
std::optional<std::string_view> errno_name(int number);

}  // namespace NodeCompat
