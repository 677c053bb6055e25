// The directory change watcher over inotify. Each watcher owns one inotify instance and a
// thread that waits in poll(2) on it and on an eventfd through which `stop` ends the wait.
// A recursive watcher adds a watch for every folder below the root, at start and whenever
// one is created or moved in; its names are joined with "/".

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/plim_thread.h"
#include "nodecompat/fs/event_registry.h"
#include "nodecompat/fs/fs_watcher.h"

namespace FileWatch {

FsWatcher::FsWatcher() : id(next_watcher_id()) {}
FsWatcher::~FsWatcher() = default;

namespace {

// Names created, removed, written, touched and moved, and the end of the folder itself.
// Reads alone (IN_ACCESS) are not changes.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF;
constexpr size_t kBufferSize = 65536;

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

bool within(const std::string& rel, const std::string& folder) {
  return rel == folder || (rel.size() > folder.size() && rel.compare(0, folder.size(), folder) == 0 &&
                           rel[folder.size()] == '/');
}

class FsWatcherLinux final : public FsWatcher {
 public:
  FsWatcherLinux() = default;
  ~FsWatcherLinux() override {
    if (!stopped_.load()) {
      try {
        stop();
      } catch (...) {
        // Only a stop on the watcher's own thread throws; its thread is still joinable
        // then, and destroying it ends the process as any lost thread would.
      }
    }
  }

  bool start(uint64_t owner_address, const std::string& path, bool recursive, WatchFailure* failure);
  void stop() override;

 private:
  // A name moved out of a folder whose partner record has not been seen yet.
  struct PendingMove {
    std::string name;
    uint32_t cookie = 0;
    bool is_directory = false;
  };

  void thread_main();
  // Reads on into the buffer while its `length` bytes end with a rename's first record;
  // gives the new length.
  size_t complete_renames(size_t length);
  // False when the watcher can report nothing more.
  bool decode(size_t length);
  void flush(std::optional<PendingMove>& pending);
  // The last component of the watched path.
  std::string own_name() const;
  void queue(WatchEvent event);
  void queue_error(const char* code, const char* message);
  // Watches the folder `rel` (the root when empty) and every folder below it.
  void watch_subtree(const std::string& rel);
  // True when the folder was not watched before.
  bool watch_folder(const std::string& rel);
  void forget_subtree(const std::string& rel);
  void rename_subtree(const std::string& from, const std::string& to);
  void close_descriptors();

  std::string path_;
  bool recursive_ = false;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  int root_wd_ = -1;
  // Watch descriptor to its folder's name relative to the root ("" for the root). Filled
  // before the thread starts, then touched only by the thread.
  std::unordered_map<int, std::string> folders_;
  std::vector<char> buffer_;
  std::thread thread_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> stopped_{false};
};

bool FsWatcherLinux::start(uint64_t owner_address, const std::string& path, bool recursive, WatchFailure* failure) {
  owner = owner_address;
  path_ = path;
  recursive_ = recursive;
  auto fail = [&](const char* detail, const char* api, const char* message) {
    const int error = errno;
    close_descriptors();
    if (failure) *failure = WatchFailure{"linux", detail, api, message, static_cast<uint64_t>(error)};
    return false;
  };
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) return fail("inotify_fd=-1", "inotify_init1", "failed to create inotify instance");
  stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd_ < 0) return fail("stop_fd=-1", "eventfd", "failed to create watcher stop event");
  root_wd_ = inotify_add_watch(inotify_fd_, path_.c_str(), kWatchMask | IN_ONLYDIR);
  if (root_wd_ < 0) return fail("inotify_fd=valid", "inotify_add_watch", "failed to open watched directory");
  folders_[root_wd_] = "";
  if (recursive_) watch_subtree("");
  buffer_.resize(kBufferSize);
  stop_requested_ = false;
  thread_ = plim::start_thread([this] { thread_main(); });
  return true;
}

void FsWatcherLinux::stop() {
  if (stopped_.exchange(true)) return;
  stop_requested_ = true;
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    thread_.join();
  }
  close_descriptors();
  queue(WatchEvent{.kind = WatchEventKind::close});
}

void FsWatcherLinux::close_descriptors() {
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  inotify_fd_ = stop_fd_ = -1;
}

void FsWatcherLinux::thread_main() {
  while (!stop_requested_) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (stop_requested_ || (ready > 0 && fds[1].revents != 0)) return;
    if (ready < 0) {
      if (errno == EINTR) continue;
      queue_error("EIO", "inotify read failed");
      return;
    }
    const ssize_t length = ::read(inotify_fd_, buffer_.data(), buffer_.size());
    if (length < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      queue_error("EIO", "inotify read failed");
      return;
    }
    if (!decode(complete_renames(static_cast<size_t>(length)))) return;
  }
}

// The kernel queues a rename's two records one after the other while it holds the old
// name's folder locked, so a read can end between them when the reader is quicker than the
// renaming process. Listing that folder takes its lock shared and so returns only once the
// rename is over, with its second record queued if the new name is watched. Reading on
// into the same buffer lets the two pair; a name moved out of the tree has no second
// record, and the read after the wait finds nothing more.
size_t FsWatcherLinux::complete_renames(size_t length) {
  for (;;) {
    inotify_event last{};
    for (size_t offset = 0; offset + sizeof last <= length;) {
      std::memcpy(&last, buffer_.data() + offset, sizeof last);
      offset += sizeof last + last.len;
    }
    if (!(last.mask & IN_MOVED_FROM)) return length;
    const auto folder = folders_.find(last.wd);
    if (folder == folders_.end()) return length;
    if (DIR* listing = ::opendir((path_ + "/" + folder->second).c_str())) {
      ::readdir(listing);
      ::closedir(listing);
    }
    const ssize_t more = ::read(inotify_fd_, buffer_.data() + length, buffer_.size() - length);
    if (more <= 0) return length;
    length += static_cast<size_t>(more);
  }
}

bool FsWatcherLinux::decode(size_t length) {
  std::optional<PendingMove> pending;
  for (size_t offset = 0; offset + sizeof(inotify_event) <= length;) {
    inotify_event record;
    std::memcpy(&record, buffer_.data() + offset, sizeof record);
    const char* name_bytes = buffer_.data() + offset + sizeof record;
    offset += sizeof record + record.len;
    // The name is padded with NULs to its record's length.
    const std::string name = record.len ? std::string(name_bytes, strnlen(name_bytes, record.len)) : std::string();

    if (record.mask & IN_Q_OVERFLOW) {
      flush(pending);
      queue_error("OVERFLOW", "change buffer overflowed");
      continue;
    }
    // The watched folder itself removed or moved away: a rename under its own name, for
    // each record (its removal, then the end of the watch). Nothing follows the end.
    if (record.wd == root_wd_ && (record.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
      flush(pending);
      queue(WatchEvent{.kind = WatchEventKind::rename, .filename = own_name()});
      if (record.mask & IN_IGNORED) return false;
      continue;
    }
    // A move is final once any other named record follows it. A folder moved out of the
    // tree is forgotten before that record is looked up, so what happens in the folder at
    // its new place is never reported under its old name.
    if (pending && !name.empty() && !((record.mask & IN_MOVED_TO) && record.cookie == pending->cookie)) {
      flush(pending);
    }
    auto folder = folders_.find(record.wd);
    if (folder == folders_.end()) continue;  // a watch already given up
    if (record.mask & IN_IGNORED) {
      folders_.erase(folder);
      continue;
    }
    // A folder's events about itself; its parent reports them by name.
    if (name.empty()) continue;
    const std::string relative = join(folder->second, name);
    const bool is_directory = (record.mask & IN_ISDIR) != 0;

    if (record.mask & (IN_CREATE | IN_DELETE)) {
      flush(pending);
      queue(WatchEvent{.kind = WatchEventKind::rename, .filename = relative});
      if (recursive_ && is_directory && (record.mask & IN_CREATE)) watch_subtree(relative);
    } else if (record.mask & (IN_MODIFY | IN_ATTRIB)) {
      flush(pending);
      queue(WatchEvent{.kind = WatchEventKind::change, .filename = relative});
    } else if (record.mask & IN_MOVED_FROM) {
      flush(pending);
      pending = PendingMove{relative, record.cookie, is_directory};
    } else if (record.mask & IN_MOVED_TO) {
      if (pending && pending->cookie == record.cookie) {
        queue(WatchEvent{.kind = WatchEventKind::rename, .filename = relative, .old_filename = pending->name});
        if (recursive_ && is_directory) rename_subtree(pending->name, relative);
        pending.reset();
      } else {
        flush(pending);
        queue(WatchEvent{.kind = WatchEventKind::rename, .filename = relative});
        if (recursive_ && is_directory) watch_subtree(relative);
      }
    }
  }
  // A move never pairs across two buffers.
  flush(pending);
  return true;
}

void FsWatcherLinux::flush(std::optional<PendingMove>& pending) {
  if (!pending) return;
  queue(WatchEvent{.kind = WatchEventKind::rename, .filename = pending->name});
  // A folder moved out of the tree would go on reporting under a name it no longer has.
  if (recursive_ && pending->is_directory) forget_subtree(pending->name);
  pending.reset();
}

std::string FsWatcherLinux::own_name() const {
  std::filesystem::path path(path_);
  if (!path.has_filename()) path = path.parent_path();
  return path.filename().string();
}

void FsWatcherLinux::queue(WatchEvent event) {
  event.watcher_id = id;
  watch_event_registry().push(owner, std::move(event));
  if (notify) notify();
}

void FsWatcherLinux::queue_error(const char* code, const char* message) {
  queue(WatchEvent{.kind = WatchEventKind::error, .message = message, .code = code});
}

void FsWatcherLinux::watch_subtree(const std::string& rel) {
  namespace fs = std::filesystem;
  std::vector<std::string> folders;
  if (rel.empty() || watch_folder(rel)) folders.push_back(rel);
  while (!folders.empty()) {
    const std::string current = std::move(folders.back());
    folders.pop_back();
    std::error_code error;
    for (fs::directory_iterator it(fs::path(path_) / current, fs::directory_options::skip_permission_denied, error),
         end;
         !error && it != end; it.increment(error)) {
      std::error_code status_error;
      if (it->symlink_status(status_error).type() != fs::file_type::directory) continue;
      const std::string child = join(current, it->path().filename().string());
      if (watch_folder(child)) folders.push_back(child);
    }
  }
}

bool FsWatcherLinux::watch_folder(const std::string& rel) {
  const std::string full = path_ + "/" + rel;
  // A folder that cannot be watched (gone again, or past the watch limit) is left out.
  const int wd = inotify_add_watch(inotify_fd_, full.c_str(), kWatchMask | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0 || wd == root_wd_) return false;
  auto [entry, added] = folders_.try_emplace(wd, rel);
  // Already watched under another name: only the name changes, its subtree is watched.
  if (!added) entry->second = rel;
  return added;
}

void FsWatcherLinux::forget_subtree(const std::string& rel) {
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (it->first != root_wd_ && within(it->second, rel)) {
      inotify_rm_watch(inotify_fd_, it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
}

void FsWatcherLinux::rename_subtree(const std::string& from, const std::string& to) {
  for (auto& [wd, name] : folders_) {
    if (wd != root_wd_ && within(name, from)) name = to + name.substr(from.size());
  }
}

}  // namespace

std::unique_ptr<FsWatcher> create_watcher(uint64_t owner, const std::string& path, const WatchOptions& options,
                                          WatchFailure* failure) {
  auto watcher = std::make_unique<FsWatcherLinux>();
  watcher->notify = options.notify;
  if (!watcher->start(owner, path, options.recursive, failure)) return nullptr;
  return watcher;
}

}  // namespace FileWatch
