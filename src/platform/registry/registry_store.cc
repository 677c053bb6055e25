/*
 * Holds each root as a map of keys sorted by lower-cased path, and turns it into JSON and back.
 * Lookups by path and by value name go through one ASCII folding, so the spelling a caller uses
 * doesn't matter, while the stored spelling stays. A read passes the file's bytes through the
 * bounded parser to Hive::from_json. An update does that same read under the root's lock, lets the
 * caller's change edit the Hive, and only on Status::Ok serialises it to a temporary file and
 * renames that in. Plain loads take no lock: the rename means they open either the old file or the
 * new one.
 */
#include "platform/registry/registry_store.h"

#include "common/bounded_json.h"
#include "platform/files/file_handle.h"
#include "platform/folders/user_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace Registry {
namespace {

// A write fills "." + the file's name + "." + six random characters before renaming it in.
constexpr size_t kTemporaryRandom = 6;
std::string temporary_prefix(const std::string& name) { return "." + name + "."; }

// Every writer makes its temporary file under the root's write lock and removes or renames
// it before letting go: with the lock held, any such file still present is a dead writer's.
void remove_dead_temporaries(const std::filesystem::path& folder, const std::string& name) {
  const std::string prefix = temporary_prefix(name);
  DIR* reader = ::opendir(folder.c_str());
  if (!reader) return;
  const int dir_fd = ::dirfd(reader);
  while (const dirent* entry = ::readdir(reader)) {
    const std::string_view found = entry->d_name;
    // The lock file shares the prefix, so the length decides: for HKEY_USERS.json the prefix has
    // 17 characters and a temporary file 23, while ".HKEY_USERS.json.lock" has 21 and is passed
    // over.
    if (found.size() != prefix.size() + kTemporaryRandom || found.substr(0, prefix.size()) != prefix) continue;
    struct stat st{};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(reader);
}

char fold(char ch);

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = fold(ch);
  return out;
}

// Only A to Z change, whatever the locale, and the length stays the same; sub_keys relies on that
// when it cuts a path by the length of its lowered prefix.
char fold(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::function<void()>& before_publish_hook() {
  static std::function<void()> hook;
  return hook;
}

const char* file_name(Root root) {
  switch (root) {
    case Root::CurrentUser: return "HKEY_CURRENT_USER.json";
    case Root::LocalMachine: return "HKEY_LOCAL_MACHINE.json";
    case Root::ClassesRoot: return "HKEY_CLASSES_ROOT.json";
    case Root::Users: return "HKEY_USERS.json";
    case Root::CurrentConfig: return "HKEY_CURRENT_CONFIG.json";
  }
  // Reached only by a value outside the enumerators.
  return "unknown.json";
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, since looping on it might never end; it sets no errno,
    // which is why update has EIO to fall back on.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string normalize_key_path(std::string_view path) {
  std::string out;
  size_t start = 0;
  // With "\Software\\Plim" the segments start at 0, 1, 10 and 11; those at 0 and 10 are empty and
  // add nothing. A start equal to the size is the empty segment after a trailing separator, or an
  // empty path, which gives "".
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      if (!out.empty()) out += '\\';
      out.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

const KeyRecord* Hive::find(std::string_view path) const { return const_cast<Hive*>(this)->find(path); }

// Looks up without inserting, which is what lets the const overload cast its constness away.
KeyRecord* Hive::find(std::string_view path) {
  const auto found = keys_.find(lower(normalize_key_path(path)));
  return found == keys_.end() ? nullptr : &found->second;
}

KeyRecord& Hive::create(std::string_view path) {
  const std::string normal = normalize_key_path(path);
  size_t end = 0;
  KeyRecord* key = &keys_[""];
  while (end < normal.size()) {
    // Searching from end + 1 steps over the separator found last: "A\B" gives end 1 with prefix
    // "A", then end 3 with "A\B". Every ancestor thus gets its own record, and an empty path
    // returns the root's.
    end = normal.find('\\', end + 1);
    if (end == std::string::npos) end = normal.size();
    const std::string prefix = normal.substr(0, end);
    KeyRecord& record = keys_[lower(prefix)];
    // An existing key keeps the case it was created with.
    if (record.path.empty()) record.path = prefix;
    key = &record;
  }
  return *key;
}

std::vector<std::string> Hive::sub_keys(std::string_view path) const {
  const std::string parent = lower(normalize_key_path(path));
  const std::string prefix = parent.empty() ? "" : parent + "\\";
  std::vector<std::string> out;
  // Keys sharing the prefix are contiguous in the sorted map, so the walk starts at the first and
  // stops at the first mismatch. It passes through the whole subtree, not just the direct
  // children.
  for (auto it = keys_.lower_bound(prefix); it != keys_.end(); ++it) {
    const std::string& key = it->first;
    if (key.compare(0, prefix.size(), prefix) != 0) break;
    // Equal sizes occur only for the root's own entry under an empty prefix; another separator
    // after the prefix marks a deeper descendant.
    if (key.size() == prefix.size() || key.find('\\', prefix.size()) != std::string::npos) continue;
    out.push_back(it->second.path.substr(prefix.size()));
  }
  return out;
}

// The pointer goes into key.values, so a later set_value or erase_value on that key can invalidate
// it.
const StoredValue* Hive::find_value(const KeyRecord& key, std::string_view name) {
  for (const StoredValue& value : key.values)
    if (same_name(value.name, name)) return &value;
  return nullptr;
}

void Hive::set_value(KeyRecord& key, StoredValue value) {
  for (StoredValue& existing : key.values) {
    if (same_name(existing.name, value.name)) {
      // The name is left alone, so the value keeps its first spelling and its place in the order.
      existing.type = value.type;
      existing.data = std::move(value.data);
      return;
    }
  }
  key.values.push_back(std::move(value));
}

bool Hive::erase_value(KeyRecord& key, std::string_view name) {
  for (auto it = key.values.begin(); it != key.values.end(); ++it) {
    if (same_name(it->name, name)) {
      key.values.erase(it);
      return true;
    }
  }
  return false;
}

nlohmann::json Hive::to_json() const {
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& [lowered, key] : keys_) {
    // A root without values is left out, but other empty keys are written, or they would vanish at
    // the next load.
    if (lowered.empty() && key.values.empty()) continue;
    nlohmann::json values = nlohmann::json::array();
    for (const StoredValue& value : key.values)
      values.push_back({{"name", value.name}, {"type", value.type}, {"data", value.data}});
    keys.push_back({{"path", key.path}, {"values", std::move(values)}});
  }
  return {{"format", "plim-registry"}, {"version", 1}, {"keys", std::move(keys)}};
}

Hive Hive::from_json(const nlohmann::json& document) {
  // The order of the tests matters: value() throws on anything but an object, and the const
  // operator[] needs a key that is present.
  if (!document.is_object() || document.value("format", "") != "plim-registry" || !document.contains("keys") ||
      !document["keys"].is_array())
    throw std::runtime_error("not a registry document");
  Hive hive;
  for (const nlohmann::json& key : document["keys"]) {
    if (!key.is_object() || !key.contains("path") || !key["path"].is_string() || !key.contains("values") ||
        !key["values"].is_array())
      throw std::runtime_error("malformed key record");
    KeyRecord& record = hive.create(key["path"].get<std::string>());
    for (const nlohmann::json& value : key["values"]) {
      if (!value.is_object() || !value.contains("name") || !value["name"].is_string() || !value.contains("type") ||
          !value["type"].is_number_unsigned() || !value.contains("data"))
        throw std::runtime_error("malformed value record");
      // Names in a stored key are unique already: no search per value.
      record.values.push_back({value["name"].get<std::string>(), value["type"].get<uint32_t>(), value["data"]});
    }
  }
  return hive;
}

RegistryStore::Folders RegistryStore::Folders::defaults() {
  // Without any home the user's folder is empty, and its writes fail rather than go elsewhere.
  const std::filesystem::path base = platform::user_folder(platform::UserFolder::config);
  // Appending to an empty base would give the relative path "plim/registry", under whatever the
  // working directory is.
  return {base.empty() ? base : base / "plim" / "registry", "/var/lib/plim/registry"};
}

const std::filesystem::path& RegistryStore::folder_of(Root root) const {
  return root == Root::CurrentUser ? folders_.user : folders_.system;
}

std::filesystem::path RegistryStore::file_of(Root root) const { return folder_of(root) / file_name(root); }

std::optional<Hive> RegistryStore::load(Root root, int& error) const {
  const std::filesystem::path path = file_of(root);
  // The store is only ever published by a rename, so a link at its name is not ours and is
  // not followed; a FIFO or device there is refused without waiting on it.
  std::string bytes;
  int code = 0;
  if (!platform::read_regular_file(path, O_NOFOLLOW, kMaxStoreBytes, &bytes, &code)) {
    if (code == ENOENT) return Hive();
    if (code == EINVAL || code == ELOOP)
      throw std::runtime_error("malformed registry file " + path.string() + ": not a regular file");
    if (code == EFBIG)
      throw std::runtime_error("malformed registry file " + path.string() + ": larger than " +
                               std::to_string(kMaxStoreBytes) + " bytes");
    // Other errors, such as EACCES, say nothing about the content, so they are returned and not
    // thrown as a malformed file.
    error = code;
    return std::nullopt;
  }
  try {
    // Parser and JSON type errors are caught along with the shape errors, so callers see a single
    // exception type that names the file.
    return Hive::from_json(parse_bounded_json(bytes));
  } catch (const std::exception& e) {
    throw std::runtime_error("malformed registry file " + path.string() + ": " + e.what());
  }
}

Status RegistryStore::update(Root root, const std::function<Status(Hive&)>& change, int& error) const {
  const std::filesystem::path& folder = folder_of(root);
  const bool user = root == Root::CurrentUser;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    // mkdir sets the last folder's mode at creation, and EEXIST covers another process making it
    // first. A failure to create the parents shows up here too, as mkdir's errno.
    if (::mkdir(folder.c_str(), user ? 0700 : 0755) != 0 && errno != EEXIST) {
      error = errno;
      return Status::Failed;
    }
  }
  const mode_t mode = user ? 0600 : 0644;
  const std::string name = file_name(root);
  // The lock has a file of its own because the rename replaces the store's inode: a lock on the
  // store itself would stay with the old file, and a later writer would lock the new one.
  const std::filesystem::path lock_path = folder / ("." + name + ".lock");
  platform::FileHandle lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (lock.fd() < 0) {
    error = errno;
    return Status::Failed;
  }
  while (::flock(lock.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      error = errno;
      return Status::Failed;
    }
  }
  remove_dead_temporaries(folder, name);
  // The load must follow the lock; a Hive read earlier could miss another writer's change and then
  // overwrite it.
  std::optional<Hive> hive = load(root, error);
  if (!hive) return Status::Failed;
  const Status status = change(*hive);
  if (status != Status::Ok) return status;

  const std::string text = hive->to_json().dump();
  // A store the next load would refuse is never published.
  if (text.size() > kMaxStoreBytes) {
    error = EFBIG;
    return Status::Failed;
  }
  // The temporary file sits in the store's folder because rename can't cross file systems.
  // mkostemp replaces the X characters in place, so temp afterwards holds the real name for rename
  // and unlink.
  std::string temp = (folder / (temporary_prefix(name) + std::string(kTemporaryRandom, 'X'))).string();
  platform::FileHandle out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.fd() < 0) {
    error = errno;
    return Status::Failed;
  }
  // mkostemp creates the file as 0600 and fchmod sets the final mode regardless of the umask, 0644
  // for the system roots. The fsync comes before the rename so that a crash can't leave the
  // store's name on unwritten content.
  const bool written = ::fchmod(out.fd(), mode) == 0 && write_all(out.fd(), text) && ::fsync(out.fd()) == 0;
  if (!written) {
    error = errno ? errno : EIO;
    ::unlink(temp.c_str());
    return Status::Failed;
  }
  if (before_publish_hook()) before_publish_hook()();
  if (::rename(temp.c_str(), file_of(root).c_str()) != 0) {
    error = errno;
    ::unlink(temp.c_str());
    return Status::Failed;
  }
  platform::FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the folder makes the rename itself durable. Its result is ignored because the new file
  // is already in place.
  if (dir.fd() >= 0) ::fsync(dir.fd());
  return Status::Ok;
}

// The hook is shared by every store in the process; an empty function turns it off.
void RegistryStore::set_before_publish_hook(std::function<void()> hook) { before_publish_hook() = std::move(hook); }

}  // namespace Registry
