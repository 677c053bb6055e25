/*
 * Holds the signal and errno tables and the lookups over them. Signals are searched by name, with
 * short decimal text accepted as a fallback; errno values are searched by number. The tables are
 * constant and the lookups keep no state, so threads can call them without locking.
 */
#include "platform/process/system_names.h"

#include <signal.h>

#include <cerrno>

namespace NodeCompat {

namespace {

// "#name" takes the argument's text before macro expansion, while the second use expands to the
// number: PLIM_NAMED(SIGHUP) becomes {"SIGHUP", 1}. Passing the name through another macro first
// would turn the text into the number as well.
#define PLIM_NAMED(name) {#name, name}
constexpr NamedNumber kSignals[] = {
    PLIM_NAMED(SIGHUP),   PLIM_NAMED(SIGINT),    PLIM_NAMED(SIGQUIT),   PLIM_NAMED(SIGILL),  PLIM_NAMED(SIGTRAP),
    PLIM_NAMED(SIGABRT),  PLIM_NAMED(SIGIOT),    PLIM_NAMED(SIGBUS),    PLIM_NAMED(SIGFPE),  PLIM_NAMED(SIGKILL),
    PLIM_NAMED(SIGUSR1),  PLIM_NAMED(SIGSEGV),   PLIM_NAMED(SIGUSR2),   PLIM_NAMED(SIGPIPE), PLIM_NAMED(SIGALRM),
    PLIM_NAMED(SIGTERM),  PLIM_NAMED(SIGSTKFLT), PLIM_NAMED(SIGCHLD),   PLIM_NAMED(SIGCONT), PLIM_NAMED(SIGSTOP),
    PLIM_NAMED(SIGTSTP),  PLIM_NAMED(SIGTTIN),   PLIM_NAMED(SIGTTOU),   PLIM_NAMED(SIGURG),  PLIM_NAMED(SIGXCPU),
    PLIM_NAMED(SIGXFSZ),  PLIM_NAMED(SIGVTALRM), PLIM_NAMED(SIGPROF),   PLIM_NAMED(SIGWINCH), PLIM_NAMED(SIGIO),
    PLIM_NAMED(SIGPOLL),  PLIM_NAMED(SIGPWR),    PLIM_NAMED(SIGSYS),
};

// Row order matters to errno_name, which returns the first match: EAGAIN must stay ahead of
// EWOULDBLOCK, and ENOTSUP ahead of EOPNOTSUPP, for shared numbers to keep their names.
constexpr NamedNumber kErrnos[] = {
    PLIM_NAMED(E2BIG),        PLIM_NAMED(EACCES),          PLIM_NAMED(EADDRINUSE),   PLIM_NAMED(EADDRNOTAVAIL),
    PLIM_NAMED(EAFNOSUPPORT), PLIM_NAMED(EAGAIN),          PLIM_NAMED(EALREADY),     PLIM_NAMED(EBADF),
    PLIM_NAMED(EBADMSG),      PLIM_NAMED(EBUSY),           PLIM_NAMED(ECANCELED),    PLIM_NAMED(ECHILD),
    PLIM_NAMED(ECONNABORTED), PLIM_NAMED(ECONNREFUSED),    PLIM_NAMED(ECONNRESET),   PLIM_NAMED(EDEADLK),
    PLIM_NAMED(EDESTADDRREQ), PLIM_NAMED(EDOM),            PLIM_NAMED(EDQUOT),       PLIM_NAMED(EEXIST),
    PLIM_NAMED(EFAULT),       PLIM_NAMED(EFBIG),           PLIM_NAMED(EHOSTUNREACH), PLIM_NAMED(EIDRM),
    PLIM_NAMED(EILSEQ),       PLIM_NAMED(EINPROGRESS),     PLIM_NAMED(EINTR),        PLIM_NAMED(EINVAL),
    PLIM_NAMED(EIO),          PLIM_NAMED(EISCONN),         PLIM_NAMED(EISDIR),       PLIM_NAMED(ELOOP),
    PLIM_NAMED(EMFILE),       PLIM_NAMED(EMLINK),          PLIM_NAMED(EMSGSIZE),     PLIM_NAMED(EMULTIHOP),
    PLIM_NAMED(ENAMETOOLONG), PLIM_NAMED(ENETDOWN),        PLIM_NAMED(ENETRESET),    PLIM_NAMED(ENETUNREACH),
    PLIM_NAMED(ENFILE),       PLIM_NAMED(ENOBUFS),         PLIM_NAMED(ENODATA),      PLIM_NAMED(ENODEV),
    PLIM_NAMED(ENOENT),       PLIM_NAMED(ENOEXEC),         PLIM_NAMED(ENOLCK),       PLIM_NAMED(ENOLINK),
    PLIM_NAMED(ENOMEM),       PLIM_NAMED(ENOMSG),          PLIM_NAMED(ENOPROTOOPT),  PLIM_NAMED(ENOSPC),
    PLIM_NAMED(ENOSR),        PLIM_NAMED(ENOSTR),          PLIM_NAMED(ENOSYS),       PLIM_NAMED(ENOTCONN),
    PLIM_NAMED(ENOTDIR),      PLIM_NAMED(ENOTEMPTY),       PLIM_NAMED(ENOTSOCK),     PLIM_NAMED(ENOTSUP),
    PLIM_NAMED(ENOTTY),       PLIM_NAMED(ENXIO),           PLIM_NAMED(EOPNOTSUPP),   PLIM_NAMED(EOVERFLOW),
    PLIM_NAMED(EPERM),        PLIM_NAMED(EPIPE),           PLIM_NAMED(EPROTO),       PLIM_NAMED(EPROTONOSUPPORT),
    PLIM_NAMED(EPROTOTYPE),   PLIM_NAMED(ERANGE),          PLIM_NAMED(EROFS),        PLIM_NAMED(ESPIPE),
    PLIM_NAMED(ESRCH),        PLIM_NAMED(ESTALE),          PLIM_NAMED(ETIME),        PLIM_NAMED(ETIMEDOUT),
    PLIM_NAMED(ETXTBSY),      PLIM_NAMED(EWOULDBLOCK),     PLIM_NAMED(EXDEV),
};
#undef PLIM_NAMED

}  // namespace

// Both spans view static arrays, so callers may keep them.
std::span<const NamedNumber> signal_table() { return kSignals; }
std::span<const NamedNumber> errno_constants() { return kErrnos; }

std::optional<int> signal_number(std::string_view name) {
  // Names are tried first; text that matches no row falls through to the decimal reading.
  for (const auto& row : kSignals) {
    if (name == row.name) return row.number;
  }
  // Decimal numbers: digits only, no sign, no leading zero but "0" itself, and a number
  // the kernel has (real-time signals included).
  if (name.empty() || name.size() > 2 || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  // The length limit above keeps the value at 99 or less, so int cannot overflow. "9" gives 9,
  // while "09" and "+9" are refused.
  int number = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  // In glibc SIGRTMAX is a function call, not a constant, so the bound is tested at run time.
  // Where it is 64, "64" is accepted and "65" is not.
  if (number > SIGRTMAX) return std::nullopt;
  return number;
}

std::optional<std::string_view> errno_name(int number) {
  for (const auto& row : kErrnos) {
    // The returned view points at a string literal and does not dangle.
    if (row.number == number) return row.name;
  }
  // No row holds 0 or a negative number, so success codes and negated errno values end here.
  return std::nullopt;
}

}  // namespace NodeCompat
