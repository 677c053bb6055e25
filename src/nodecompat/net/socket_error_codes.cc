/*
 * Turns socket error numbers into Node code names and composes message texts around such names.
 * The first function searches the network table before the general errno names; the second matches
 * its code argument against a short table of descriptions.
 */
#include "nodecompat/net/socket_error_codes.h"

#include <cerrno>
#include <limits>

#include "platform/process/system_names.h"

namespace NodeCompat {

namespace {

struct CodeRow {
  int number;
  const char* code;
};

// The network errors first: a number with two names (95: ENOTSUP and EOPNOTSUPP) takes the
// one Node reports for sockets.
constexpr CodeRow kNetworkCodes[] = {
    {ETIMEDOUT, "ETIMEDOUT"},         {EACCES, "EACCES"},
    {EINVAL, "EINVAL"},               {EMSGSIZE, "EMSGSIZE"},
    {EOPNOTSUPP, "EOPNOTSUPP"},       {EAFNOSUPPORT, "EAFNOSUPPORT"},
    {EADDRINUSE, "EADDRINUSE"},       {EADDRNOTAVAIL, "EADDRNOTAVAIL"},
    {ENETDOWN, "ENETDOWN"},           {ENETUNREACH, "ENETUNREACH"},
    {ENETRESET, "ENETRESET"},         {ECONNABORTED, "ECONNABORTED"},
    {ECONNRESET, "ECONNRESET"},       {ENOBUFS, "ENOBUFS"},
    {ENOTCONN, "ENOTCONN"},           {ECONNREFUSED, "ECONNREFUSED"},
    {EHOSTUNREACH, "EHOSTUNREACH"},
};

struct Description {
  const char* code;
  const char* text;
};

constexpr Description kDescriptions[] = {
    {"EADDRINUSE", "address already in use"},
    {"EACCES", "permission denied"},
    {"EADDRNOTAVAIL", "address not available"},
};

}  // namespace

std::string socket_error_code(int32_t number) {
  // The smallest int32_t has no positive counterpart and negating it would overflow, so it becomes
  // the largest value instead. An input of -111 becomes 111, which is ECONNREFUSED on Linux.
  const int32_t magnitude = number == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max()
                            : number < 0                                  ? -number
                                                                          : number;
  if (magnitude == 0) return {};
  for (const CodeRow& row : kNetworkCodes) {
    if (row.number == magnitude) return row.code;
  }
  if (auto name = errno_name(magnitude)) return std::string(*name);
  return "UNKNOWN";
}

std::string socket_error_message(const std::string& syscall, const std::string& code, const std::string& address,
                                 int32_t port) {
  std::string message = syscall.empty() ? code : syscall + " " + code;
  for (const Description& d : kDescriptions) {
    if (code == d.code) {
      message += ": ";
      message += d.text;
      break;
    }
  }
  // The port is written only behind an address; without one it is left out even when above 0.
  if (!address.empty()) {
    message += " ";
    message += address;
    if (port > 0) message += ":" + std::to_string(port);
  }
  return message;
}

}  // namespace NodeCompat
