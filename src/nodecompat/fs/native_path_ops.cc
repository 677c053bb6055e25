/*
 * Carries out path operations on Linux through direct system calls and turns errno into a
 * std::error_code. The smaller functions clear the error, make one call and pass a failure to
 * fail. The larger ones share helpers: recursive creation runs through mkdir_step, both listings
 * through for_each_entry, and a tree copy asks copy_conflict once before copy_tree walks the
 * source depth first and stops at the first failure. No state is kept between calls, and other
 * processes may change a path between two steps, so several branches deal with a name that
 * appeared or vanished in the meantime.
 */
#include "nodecompat/fs/native_path_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>

#include "nodecompat/fs/native_file_ops.h"

namespace NodeCompat {

namespace {

// Closes its descriptor on every return path; -1 means nothing is owned. Keep it a local and do
// not copy it, since both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Returns false so that callers can write `return fail(...)`. An err of 0 becomes EIO, because a
// code of 0 would read as success.
bool fail(std::error_code& error, int err) {
  error = std::error_code(err ? err : EIO, std::generic_category());
  return false;
}

// Inode numbers are unique only within one device, so both fields have to match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The parent of a path with trailing separators dropped; never beyond the root.
std::filesystem::path parent_of(const std::filesystem::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const size_t slash = text.rfind('/');
  // A bare name such as "a" yields an empty path, which callers take as "no parent to try".
  if (slash == std::string::npos) return {};
  text.resize(slash);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // "/a" is cut to nothing at its only slash and becomes "/", while "/a//b/" gives "/a". The root
  // is its own parent, so code that climbs must stop when the path no longer changes.
  return text.empty() ? std::filesystem::path("/") : std::filesystem::path(text);
}

// Tries the full path first and climbs only on ENOENT. With just "a" present, "a/b/c" fails once,
// the inner call creates "a/b", and the second attempt here creates "a/b/c".
bool mkdir_step(const std::filesystem::path& path, bool recursive, uint32_t mode, std::error_code& error,
                std::filesystem::path* first_created) {
  auto created = [&] {
    // Inner calls finish before outer ones, so the first to find this empty has made the highest
    // directory; later levels leave it alone.
    if (first_created && first_created->empty() && first_created != &path) *first_created = path;
    return true;
  };
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return created();
  int err = errno;
  if (!recursive) return fail(error, err);
  if (err == ENOENT) {
    const std::filesystem::path parent = parent_of(path);
    // Nothing is left to climb to, so the ENOENT of the first attempt is reported.
    if (parent.empty() || parent == path) return fail(error, err);
    if (!mkdir_step(parent, true, mode, error, first_created)) return false;
    error.clear();
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return created();
    // Another process may have created the directory since the first attempt; the new reason lets
    // the EEXIST test below accept that.
    err = errno;
  }
  struct stat st {};
  // EEXIST is also what mkdir reports for a file, so the kind is checked. stat follows links: a
  // link to a directory passes, a dangling one fails. The error reported stays mkdir's, as err was
  // saved before this call.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error.clear();
    return true;
  }
  return fail(error, err);
}

// Calls `visit(name, d_type, dir_fd)` for every entry but "." and "..", in the byte order
// of their names: the system's order follows the folder's history, and a listing (or an
// archive made from it) must not differ from one run or machine to the next.
template <typename Visit>
void for_each_entry(const std::filesystem::path& path, std::error_code& error, Visit&& visit) {
  error.clear();
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) {
    fail(error, errno);
    return;
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Without this reset a stale value would look like a read error.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      // The loop ends but the function goes on, so entries read before the failure are still
      // sorted and visited.
      if (errno != 0) fail(error, errno);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // The name is copied because the next readdir may overwrite the entry it points into.
    entries.emplace_back(std::string(name), entry->d_type);
  }
  // std::string compares as unsigned bytes, as strcmp does.
  std::sort(entries.begin(), entries.end());
  // The descriptor is borrowed from the open stream, which closes when this function returns; a
  // visitor may use it for queries but must not close or keep it.
  for (auto& [name, type] : entries) visit(std::move(name), type, ::dirfd(dir.get()));
}

// Copies from the current position of both descriptors up to the end of the input. Both methods
// advance those positions, so a switch to read/write continues where copy_file_range stopped.
bool copy_bytes(int from, int to, std::error_code& error) {
  bool plain = false;  // read/write once copy_file_range is refused
  for (;;) {
    ssize_t n;
    if (!plain) {
      // Null offsets make the kernel use and advance the descriptors' own positions. Each call
      // asks for at most 1 GiB; a shorter count just leads to another round.
      n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      // These codes mean that this pair of files or this kernel does not support the call, not
      // that the data is unreadable, so the copy goes on by other means.
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        plain = true;
        continue;
      }
    } else {
      char buffer[65536];
      n = ::read(from, buffer, sizeof buffer);
      if (n > 0) {
        // write may accept less than it was given: if 40000 of 65536 bytes are taken, the next
        // call starts at offset 40000 with 25536 left.
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
          if (w < 0) {
            if (errno == EINTR) continue;
            return fail(error, errno);
          }
          done += w;
        }
      }
    }
    // Either method returns 0 at the end of the input.
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error, errno);
    }
  }
}

bool copy_link(const std::filesystem::path& source, const std::filesystem::path& destination,
               std::error_code& error) {
  // The target text is copied unchanged, so a relative target is from now on resolved from the
  // destination's folder. On failure native_readlink has already set the error.
  auto target = native_readlink(source, error);
  if (!target) return false;
  if (::symlink(target->c_str(), destination.c_str()) != 0) return fail(error, errno);
  return true;
}

}  // namespace

bool native_mkdir(const std::filesystem::path& path, bool recursive, uint32_t mode, std::error_code& error,
                  std::filesystem::path* first_created) {
  error.clear();
  return mkdir_step(path, recursive, mode, error, first_created);
}

std::vector<std::string> list_directory_names(const std::filesystem::path& path, std::error_code& error) {
  std::vector<std::string> names;
  for_each_entry(path, error, [&](std::string name, unsigned char, int) { names.push_back(std::move(name)); });
  return names;
}

std::vector<NativeDirEntry> list_directory_entries(const std::filesystem::path& path, std::error_code& error) {
  std::vector<NativeDirEntry> entries;
  for_each_entry(path, error, [&](std::string name, unsigned char type, int dir_fd) {
    NativeDirEntry entry;
    // Some file systems leave the type out of the entry, so it is asked for without following
    // links. If that query fails, all three flags stay false, as they do for sockets, FIFOs and
    // devices.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
    }
    entry.isSymbolicLink = type == DT_LNK;
    entry.isDirectory = type == DT_DIR;
    entry.isFile = type == DT_REG;
    if (entry.isSymbolicLink) {
      // The kind of a link's target takes a status query; a dangling link has neither.
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, 0) == 0) {
        entry.isDirectory = S_ISDIR(st.st_mode);
        entry.isFile = S_ISREG(st.st_mode);
      }
    }
    entry.name = std::move(name);
    entries.push_back(std::move(entry));
  });
  return entries;
}

// Opens both ends before changing any content: the same-file test needs the status of each, and
// only once it has passed may the destination be emptied.
bool native_copy_file(const std::filesystem::path& source, const std::filesystem::path& destination, bool exclusive,
                      std::error_code& error, bool clone_only) {
  error.clear();
  // Non-blocking, so a FIFO given as the source cannot stall the caller in open.
  Fd from{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (from.fd < 0) return fail(error, errno);
  struct stat src {};
  if (::fstat(from.fd, &src) != 0) return fail(error, errno);
  // Opening a directory read-only succeeds on Linux, so it has to be refused here, before a
  // destination is created.
  if (S_ISDIR(src.st_mode)) return fail(error, EISDIR);
  const mode_t bits = src.st_mode & 07777;
  // No O_TRUNC yet: a destination that is the source itself must survive.
  Fd to{::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits)};
  const bool created = to.fd >= 0;
  if (!created && errno == EEXIST && !exclusive) {
    // The name existed a moment ago and may be replaced. O_CREAT stays in case it has vanished
    // since; `created` remains false, so a refused clone will not remove this file.
    to.fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, bits);
  }
  if (to.fd < 0) return fail(error, errno);
  struct stat dst {};
  if (::fstat(to.fd, &dst) != 0) return fail(error, errno);
  if (same_file(src, dst)) return true;
  if (clone_only) {
    // The clone replaces the whole content at once, so a refused one changes nothing.
    if (::ioctl(to.fd, FICLONE, from.fd) == 0) return ::fchmod(to.fd, bits) == 0 || fail(error, errno);
    // EINVAL and EXDEV are how the ioctl refuses files that cannot share blocks, so they are
    // reported as ENOTSUP; other reasons pass through. The value is saved before unlink can
    // overwrite errno.
    const int reason = errno == EOPNOTSUPP || errno == EINVAL || errno == EXDEV ? ENOTSUP : errno;
    if (created) ::unlink(destination.c_str());
    return fail(error, reason);
  }
  if (::ftruncate(to.fd, 0) != 0) return fail(error, errno);
  if (!copy_bytes(from.fd, to.fd, error)) return false;
  // The mode given to open is reduced by the umask and ignored for an existing file. A 0666 source
  // under umask 022 creates a 0644 file, and this call makes it 0666.
  if (::fchmod(to.fd, bits) != 0) return fail(error, errno);
  // Closed by hand because a delayed write error can surface here, which a destructor could not
  // report. The exchange leaves -1 behind so that Fd does not close the number again. EINTR is not
  // retried, since Linux has already released the descriptor.
  if (::close(std::exchange(to.fd, -1)) != 0 && errno != EINTR) return fail(error, errno);
  return true;
}

namespace {

// Handles one entry and calls itself for each child of a directory. The source is examined without
// following links, so a link is copied as a link; the destination is followed, so a link to a
// folder there serves as that folder.
bool copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination, bool recursive,
               bool force, std::error_code& error) {
  error.clear();
  struct stat src {};
  if (::lstat(source.c_str(), &src) != 0) return fail(error, errno);
  struct stat dst {};
  bool dest_exists = ::stat(destination.c_str(), &dst) == 0;
  if (!dest_exists && !is_not_found_error(errno)) return fail(error, errno);
  if (dest_exists) {
    struct stat followed {};
    // Here the source is followed too, which also refuses a link whose target is the destination.
    if (::stat(source.c_str(), &followed) == 0 && same_file(followed, dst)) return fail(error, EEXIST);
    if (S_ISDIR(src.st_mode) && S_ISREG(dst.st_mode)) return fail(error, EEXIST);
  }
  if (S_ISLNK(src.st_mode)) {
    // A link never replaces something that exists, even with `force`. A dangling link at the
    // destination counts as missing here, and symlink then fails with EEXIST.
    if (dest_exists) return fail(error, EOPNOTSUPP);
    return copy_link(source, destination, error);
  }
  if (!S_ISDIR(src.st_mode)) {
    // A file copied onto an existing folder goes inside it: "a/x.txt" to "b" writes "b/x.txt".
    const std::filesystem::path target =
        dest_exists && S_ISDIR(dst.st_mode) ? destination / source.filename() : destination;
    if (native_copy_file(source, target, !force, error)) return true;
    // Only an exclusive copy that met an existing file may still count as success; every other
    // failure is final.
    if (force || error.value() != EEXIST) return false;
    // Kept without force, unless the existing file is the source itself.
    struct stat existing {};
    // An exclusive copy fails before it compares identities, so this is tested here. It happens
    // when "d/x" is copied into its own folder "d", where the target is "d/x" again.
    if (::stat(target.c_str(), &existing) == 0 && same_file(existing, src)) return fail(error, EBUSY);
    error.clear();
    return true;
  }
  // An existing directory, or a link to one, is merged into. A new one gets 0777 under the umask,
  // not the source's bits.
  if (::mkdir(destination.c_str(), 0777) != 0) {
    const int err = errno;
    struct stat existing {};
    if (err != EEXIST || ::stat(destination.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)) {
      return fail(error, err);
    }
  }
  std::error_code list_error;
  // The whole list is read and the directory closed before any child is copied, so deep trees do
  // not hold one open descriptor per level.
  const std::vector<std::string> names = list_directory_names(source, list_error);
  if (list_error) return error = list_error, false;
  for (const std::string& name : names) {
    const std::filesystem::path from = source / name;
    if (!recursive) {
      struct stat st {};
      // lstat keeps a link to a directory from counting as a subdirectory: it is still copied, as
      // a link, without `recursive`.
      if (::lstat(from.c_str(), &st) != 0) return fail(error, errno);
      if (S_ISDIR(st.st_mode)) continue;
    }
    if (!copy_tree(from, destination / name, recursive, force, error)) return false;
  }
  return true;
}

}  // namespace

bool native_copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination, bool recursive,
                      bool force, std::error_code& error, CopyConflict& conflict) {
  // Checked once for the whole tree, not again for each child.
  conflict = copy_conflict(source, destination);
  if (conflict != CopyConflict::none) return fail(error, EINVAL);
  return copy_tree(source, destination, recursive, force, error);
}

CopyConflict copy_conflict(const std::filesystem::path& source, const std::filesystem::path& destination) {
  struct stat src {};
  if (::lstat(source.c_str(), &src) != 0) return CopyConflict::none;  // the copy reports it
  struct stat dst {};
  // Neither path is followed, so a link and the file it points to are not `same` here.
  if (::lstat(destination.c_str(), &dst) == 0 && same_file(src, dst)) return CopyConflict::same;
  if (!S_ISDIR(src.st_mode)) return CopyConflict::none;
  std::error_code ignored;
  // The names are made absolute and normal, then compared element by element, not as text: "/a/b"
  // contains "/a/b/c", but not "/a/bc", which differs in its third element.
  const std::filesystem::path from = std::filesystem::absolute(source, ignored).lexically_normal();
  const std::filesystem::path to = std::filesystem::absolute(destination, ignored).lexically_normal();
  auto to_element = to.begin();
  bool prefix = true;
  for (const auto& element : from) {
    if (element.empty()) continue;  // the trailing separator of "dir/"
    while (to_element != to.end() && to_element->empty()) ++to_element;
    if (to_element == to.end() || *to_element != element) {
      prefix = false;
      break;
    }
    ++to_element;
  }
  if (prefix) return CopyConflict::inside;
  // A folder above the destination may be the source reached through a link.
  for (std::filesystem::path folder = parent_of(to); !folder.empty();) {
    struct stat st {};
    // Folders that do not exist yet fail the query and are passed over, so a destination several
    // missing levels deep is still checked against its existing ancestors, up to the root.
    if (::stat(folder.c_str(), &st) == 0 && same_file(st, src)) return CopyConflict::inside;
    const std::filesystem::path up = parent_of(folder);
    // The parent of "/" is "/", so without this the loop would not end.
    if (up == folder) break;
    folder = up;
  }
  return CopyConflict::none;
}

bool native_link(const std::filesystem::path& existing, const std::filesystem::path& link, std::error_code& error) {
  error.clear();
  if (::link(existing.c_str(), link.c_str()) != 0) return fail(error, errno);
  return true;
}

bool native_symlink(const std::filesystem::path& target, const std::filesystem::path& link, int type,
                    std::error_code& error) {
  if (type == 2) return create_junction(target, link, error);
  error.clear();
  if (::symlink(target.c_str(), link.c_str()) != 0) return fail(error, errno);
  return true;
}

bool create_junction(const std::filesystem::path& target, const std::filesystem::path& link, std::error_code& error) {
  error.clear();
  if (!target.is_absolute()) return fail(error, EINVAL);
  // Separators left at the end are dropped by the loop below, except for a lone "/", so the link's
  // text does not end in one.
  std::string normal = lexically_normal_path(target).string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  if (::symlink(normal.c_str(), link.c_str()) != 0) return fail(error, errno);
  return true;
}

std::optional<std::filesystem::path> native_readlink(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      fail(error, errno);
      return std::nullopt;
    }
    // readlink cuts a long target silently and adds no terminator, so a full buffer may hold only
    // part of it. A target of exactly 256 bytes is therefore read again with 512.
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return std::filesystem::path(std::move(buffer));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::filesystem::path> native_realpath(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  // An empty path is returned as it is; realpath itself would report ENOENT.
  if (path.empty()) return path;
  // With a null buffer realpath allocates the result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    fail(error, errno);
    return std::nullopt;
  }
  return std::filesystem::path(resolved.get());
}

std::optional<std::filesystem::path> native_realpath(const std::filesystem::path& path) {
  std::error_code ignored;
  return native_realpath(path, ignored);
}

bool native_rename(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error) {
  error.clear();
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(error, errno);
  return true;
}

bool native_unlink(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  if (::unlink(path.c_str()) != 0) return fail(error, errno);
  return true;
}

bool native_chmod(const std::filesystem::path& path, uint32_t mode, std::error_code& error) {
  error.clear();
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return fail(error, errno);
  return true;
}

bool native_utimes(const std::filesystem::path& path, double access_seconds, double modification_seconds,
                   std::error_code& error) {
  error.clear();
  // utimensat fixes the order: access time first, modification time second.
  const timespec times[2] = {seconds_to_timespec(access_seconds), seconds_to_timespec(modification_seconds)};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return fail(error, errno);
  return true;
}

bool native_truncate(const std::filesystem::path& path, uint64_t length, std::error_code& error) {
  error.clear();
  // off_t is signed, so a larger length would turn negative in the cast below.
  if (length > static_cast<uint64_t>(INT64_MAX)) return fail(error, EINVAL);
  while (::truncate(path.c_str(), static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return fail(error, errno);
  }
  return true;
}

namespace {

constexpr char kTempAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Draws 16 bytes at a time until six are usable. 248 is 4 * 62, so each character has four byte
// values; byte 100 gives index 38, "C". Accepting 248 to 255 as well would favour the first eight
// characters.
std::string random_suffix() {
  std::string suffix;
  while (suffix.size() < 6) {
    unsigned char bytes[16];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) continue;
    for (unsigned char b : bytes) {
      // Uniform over the 62 characters: bytes of 248 and above are drawn again.
      if (b < 248 && suffix.size() < 6) suffix += kTempAlphabet[b % 62];
    }
  }
  return suffix;
}

}  // namespace

bool native_rm(const std::filesystem::path& path, bool recursive, bool force, std::error_code& error) {
  error.clear();
  // The entry itself: resolving the last element would turn a link into its target and
  // remove what the link points to.
  const std::filesystem::path target = entry_path(path);
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    const int err = errno;
    // `force` excuses only ENOENT; a file in the middle of the path (ENOTDIR) or a denied lookup
    // still fails.
    if (force && err == ENOENT) return true;
    return fail(error, err);
  }
  // "link/" (or "link/.") asks for the folder behind the link, which rm never enters
  // through a link.
  const std::string text = lexically_normal_path(path).string();
  if (S_ISLNK(st.st_mode) && text.size() > 1 && text.back() == '/') return fail(error, ENOTDIR);
  if (S_ISDIR(st.st_mode) && recursive) {
    // An empty directory is gone after this one call. Only the two codes for "has entries" lead on
    // to the recursive removal; anything else, such as a denied permission, returns before any
    // content is touched.
    if (::rmdir(target.c_str()) == 0) return true;
    if (errno != ENOTEMPTY && errno != EEXIST) {
      const int err = errno;
      if (force && err == ENOENT) return true;
      return fail(error, err);
    }
    // Contents first; links are removed, never followed.
    std::filesystem::remove_all(target, error);
    if (error && force && error.value() == ENOENT) error.clear();
    return !error;
  }
  if (S_ISDIR(st.st_mode)) {
    // A directory goes only with `recursive`, even an empty one, so a call meant for a file
    // never takes a folder.
    const bool empty = std::filesystem::is_empty(target, error);
    if (error) return false;
    return fail(error, empty ? EISDIR : ENOTEMPTY);
  }
  if (std::filesystem::remove(target, error)) return true;
  // Nothing removed and no error: the path went away after its status was taken.
  if (!error) error = std::error_code(ENOENT, std::generic_category());
  if (force && error.value() == ENOENT) {
    error.clear();
    return true;
  }
  return false;
}

std::optional<std::string> native_mkdtemp(const std::string& prefix, std::error_code& error) {
  error.clear();
  for (int attempt = 0; attempt < 128; ++attempt) {
    const std::string candidate = prefix + random_suffix();
    // mkdir tests and claims the name in one step, so two callers cannot both get it. The
    // candidate is returned as built, so a relative prefix gives a relative name.
    if (::mkdir(absolute_path(candidate).c_str(), 0700) == 0) return candidate;
    // Only a taken name is worth another draw; a missing parent, for instance, would fail the same
    // way each time.
    if (errno != EEXIST) {
      fail(error, errno);
      return std::nullopt;
    }
  }
  fail(error, EEXIST);
  return std::nullopt;
}

}  // namespace NodeCompat
