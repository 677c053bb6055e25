/*
 * Writes a dump of one failure to an open descriptor, section by section. write_crash_dump builds
 * text in one static LineBuf that put_line sends and empties, while the stack bytes and the memory
 * maps are written directly. A failed write stops the dump at once, so a dump without "[end]" is
 * incomplete. Registers, stack and backtrace need a context and are left out without one. The
 * static buffers allow one dump at a time.
 */
#include "diagnostics/crash_dump.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <libunwind.h>

#include "diagnostics/crash_text.h"

namespace crash {

namespace {

constexpr std::size_t kStackWindow = 64 * 1024;
constexpr std::size_t kWindowPage = 4096;
constexpr int kMaxFrames = 64;

// Only the dump thread writes dumps, one per process.
char g_stack_window[kStackWindow];

bool put_line(int fd, LineBuf& line) {
  line.text("\n");
  const bool ok = write_all(fd, line.data(), line.size());
  line.clear();
  return ok;
}

#if defined(__x86_64__)
struct RegisterName {
  int index;
  const char* name;
};
constexpr RegisterName kRegisters[] = {
    {REG_RAX, "rax"}, {REG_RBX, "rbx"}, {REG_RCX, "rcx"}, {REG_RDX, "rdx"}, {REG_RSI, "rsi"},
    {REG_RDI, "rdi"}, {REG_RBP, "rbp"}, {REG_RSP, "rsp"}, {REG_R8, "r8"},   {REG_R9, "r9"},
    {REG_R10, "r10"}, {REG_R11, "r11"}, {REG_R12, "r12"}, {REG_R13, "r13"}, {REG_R14, "r14"},
    {REG_R15, "r15"}, {REG_RIP, "rip"}, {REG_EFL, "eflags"}, {REG_ERR, "err"}, {REG_TRAPNO, "trapno"},
    {REG_CR2, "cr2"},
};

std::uint64_t stack_pointer(const ucontext_t& context) {
  return static_cast<std::uint64_t>(context.uc_mcontext.gregs[REG_RSP]);
}

bool write_registers(int fd, LineBuf& line, const ucontext_t& context) {
  for (const auto& reg : kRegisters) {
    // The saved registers are signed; the cast keeps their bits, so high addresses print as plain
    // hexadecimal.
    line.text(reg.name).text("=").hex64(static_cast<std::uint64_t>(context.uc_mcontext.gregs[reg.index]));
    if (!put_line(fd, line)) return false;
  }
  return true;
}
#else
#error "crash dumps describe x86-64 registers only"
#endif

// Copies up to kStackWindow bytes of the stack from the stack pointer upwards, page by
// page through process_vm_readv, which reports an unmapped page instead of faulting. After
// a stack overflow the stack pointer lies in the guard page: the window then starts at the
// first readable page above it.
bool write_stack_window(int fd, LineBuf& line, std::uint64_t sp) {
  std::uint64_t start = sp;
  std::size_t copied = 0;
  for (std::uint64_t at = sp; at < sp + kStackWindow;) {
    // No request crosses a page boundary, so a failure concerns one page. With sp 256 bytes below
    // a boundary the steps are 256 bytes, fifteen full pages, then the remaining 3840.
    const std::size_t size = kWindowPage - static_cast<std::size_t>(at % kWindowPage);
    const std::size_t room = static_cast<std::size_t>(sp + kStackWindow - at);
    const std::size_t want = size < room ? size : room;
    iovec local{g_stack_window + copied, want};
    iovec remote{reinterpret_cast<void*>(at), want};
    const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n > 0) copied += static_cast<std::size_t>(n);
    if (n != static_cast<ssize_t>(want)) {
      // The window must be contiguous from start, or offsets in it would no longer match
      // addresses; a gap after the first bytes therefore ends it.
      if (copied > 0) break;
      start = at + want;  // nothing readable yet: try the next page
    }
    at += want;
  }
  // The raw bytes that follow may contain newlines, so a reader needs this size to find their end.
  // It is 0 when no page was readable.
  line.text("[stack] sp=").hex64(sp).text(" start=").hex64(start).text(" size=").dec(copied);
  if (!put_line(fd, line)) return false;
  if (!write_all(fd, g_stack_window, copied)) return false;
  return write_all(fd, "\n", 1);
}

bool write_maps(int fd, LineBuf& line) {
  line.text("[maps]");
  if (!put_line(fd, line)) return false;
  const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return true;  // nothing to copy is not a failed dump
  char buf[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(maps, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the copy without failing the dump; only a failed write
    // does that.
    if (n <= 0) break;
    if (!write_all(fd, buf, static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
  }
  // close may change errno, which has to reach the caller with the reason for a failed write.
  const int saved = errno;
  close(maps);
  errno = saved;
  return ok;
}

bool write_backtrace(int fd, LineBuf& line, const CrashDumpInput& input) {
  line.text("[backtrace]");
  if (!put_line(fd, line)) return false;
  // unw_context_t is ucontext_t on x86-64; libunwind only reads it.
  auto* context = reinterpret_cast<unw_context_t*>(const_cast<ucontext_t*>(input.context));
  unw_cursor_t cursor;
  // In a signal frame the instruction pointer is the interrupted instruction itself, not a return
  // address; the flag makes libunwind look it up accordingly.
  const int rc = input.context_is_signal_frame ? unw_init_local2(&cursor, context, UNW_INIT_SIGNAL_FRAME)
                                               : unw_init_local(&cursor, context);
  // An unwinder that cannot start leaves this section empty, and the dump still goes on to
  // "[end]".
  if (rc < 0) return true;
  // The limit also ends the walk when a damaged stack leads the unwinder in circles.
  for (int i = 0; i < kMaxFrames; ++i) {
    unw_word_t ip = 0;
    unw_get_reg(&cursor, UNW_REG_IP, &ip);
    line.text("#").dec(static_cast<std::uint64_t>(i)).text(" ").hex64(ip);
    char name[256];
    unw_word_t offset = 0;
    // Without a name the frame still gets its line, with the address alone.
    if (unw_get_proc_name(&cursor, name, sizeof name, &offset) == 0) {
      line.text(" ").text(name).text("+").hex32(static_cast<std::uint32_t>(offset));
    }
    if (!put_line(fd, line)) return false;
    // Zero means the outermost frame was reached and a negative value an error; both end the list.
    if (unw_step(&cursor) <= 0) break;
  }
  return true;
}

}  // namespace

bool write_crash_dump(int fd, const CrashDumpInput& input) {
  static LineBuf line;  // the dump thread's only buffer; its stack is small
  line.clear();
  line.text("PLIMDUMP 1");
  if (!put_line(fd, line)) return false;
  line.text("pid=").dec(static_cast<std::uint64_t>(input.pid)).text(" tid=").dec(input.thread_id);
  line.text(" origin=").text(input.origin).text(" code=").hex32(input.exception_code);
  if (!put_line(fd, line)) return false;
  if (input.exception_type && *input.exception_type) {
    line.text("exception_type=").text(input.exception_type);
    if (!put_line(fd, line)) return false;
  }
  if (input.signal) {
    line.text("signal=").dec(static_cast<std::uint64_t>(input.signal->si_signo));
    const int code = input.signal->si_code;
    // dec is given an unsigned value, so the sign is written separately: -6 comes out as "-" and
    // then 6.
    line.text(" si_code=").text(code < 0 ? "-" : "").dec(static_cast<std::uint64_t>(code < 0 ? -code : code));
    line.text(" si_addr=").hex64(reinterpret_cast<std::uint64_t>(input.signal->si_addr));
    if (!put_line(fd, line)) return false;
  }
  if (input.context) {
    line.text("[registers]");
    if (!put_line(fd, line) || !write_registers(fd, line, *input.context)) return false;
    if (!write_stack_window(fd, line, stack_pointer(*input.context))) return false;
  }
  if (!write_maps(fd, line)) return false;
  if (input.context && !write_backtrace(fd, line, input)) return false;
  line.text("[end]");
  return put_line(fd, line);
}

}  // namespace crash
