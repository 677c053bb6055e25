#include "modules/services/workspace_file_info.h"

#include "modules/services/workspace_error.h"
#include "platform/files/file_handle.h"

namespace Yelt::Workspace {

namespace {

std::string nanoseconds(int64_t seconds, int64_t nanos) {
  // Wraps like the unsigned arithmetic it stands for; exact for the years 1677 to 2262.
  const uint64_t total = static_cast<uint64_t>(seconds) * 1000000000u + static_cast<uint64_t>(nanos);
  return std::to_string(static_cast<int64_t>(total));
}

std::string inode_text(uint64_t inode) {
  std::string bytes(16, '\0');
  for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((inode >> (8 * i)) & 0xff);
  return lower_hex(bytes);
}

}  // namespace

FileInfo query_file_info(int fd) {
  platform::FileInfo status;
  if (!platform::descriptor_info(fd, &status, nullptr)) throw WorkspaceError("WORKSPACE_IO_FAILED");
  // Only plain files and folders are workspace objects: a link is never used, and a FIFO
  // or device could block the thread or act on open.
  const bool directory = status.kind == platform::FileKind::directory;
  if (!directory && status.kind != platform::FileKind::regular) throw WorkspaceError("WORKSPACE_DENIED");
  if (status.links == 0) throw WorkspaceError("WORKSPACE_DENIED");  // being deleted
  const platform::FileIdentity& id = status.identity;
  FileInfo info;
  info.dev = std::to_string(id.device);
  info.ino = inode_text(id.inode);
  info.size = id.size;
  info.links = status.links;
  info.directory = directory;
  info.mtimeNs = nanoseconds(id.mtime_sec, id.mtime_nsec);
  info.ctimeNs = nanoseconds(id.ctime_sec, id.ctime_nsec);
  info.permissions = status.permissions;
  if (!directory && info.links != 1) throw WorkspaceError("WORKSPACE_DENIED");
  return info;
}

nlohmann::json identity_json(const FileInfo& info) {
  return {{"dev", info.dev}, {"ino", info.ino}, {"size", info.size}, {"mtimeNs", info.mtimeNs},
          {"ctimeNs", info.ctimeNs}};
}

std::string lower_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0f]);
  }
  return text;
}

}  // namespace Yelt::Workspace
