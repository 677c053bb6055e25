// writeAtomic: a new file beside the target, filled and flushed, then renamed over it
// relative to the folder's descriptor, the folder flushed last.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "content/sha256.h"
#include "modules/services/workspace_file_info.h"
#include "modules/services/workspace_paths.h"
#include "modules/services/workspace_service.h"

namespace Yelt::Workspace {

namespace {

using nlohmann::json;

constexpr size_t kPiece = 65536;
// A write's temporary file is named by this prefix, the writer's process id and the write's
// number: "<prefix><pid>-<n>".
constexpr std::string_view kTemporaryPrefix = ".plim-write-";

// Shared by every service of the process; a write takes its number when it names its
// temporary file, whether it then succeeds or not.
std::atomic<uint64_t> next_write_sequence{1};

[[noreturn]] void fail(const char* code) { throw WorkspaceError(code); }

// The expected digest, or nullopt for "the file must not exist".
std::optional<std::string> expected_digest(const json& options) {
  if (!options.is_object() || options.size() != 1) fail("WORKSPACE_INVALID_ARGUMENT");
  const auto found = options.find("expectedDigest");
  if (found == options.end()) fail("WORKSPACE_INVALID_ARGUMENT");
  if (found->is_null()) return std::nullopt;
  if (!found->is_string()) fail("WORKSPACE_INVALID_ARGUMENT");
  const std::string& digest = found->get_ref<const std::string&>();
  const bool lower_hex = std::all_of(digest.begin(), digest.end(),
                                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (digest.size() != 64 || !lower_hex) fail("WORKSPACE_INVALID_ARGUMENT");
  return digest;
}

// Passes when the target is in the state the caller expects: absent for nullopt, else a
// plain file whose content has exactly that digest. Answers the permission bits of the
// file found (0 when there is none).
uint32_t check_expected(int dir_fd, const std::string& name, const std::optional<std::string>& expected) {
  platform::FileHandle target;
  try {
    target = open_relative(dir_fd, name, OpenKind::file, false);
  } catch (const WorkspaceError& e) {
    if (std::string_view(e.what()) != "WORKSPACE_NOT_FOUND") throw;
    if (expected) fail("WORKSPACE_CONFLICT");
    return 0;
  }
  if (!expected) fail("WORKSPACE_CONFLICT");
  const ReadResult current = read_content(target.fd(), kMaxContentBytes);
  if (current.info.at("digest") != *expected) fail("WORKSPACE_CONFLICT");
  return query_file_info(target.fd()).permissions;
}

// The same file still under `name` in `dir_fd`?
bool names_file(int dir_fd, const std::string& name, int fd) {
  struct stat at {}, own {};
  return fstatat(dir_fd, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &own) == 0 &&
         at.st_dev == own.st_dev && at.st_ino == own.st_ino;
}

void write_all(int fd, const uint8_t* data, size_t size, Sha256& digest) {
  for (size_t done = 0; done < size;) {
    const size_t piece = std::min(kPiece, size - done);
    const ssize_t n = ::write(fd, data + done, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("WORKSPACE_IO_FAILED");
    digest.update(data + done, static_cast<size_t>(n));
    done += static_cast<size_t>(n);
  }
}

int fsync_retrying(int fd) {
  int rc;
  do rc = fsync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// The writer's process id in a temporary file's name; 0 for any other name.
pid_t temporary_writer(std::string_view name) {
  if (name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix) return 0;
  name.remove_prefix(kTemporaryPrefix.size());
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-') return 0;
  uint64_t number = 0;
  const auto [last, ec2] = std::from_chars(end + 1, name.data() + name.size(), number);
  return ec2 == std::errc() && last == name.data() + name.size() && last != end + 1 ? pid : 0;
}

// The owner mark of a temporary file: an extended attribute naming the file's own device
// and inode. A file another program made under the same name form has no such mark, and
// a copy of a marked file names another inode, so only files this service made carry a
// mark that matches.
constexpr const char* kOwnerMark = "user.plim.write";

std::string owner_mark_of(const struct stat& st) {
  return std::to_string(static_cast<uint64_t>(st.st_dev)) + ":" + std::to_string(static_cast<uint64_t>(st.st_ino));
}

// Best effort: on a file system without extended attributes the file stays unmarked, and
// should its writer die, it is left where it is rather than guessed at.
void mark_as_ours(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  const std::string mark = owner_mark_of(st);
  fsetxattr(fd, kOwnerMark, mark.data(), mark.size(), 0);
}

// Before the rename. Nothing to remove is fine: the file system may keep no attributes.
void unmark(int fd) {
  if (fremovexattr(fd, kOwnerMark) != 0 && errno != ENODATA && errno != ENOTSUP) fail("WORKSPACE_IO_FAILED");
}

// Whether the entry `name` of the folder is a regular file that carries this service's mark.
bool carries_our_mark(int dir_fd, const char* name, platform::FileHandle* out) {
  platform::FileHandle file(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string expected = owner_mark_of(st);
  char found[64];
  const ssize_t n = fgetxattr(file.fd(), kOwnerMark, found, sizeof found);
  if (n < 0 || std::string_view(found, static_cast<size_t>(n)) != expected) return false;
  *out = std::move(file);
  return true;
}

}  // namespace

// A writer killed between creating its temporary file and renaming it leaves the file
// behind, as large as what it was writing. Such a file is removed when its name has the
// temporary form, it carries the owner mark the writer put on it, and the process id in
// its name no longer exists. This process's own files may be writes in flight on another
// thread and stay, as do those of a writer that still runs (or of a new process that took
// its id; they go once that one ends). Files of that name form that this service never
// wrote are never touched.
void remove_dead_writers_temporaries(int dir_fd) {
  const int reader_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (reader_fd < 0) return;
  DIR* reader = fdopendir(reader_fd);
  if (!reader) {
    close(reader_fd);
    return;
  }
  const pid_t self = getpid();
  while (const dirent* entry = readdir(reader)) {
    const pid_t writer = temporary_writer(entry->d_name);
    if (writer == 0 || writer == self || kill(writer, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    platform::FileHandle file;
    // The name must still lead to the marked file when it is removed.
    if (carries_our_mark(dir_fd, entry->d_name, &file) && names_file(dir_fd, entry->d_name, file.fd()))
      unlinkat(dir_fd, entry->d_name, 0);
  }
  closedir(reader);
}

void WorkspaceService::sweep_once(int dir_fd) {
  struct stat st {};
  if (fstat(dir_fd, &st) != 0 || !swept_.insert({st.st_dev, st.st_ino}).second) return;
  remove_dead_writers_temporaries(dir_fd);
}

json WorkspaceService::writeAtomic(uint64_t handle, std::string_view path, const uint8_t* data, size_t size,
                                   const json& options) {
  if (size > kMaxContentBytes || (size > 0 && !data)) fail("WORKSPACE_LIMIT");
  const std::optional<std::string> expected = expected_digest(options);
  const std::vector<std::string> names = split_relative_path(path, false);
  const platform::FileHandle parent = walk_directories(find_root(handle), names, names.size() - 1);
  const std::string& target = names.back();

  // A reference cannot be flushed: the folder is opened for reading, and flushed once now
  // so that the flush after the rename is known to work before anything changes.
  const platform::FileHandle dir(openat(parent.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || fsync_retrying(dir.fd()) != 0) fail("WORKSPACE_UNSUPPORTED");
  sweep_once(dir.fd());

  const uint32_t permissions = check_expected(dir.fd(), target, expected);
  const std::string temporary = std::string(kTemporaryPrefix) + std::to_string(getpid()) + "-" +
                                std::to_string(next_write_sequence.fetch_add(1));
  const platform::FileHandle file = open_relative(dir.fd(), temporary, OpenKind::file, true);
  mark_as_ours(file.fd());

  bool renamed = false;
  try {
    // A replacement keeps the replaced file's permissions, set before any byte is in it,
    // so a private file never becomes readable to others.
    if (expected && fchmod(file.fd(), permissions & 0777) != 0) fail("WORKSPACE_IO_FAILED");
    Sha256 digest;
    write_all(file.fd(), data, size, digest);
    if (fsync_retrying(file.fd()) != 0) fail("WORKSPACE_IO_FAILED");
    // The mark is for temporaries only: a published file is the user's and carries none.
    // Taken off after the flush, so that a writer killed while flushing still leaves a
    // marked file behind for the sweep.
    unmark(file.fd());
    // Narrows, but cannot close, the window in which another writer may change the
    // target before the rename: such a change is overwritten (a digest was expected) or
    // makes the rename fail (the file was to be new).
    check_expected(dir.fd(), target, expected);
    if (!platform::rename_in_folder(dir.fd(), temporary, target, expected.has_value(), nullptr)) {
      fail("WORKSPACE_CONFLICT");
    }
    renamed = true;
    if (!names_file(dir.fd(), target, file.fd())) fail("WORKSPACE_RESULT_UNKNOWN");
    if (fsync_retrying(dir.fd()) != 0) fail("WORKSPACE_RESULT_UNKNOWN");
    const FileInfo info = query_file_info(file.fd());
    return {{"digest", digest.final_hex()}, {"identity", identity_json(info)}};
  } catch (...) {
    if (renamed) fail("WORKSPACE_RESULT_UNKNOWN");
    // Only a name that is still ours is removed: another process may have taken it.
    if (names_file(dir.fd(), temporary, file.fd())) unlinkat(dir.fd(), temporary.c_str(), 0);
    throw;
  }
}

}  // namespace Yelt::Workspace
