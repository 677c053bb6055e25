#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace NodeCompat::Qjs {

// The contents of one transferred ArrayBuffer: a malloc'ed block that the record owns
// until the reader hands it to the receiving engine.
struct TransferredBuffer {
  uint8_t* data = nullptr;
  uint64_t size = 0;
};

// Where a transferred ArrayBuffer goes back: `path` leads from the wrapper object to the
// holder (empty when the wrapper's own "payload" held it), `key` names the property.
struct BufferSlot {
  uint64_t index = 0;
  std::vector<std::string> path;
  std::string key;
};

// Where a transferred MessagePort goes back: `path` leads from the message value itself;
// `is_root` when the value is the port.
struct PortSlot {
  uint64_t index = 0;
  bool is_root = false;
  std::vector<std::string> path;
  std::string key;
};

// The record in which a value crosses from one engine context to another, on any thread
// of this process. It holds bytes, malloc'ed blocks and ids only, never a reference into
// an engine. It is moved from holder to holder; a move leaves the source empty.
//
// Its bytes may name SharedArrayBuffer memory by address, so they are only ever read from
// a record made by to_bytes in this process. The record holds one reference to each such
// block (`shared_blocks`) until it goes, so the memory outlives a sender that lets go of
// it first. A record destroyed while it still carries ports closes them: otherwise they
// would stay in transit for ever and their peers would post into nothing.
struct Message {
  std::vector<uint8_t> bytes;
  std::vector<TransferredBuffer> transferred_buffers;
  std::vector<BufferSlot> buffer_slots;
  std::vector<int32_t> ports;
  std::vector<PortSlot> port_slots;
  bool quit = false;
  std::vector<void*> shared_blocks;

  Message() = default;
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message();

  // A record holding a copy of the bytes and its own references to the shared memory
  // they name; nothing transferred comes along.
  Message copy_value() const;

 private:
  void release() noexcept;
};

}  // namespace NodeCompat::Qjs
