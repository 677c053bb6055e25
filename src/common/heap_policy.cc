/*
 * Sets the trim threshold of glibc's malloc for the whole process.
 */
#include "common/heap_policy.h"

#include <malloc.h>

namespace plim {

void keep_freed_heap() {
  constexpr int kKeptBytes = 64 << 20;
  mallopt(M_TRIM_THRESHOLD, kKeptBytes);
}

}  // namespace plim
