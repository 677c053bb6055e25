/*
 * Puts a hidden counter directly in front of the bytes the engine sees, so a data pointer alone is
 * enough to find it. A block starts with one reference, and the engine's dup and free hooks run
 * through the same retain and release functions that other holders call.
 */
#include "engine/shared_array_buffer_memory.h"

#include <quickjs.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qjs {

namespace {

// Aligned like malloc's own blocks, so the data behind it suits any element type.
struct alignas(std::max_align_t) BlockHeader {
  std::atomic<int64_t> references;
};

BlockHeader* header_of(void* data) {
  return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(data) - sizeof(BlockHeader));
}

void* allocate_block(void*, size_t size) {
  void* raw = std::malloc(sizeof(BlockHeader) + size);
  if (!raw) return nullptr;
  auto* header = new (raw) BlockHeader{};
  header->references.store(1, std::memory_order_relaxed);
  return static_cast<unsigned char*>(raw) + sizeof(BlockHeader);
}

void free_block(void*, void* data) { release_shared_array_buffer_block(data); }
void dup_block(void*, void* data) { retain_shared_array_buffer_block(data); }

}  // namespace

void install_shared_array_buffer_memory(JSRuntime* rt) {
  if (!rt) return;
  JSSharedArrayBufferFunctions functions{};
  functions.sab_alloc = &allocate_block;
  functions.sab_free = &free_block;
  functions.sab_dup = &dup_block;
  JS_SetSharedArrayBufferFunctions(rt, &functions);
}

void retain_shared_array_buffer_block(void* data) {
  // The caller must already hold a reference, which keeps the count above zero here, so no
  // ordering is needed.
  if (data) header_of(data)->references.fetch_add(1, std::memory_order_relaxed);
}

void release_shared_array_buffer_block(void* data) {
  if (!data) return;
  BlockHeader* header = header_of(data);
  // fetch_sub returns the count before the drop: of two holders the first sees 2 and leaves, the
  // second sees 1 and frees. The acquire-release order makes the other holders' writes happen
  // before the free.
  if (header->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    header->~BlockHeader();
    std::free(header);
  }
}

}  // namespace qjs
