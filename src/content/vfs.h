#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/singleton.h"

namespace vfs {

// One row of a build-generated registration table. Rows point into the executable's
// read-only data; nothing is copied at registration.
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  uint64_t size;
  const unsigned char* dict;
  uint64_t dict_size;
};

enum class ReadStatus : uint8_t {
  ok = 0,
  invalid_path = 1,
  not_found = 2,
  cancelled = 3,
  too_large = 4,
  budget_refused = 5,
  corrupt = 6,
  out_of_memory = 8,
};

// The request of Vfs::read_shared: limits, and a caller's budget through callbacks.
// A missing reserve callback counts as granted, a missing cancel check as not cancelled.
struct ReadOptions {
  uint64_t max_stored_bytes = UINT64_MAX;
  uint64_t max_output_bytes = UINT64_MAX;
  bool (*is_cancelled)(void* user) = nullptr;
  bool (*reserve_staging)(void* user, uint64_t bytes) = nullptr;
  void (*release_staging)(void* user, uint64_t bytes) = nullptr;
  bool (*reserve_output)(void* user, uint64_t bytes) = nullptr;
  void (*release_output)(void* user, uint64_t bytes) = nullptr;
  void* user = nullptr;
};

struct SharedReadResult {
  std::shared_ptr<std::vector<uint8_t>> bytes;  // set only when status is ok
  uint64_t generation = 0;
  ReadStatus status = ReadStatus::not_found;
};

// A non-owning view of a file's bytes.
struct View {
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool empty() const { return size == 0; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
};

// One canonical form for every path: "/" separators, no drive prefix, no leading or
// trailing "/", no empty, "." or ".." segments. Case and other characters stay.
std::string normalize_path(std::string_view path);

// The files compiled into the executable. Stored entries are raw bytes, or "VFSZ"
// entries (magic, decoded size as u64 little-endian, one zstd frame) that are expanded
// on first read and cached. Any thread may call every operation.
class Vfs : public Singleton<Vfs> {
 public:
  void register_entries(const EmbeddedFile* table, size_t count);

  bool exists(std::string_view path);

  // The file's bytes; empty when the path is not registered or cannot be decoded.
  // Views stay valid until the same path is registered again.
  View read(std::string_view path);

  // A private copy under memory limits and the caller's budget. On ok the output
  // reservation stays with the caller. Never fills the decoded cache.
  SharedReadResult read_shared(std::string_view path, const ReadOptions& options);

  std::vector<std::string> roots();

 private:
  friend class Singleton<Vfs>;
  Vfs() = default;

  struct Stored {
    const uint8_t* data;
    uint64_t size;
  };
  struct Decoded {
    std::vector<uint8_t> bytes;
    uint64_t size;
    uint64_t generation;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, Stored> files_;
  std::unordered_map<std::string, Stored> dictionaries_;
  std::unordered_map<std::string, uint64_t> generations_;
  std::vector<std::string> roots_;
  std::unordered_map<std::string, Decoded> decoded_;
};

std::vector<std::string> get_roots();

}  // namespace vfs
