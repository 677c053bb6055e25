/*
 * Reads an open file whole and returns its bytes with their digest and identity, or throws. The
 * file's state is taken before and after the reading, and the bytes are returned only if both
 * agree. No lock is held on the file, so a change made meanwhile ends in an error.
 */
#include "modules/services/workspace_read_result.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "content/sha256.h"
#include "modules/services/workspace_error.h"
#include "modules/services/workspace_file_info.h"

namespace Yelt::Workspace {

namespace {

constexpr size_t kPiece = 65536;

bool same_state(const FileInfo& a, const FileInfo& b) {
  return identity_json(a) == identity_json(b) && a.links == b.links && a.directory == b.directory;
}

}  // namespace

std::string content_digest(std::string_view bytes) { return sha256_hex(bytes.data(), bytes.size()); }

ReadResult read_content(int fd, uint64_t max_bytes) {
  const FileInfo before = query_file_info(fd);
  if (before.directory) throw WorkspaceError("WORKSPACE_DENIED");
  // Checked before the buffer is sized, so max_bytes also bounds the allocation.
  if (before.size > max_bytes) throw WorkspaceError("WORKSPACE_LIMIT");
  ReadResult result;
  result.bytes.resize(before.size);
  size_t done = 0;
  while (done < result.bytes.size()) {
    // A short read only moves done forward: 150000 bytes take at least three calls, for 65536,
    // 65536 and 18928 bytes.
    const size_t want = std::min(kPiece, result.bytes.size() - done);
    const ssize_t n = pread(fd, result.bytes.data() + done, want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw WorkspaceError("WORKSPACE_IO_FAILED");
    if (n == 0) throw WorkspaceError("WORKSPACE_CONFLICT");  // it became shorter
    done += static_cast<size_t>(n);
  }
  // Any write, truncation or replacement during the read shows in the second state.
  if (!same_state(before, query_file_info(fd))) throw WorkspaceError("WORKSPACE_CONFLICT");
  result.info = {{"digest", content_digest(result.bytes)}, {"identity", identity_json(before)}};
  return result;
}

}  // namespace Yelt::Workspace
