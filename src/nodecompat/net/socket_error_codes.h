#pragma once

#include <cstdint>
#include <string>

namespace NodeCompat {

// The Node error code name of a socket error number (taken as an absolute value, so a
// negated number maps like the positive one): the network errors under their own names,
// any other errno under its Linux name, "UNKNOWN" for the event library's own numbers and
// anything else, and an empty text for 0.
std::string socket_error_code(int32_t number);

// "<syscall> <code>[: <description>][ <address>[:<port>]]", the description only for
// EADDRINUSE, EACCES and EADDRNOTAVAIL, the port only when above 0.
std::string socket_error_message(const std::string& syscall, const std::string& code, const std::string& address,
                                 int32_t port);

}  // namespace NodeCompat
