#pragma once

// A registry-shaped store of our own: one JSON file per root key. Key paths are data
// inside the file and never become path components; key and value names compare without
// regard to ASCII case and keep the case they were created with; values keep their
// registry type numbers. A write takes an exclusive flock on the root's lock file, reads
// the current file, writes a temporary file, fsyncs it and renames it over the old one,
// so a crash leaves the old file and concurrent writers lose no update; the temporary file
// a killed writer left is removed by the next write. A file that does not parse is
// reported, never overwritten.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace Registry {

enum class Root { CurrentUser, LocalMachine, ClassesRoot, Users, CurrentConfig };

constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegQword = 11;

struct StoredValue {
  std::string name;
  uint32_t type = kRegSz;
  nlohmann::json data;  // a string for the text types, an unsigned number for DWORD and QWORD
};

struct KeyRecord {
  std::string path;  // the names as created, joined by "\"
  std::vector<StoredValue> values;  // in creation order
};

// "a\\\\b\\" and "A\\B" name the same key: empty segments are dropped.
std::string normalize_key_path(std::string_view path);

// The keys of one root. The root key itself (empty path) always exists.
class Hive {
 public:
  const KeyRecord* find(std::string_view path) const;
  KeyRecord* find(std::string_view path);
  // Creates the key and every missing key on its path.
  KeyRecord& create(std::string_view path);
  // The names of the key's direct sub-keys, ordered without regard to case.
  std::vector<std::string> sub_keys(std::string_view path) const;

  static const StoredValue* find_value(const KeyRecord& key, std::string_view name);
  static void set_value(KeyRecord& key, StoredValue value);
  // False when the key has no such value.
  static bool erase_value(KeyRecord& key, std::string_view name);

  nlohmann::json to_json() const;
  // Throws std::runtime_error for a document of another shape.
  static Hive from_json(const nlohmann::json& document);

 private:
  std::map<std::string, KeyRecord> keys_;  // by lower-cased path
};

// The largest store file read or written. The whole root is parsed at every read, so a
// file of any size cannot be taken in; a change that would pass this fails with EFBIG.
constexpr uint64_t kMaxStoreBytes = 64ull << 20;

// The outcome of a change: applied, refused by the change itself, or the errno of a
// store that could not be written.
enum class Status { Ok, NotFound, Failed };

class RegistryStore {
 public:
  struct Folders {
    std::filesystem::path user;    // HKCU
    std::filesystem::path system;  // HKLM, HKCR, HKU, HKCC: writable only by root
    // <the user's config folder>/plim/registry (platform::user_folder; empty without a
    // home) and /var/lib/plim/registry
    static Folders defaults();
  };

  explicit RegistryStore(Folders folders) : folders_(std::move(folders)) {}

  std::filesystem::path file_of(Root root) const;

  // The root's keys; an absent file is an empty root. Errors other than ENOENT give none
  // with `error` set; a malformed file, and anything but a regular file of at most
  // kMaxStoreBytes (a link, a FIFO, a device), throws std::runtime_error.
  std::optional<Hive> load(Root root, int& error) const;

  // Runs `change` on the current keys under the root's write lock and publishes the
  // result when it answers Status::Ok. Failed carries the errno in `error`. A malformed
  // file throws std::runtime_error and stays as it is.
  Status update(Root root, const std::function<Status(Hive&)>& change, int& error) const;

  // Test seam: called after the new file is written and synced, before it is renamed in.
  static void set_before_publish_hook(std::function<void()> hook);

 private:
  const std::filesystem::path& folder_of(Root root) const;

  Folders folders_;
};

}  // namespace Registry
