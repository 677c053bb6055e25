#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace Yelt::Workspace {

// What the service knows of an object through an open descriptor. `dev` and `ino` are
// texts so that scripts compare them exactly; the times are exact nanoseconds.
struct FileInfo {
  std::string dev;       // the device number in decimal
  std::string ino;       // 16 bytes: the 64-bit inode little-endian, then 8 zero bytes
  uint64_t size = 0;
  uint64_t links = 0;
  bool directory = false;
  std::string mtimeNs;   // last data change
  std::string ctimeNs;   // last data or metadata change
  uint32_t permissions = 0;  // kept so a replacement can take the replaced file's bits
};

// The FileInfo of `fd`. "WORKSPACE_IO_FAILED" when it cannot be queried; "WORKSPACE_DENIED"
// for a link, a FIFO, socket or device, an object with no name left, or a file with a link
// count other than 1.
FileInfo query_file_info(int fd);

// {ctimeNs, dev, ino, mtimeNs, size}: what tells one state of a file from another.
nlohmann::json identity_json(const FileInfo& info);

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string lower_hex(std::string_view bytes);

}  // namespace Yelt::Workspace
