/*
 * Manages what a Message owns while it crosses contexts: malloc'ed buffer blocks, references to
 * shared memory, and ports in transit. Moves empty the source, so one record at a time answers for
 * each resource, and release gives back whatever is left when a record is destroyed or
 * overwritten.
 */
#include "nodecompat/worker/message.h"

#include <cstdlib>
#include <utility>

#include "engine/shared_array_buffer_memory.h"
#include "nodecompat/worker/worker_port_registry.h"

namespace NodeCompat::Qjs {

// exchange rather than a plain move, because a moved-from bool would keep its value and the source
// must read as empty, quit included.
Message::Message(Message&& other) noexcept
    : bytes(std::exchange(other.bytes, {})),
      transferred_buffers(std::exchange(other.transferred_buffers, {})),
      buffer_slots(std::exchange(other.buffer_slots, {})),
      ports(std::exchange(other.ports, {})),
      port_slots(std::exchange(other.port_slots, {})),
      quit(std::exchange(other.quit, false)),
      shared_blocks(std::exchange(other.shared_blocks, {})) {}

Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
    // What this record held is given back before it is overwritten; the test above keeps a
    // self-move from releasing its own contents.
    release();
    bytes = std::exchange(other.bytes, {});
    transferred_buffers = std::exchange(other.transferred_buffers, {});
    buffer_slots = std::exchange(other.buffer_slots, {});
    ports = std::exchange(other.ports, {});
    port_slots = std::exchange(other.port_slots, {});
    quit = std::exchange(other.quit, false);
    shared_blocks = std::exchange(other.shared_blocks, {});
  }
  return *this;
}

Message::~Message() { release(); }

Message Message::copy_value() const {
  Message copy;
  copy.bytes = bytes;
  copy.shared_blocks = shared_blocks;
  // Both records release their blocks, so the copy needs a reference of its own for each entry.
  for (void* block : copy.shared_blocks) qjs::retain_shared_array_buffer_block(block);
  return copy;
}

void Message::release() noexcept {
  for (TransferredBuffer& buffer : transferred_buffers) std::free(buffer.data);
  transferred_buffers.clear();
  for (void* block : shared_blocks) qjs::release_shared_array_buffer_block(block);
  shared_blocks.clear();
  // Never under the registry's lock: closing takes it.
  for (int32_t id : std::exchange(ports, {})) close_port(id, nullptr);
  port_slots.clear();
}

}  // namespace NodeCompat::Qjs
