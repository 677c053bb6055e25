// The program entry: closed standard descriptors are filled with /dev/null, the console
// signals are blocked and SIGPIPE ignored while the process still has one thread, then the
// application runs its lifecycle.
#include <malloc.h>

#include "app/plim_app.h"
#include "platform/process/standard_descriptors.h"
#include "webview/frontend.h"

int main(int argc, char** argv) {
  // First of all: anything opened before it could take the number of a closed stdin,
  // stdout or stderr.
  platform::process::open_closed_standard_descriptors();
  // The allocator's policy is the whole process's, so the entry sets it, once, before any
  // thread exists. Message and body bytes are allocated on loop threads and freed on
  // script threads: up to 64 MiB freed at the top of a heap is kept for reuse instead of
  // given back at 128 KiB, where each burst of 1 MiB uploads faulted every page in again
  // (they ran at a sixth of their rate). Setting the trim threshold also stops glibc from
  // raising its mmap threshold as large blocks are freed, which left every block of
  // 128 KiB or more a fresh mapping, faulted in and unmapped (3,000 Buffer.alloc(1 MiB)
  // took 2.9 s instead of 73 ms); so blocks below 32 MiB, glibc's own ceiling for that
  // raise, come from the heap as well. Measured with bench/http_body_bench, sqlite_bench,
  // buffer_alloc_bench and large_block_bench on two pinned cores of an 8-core x86-64
  // machine, glibc's allocator with its default arenas.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  prepare_process_signals();
  return plim_main(argc, argv, &plim::make_frontend);
}
