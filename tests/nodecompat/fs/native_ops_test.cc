// The native file layer on its own: the flag table, the order of the transfer checks,
// the error vocabulary and the rules of directory creation and tree copies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "nodecompat/fs/fs_errors.h"
#include "nodecompat/fs/native_file_ops.h"
#include "nodecompat/fs/native_path_ops.h"
#include "support/temp_dir.h"

namespace {

using namespace NodeCompat;
using NodeCompat::Qjs::fs_internal::fs_error_code;
using NodeCompat::Qjs::fs_internal::fs_error_message;
using NodeCompat::Qjs::fs_internal::fs_errno_number;
using testing_support::TempDir;

// The category matters: the same number in the system category is not recognised as an errno name,
// as FsErrors below checks.
std::error_code errno_code(int e) { return std::error_code(e, std::generic_category()); }

TEST(NativeFileOps, FlagTableMapsToOpenFlags) {
  struct Row {
    const char* flags;
    int access;
    int extra;  // O_CREAT, O_TRUNC, O_EXCL, O_APPEND
    bool readable, writable, append;
  };
  // The letters may come in either order, as in xw and wx+. An x adds O_EXCL, and with w it takes
  // the place of O_TRUNC; the s adds no flag of its own. So "xa" is O_WRONLY | O_CREAT | O_EXCL |
  // O_APPEND.
  const Row rows[] = {
      {"r", O_RDONLY, 0, true, false, false},
      {"r+", O_RDWR, 0, true, true, false},
      {"w", O_WRONLY, O_CREAT | O_TRUNC, false, true, false},
      {"xw", O_WRONLY, O_CREAT | O_EXCL, false, true, false},
      {"wx+", O_RDWR, O_CREAT | O_EXCL, true, true, false},
      {"w+", O_RDWR, O_CREAT | O_TRUNC, true, true, false},
      {"sa", O_WRONLY, O_CREAT | O_APPEND, false, true, true},
      {"xa", O_WRONLY, O_CREAT | O_EXCL | O_APPEND, false, true, true},
      {"sa+", O_RDWR, O_CREAT | O_APPEND, true, true, true},
      {"ax+", O_RDWR, O_CREAT | O_EXCL | O_APPEND, true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flags);
    const auto parsed = parse_open_flags(row.flags);
    ASSERT_TRUE(parsed);
    // O_CLOEXEC is expected for each row, so that a child process started by the program does not
    // inherit the descriptor.
    EXPECT_EQ(parsed->oflags, row.access | row.extra | O_CLOEXEC);
    EXPECT_EQ(parsed->readable, row.readable);
    EXPECT_EQ(parsed->writable, row.writable);
    EXPECT_EQ(parsed->append, row.append);
  }
  // Strings are matched exactly: case, a trailing space and an empty string all count. An s is
  // taken with a but not with r.
  for (const char* refused : {"rs", "rs+", "R", "", "0", "a+ ", "wa"}) EXPECT_FALSE(parse_open_flags(refused)) << refused;
  TempDir dir;
  std::error_code error;
  // A refused flag string reaches the caller of open as a null handle with EINVAL.
  EXPECT_EQ(open_native_file(dir / "x", "rs", 0666, error), nullptr);
  EXPECT_EQ(error.value(), EINVAL);
}

TEST(NativeFileOps, TransferChecksComeInOrder) {
  TempDir dir;
  const auto path = dir.write("f", "0123456789");
  std::error_code error;
  // Three handles on one file, one for each kind of access: both ways, write only and read only.
  auto writer = open_native_file(path, "r+", 0666, error);
  auto write_only = open_native_file(path, "a", 0666, error);
  auto read_only = open_native_file(path, "r", 0666, error);
  ASSERT_TRUE(writer && write_only && read_only);
  char buf[4];
  // Folds both outcomes into one number: a failure is its positive errno, a success of n bytes is
  // -n - 1. So 0 bytes read gives -1 and 2 bytes give -3, and neither can be mistaken for an
  // error.
  auto read_error = [&](NativeFileHandle& h, int64_t pos, void* dst, uint64_t len) {
    auto n = h.read_at(pos, dst, len, error);
    return n ? -static_cast<int>(*n) - 1 : error.value();
  };
  auto write_error = [&](NativeFileHandle& h, int64_t pos, const void* src, uint64_t len) {
    auto n = h.write_at(pos, src, len, error);
    return n ? -static_cast<int>(*n) - 1 : error.value();
  };
  // Not readable before length 0; length 0 before a null buffer; a null buffer before
  // the position; the position before the size limit.
  EXPECT_EQ(read_error(*write_only, -1, nullptr, 0), EBADF);
  EXPECT_EQ(read_error(*writer, -1, nullptr, 0), -1);
  EXPECT_EQ(read_error(*writer, -1, nullptr, 1), EINVAL);
  // The length is 8 GiB while buf has 4 bytes, so the request has to be refused before any data
  // moves.
  EXPECT_EQ(read_error(*writer, -1, buf, 1ull << 33), EOVERFLOW);
  EXPECT_EQ(read_error(*writer, 0, buf, 1ull << 33), EOVERFLOW);
  EXPECT_EQ(read_error(*writer, 100, buf, 4), -1);  // past the end: 0 bytes
  // Two of the ten bytes lie from position 8 on; a short read is a success.
  EXPECT_EQ(read_error(*writer, 8, buf, 4), -3);
  EXPECT_EQ(write_error(*read_only, -1, nullptr, 1), EBADF);
  EXPECT_EQ(write_error(*writer, -1, buf, 1), EINVAL);
  EXPECT_EQ(write_error(*writer, 0, buf, 1ull << 33), EOVERFLOW);
  // Truncating through a read-only handle is EINVAL, whereas writing through one is EBADF.
  EXPECT_FALSE(read_only->truncate(0, error));
  EXPECT_EQ(error.value(), EINVAL);

  // Closing twice succeeds; every later operation is EBADF.
  EXPECT_TRUE(writer->close(error));
  EXPECT_TRUE(writer->close(error));
  EXPECT_TRUE(writer->is_closed());
  EXPECT_EQ(read_error(*writer, 0, buf, 1), EBADF);
  // A read of length 0 is answered with 0 bytes even on a closed handle, because the length is
  // looked at before the closed state.
  EXPECT_EQ(read_error(*writer, 0, buf, 0), -1);
  for (bool ok : {writer->sync(false, error), writer->truncate(0, error), writer->size(error).has_value(),
                  writer->append("x", 1, error).has_value(), writer->stat(error).has_value()}) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.value(), EBADF);
  }
}

TEST(NativeFileOps, AppendHandlesWriteAtTheEnd) {
  TempDir dir;
  const auto path = dir.write("log", "ab");
  std::error_code error;
  auto first = open_native_file(path, "a", 0666, error);
  auto second = open_native_file(path, "a+", 0666, error);
  ASSERT_TRUE(first && second);
  // The two handles were opened separately and have their own file positions. Only append mode
  // puts "34" after "12" and not over it.
  EXPECT_EQ(first->append("12", 2, error), 2u);
  EXPECT_EQ(second->append("34", 2, error), 2u);
  EXPECT_EQ(first->write_at(0, "56", 2, error), 2u);  // the system keeps append mode for positions too
  EXPECT_EQ(testing_support::read_file(path), "ab123456");
}

TEST(FsErrors, ErrnoGivesNameMessageAndNumber) {
  struct Row {
    int err;
    const char* code;
    const char* message;
    int64_t number;
  };
  // The number belongs to the name reported, not to the errno that came in: EOVERFLOW turns into
  // EFBIG and so gives -27. EOPNOTSUPP likewise goes by the name ENOTSUP.
  const Row rows[] = {
      {ENOENT, "ENOENT", "no such file or directory", -2},
      {EACCES, "EACCES", "permission denied", -13},
      {EPERM, "EPERM", "operation not permitted", -1},
      {EISDIR, "EISDIR", "illegal operation on a directory", -21},
      {ENOTEMPTY, "ENOTEMPTY", "directory not empty", -39},
      {EOVERFLOW, "EFBIG", "file too large", -27},
      {EBUSY, "EBUSY", "resource busy or locked", -16},
      {ETXTBSY, "ETXTBSY", "text file is busy", -26},
      {EROFS, "EROFS", "read-only file system", -30},
      {EOPNOTSUPP, "ENOTSUP", "operation not supported on socket", -95},
      {ESPIPE, "ESPIPE", "invalid seek", -29},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    // The name is the key for the other two lookups: message and number are found from it and not
    // from the errno.
    const std::string code = fs_error_code(errno_code(row.err));
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(fs_error_message(code), row.message);
    EXPECT_EQ(fs_errno_number(code), row.number);
  }
  // No failure, another category or an errno without a name: the catch-all.
  EXPECT_EQ(fs_error_code(std::error_code()), "EIO");
  EXPECT_EQ(fs_error_code(std::error_code(ENOENT, std::system_category())), "EIO");
  EXPECT_EQ(fs_error_code(errno_code(4000)), "EIO");
  EXPECT_EQ(fs_error_message("EWHATEVER"), "i/o error");
  // An unknown name still gets a message but has no number.
  EXPECT_EQ(fs_errno_number("EWHATEVER"), std::nullopt);
}

TEST(FsErrors, CompletionFieldsLeaveOutEmptyParts) {
  // One object is filled three times over, so a part left from an earlier call would show up in
  // the next message.
  NodeCompat::Qjs::fs_internal::FsErrorFields fields;
  fill_fs_completion_error(fields, errno_code(EEXIST), "symlink", "t", "l");
  EXPECT_EQ(fields.message, "EEXIST: file already exists, symlink 't' -> 'l'");
  // An absent path is nullopt and leaves the quotes out; an empty destination is left out as well.
  fill_fs_completion_error(fields, errno_code(ENOENT), "open", std::nullopt, "");
  EXPECT_EQ(fields.message, "ENOENT: no such file or directory, open");
  EXPECT_EQ(fields.code, "ENOENT");
  // A path the call gave empty is still named.
  fill_fs_completion_error(fields, errno_code(ENOENT), "stat", "", "");
  EXPECT_EQ(fields.message, "ENOENT: no such file or directory, stat ''");
  EXPECT_TRUE(fields.has_path);
}

TEST(NativePathOps, RecursiveMkdirReportsTheFirstCreated) {
  TempDir dir;
  std::error_code error;
  std::filesystem::path first;
  // a, a/b and a/b/c are all new, and the topmost of them is the one reported.
  ASSERT_TRUE(native_mkdir(dir / "a/b/c", true, 0700, error, &first)) << error.message();
  EXPECT_EQ(first, dir / "a");
  // Cleared so that the result of the first call cannot pass for one of the second, which creates
  // nothing.
  first.clear();
  EXPECT_TRUE(native_mkdir(dir / "a/b", true, 0700, error, &first));
  EXPECT_TRUE(first.empty());
  // Without recursive, an existing folder is an error.
  EXPECT_FALSE(native_mkdir(dir / "a/b", false, 0700, error));
  EXPECT_EQ(error.value(), EEXIST);
  dir.write("file", "");
  // The path runs through a plain file, so no folder can be made below it.
  EXPECT_FALSE(native_mkdir(dir / "file/x/y", true, 0700, error));
  EXPECT_EQ(error.value(), ENOTDIR);
}

TEST(NativePathOps, TreeCopyRules) {
  TempDir dir;
  const auto file = dir.write("src/f", "new");
  dir.write("src/sub/g", "g");
  // The target is relative, which lets the copied link be checked for the same text later.
  ASSERT_EQ(::symlink("f", (dir / "src/link").c_str()), 0);
  std::error_code error;
  struct Case {
    const char* label;
    std::filesystem::path from, to;
    bool recursive, force;
    int err;  // 0: copied
    CopyConflict conflict = CopyConflict::none;
  };
  dir.write("existing", "old");
  // The rows run in order on one tree. The four aimed at existing rely on its still holding "old",
  // which the check after the loop confirms for all of them together. The conflict tells the two
  // EINVAL refusals apart.
  const Case cases[] = {
      {"file onto itself", file, file, true, true, EINVAL, CopyConflict::same},
      {"dir into itself", dir / "src", dir / "src/sub/x", true, true, EINVAL, CopyConflict::inside},
      {"dir onto a file", dir / "src", dir / "existing", true, true, EEXIST},
      {"link onto an existing path", dir / "src/link", dir / "existing", true, true, EOPNOTSUPP},
      {"kept without force", file, dir / "existing", true, false, 0},
      {"flat copy", dir / "src", dir / "flat", false, true, 0},
  };
  CopyConflict conflict = CopyConflict::none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // error and conflict are reused between rows: a success must clear the error of the row
    // before, and an ordinary failure must set the conflict back to none.
    const bool ok = native_copy_tree(c.from, c.to, c.recursive, c.force, error, conflict);
    EXPECT_EQ(ok, c.err == 0);
    EXPECT_EQ(error.value(), c.err);
    EXPECT_EQ(conflict, c.conflict);
  }
  // The refusal to copy a folder into itself comes before anything is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "src/sub/x"));
  EXPECT_EQ(testing_support::read_file(dir / "existing"), "old");
  EXPECT_TRUE(std::filesystem::exists(dir / "flat/f"));
  // Without recursive the entries directly in src are copied and its subfolders are left out.
  EXPECT_FALSE(std::filesystem::exists(dir / "flat/sub"));
  // The link is copied as a link, with its target text unchanged, and not as the file it points
  // to.
  EXPECT_EQ(native_readlink(dir / "flat/link", error), "f");
  EXPECT_TRUE(native_copy_tree(file, dir / "existing", true, true, error, conflict));
  EXPECT_EQ(testing_support::read_file(dir / "existing"), "new");
}

// A copy that must share blocks and cannot (tmpfs, ext4) changes nothing: an existing
// destination keeps its bytes and a new one is not left behind empty. Where the file
// system clones, both copies succeed.
TEST(NativePathOps, CloneOnlyCopyLeavesTheDestinationWhenRefused) {
  TempDir dir;
  const auto source = dir.write("src", "new");
  const auto existing = dir.write("existing", "old");
  std::error_code error;
  // The last argument asks for a clone or nothing. If the probe succeeds, the refusal cannot be
  // tested on this file system.
  if (native_copy_file(source, dir / "probe", false, error, true)) GTEST_SKIP() << "this file system clones";
  EXPECT_EQ(error.value(), ENOTSUP);
  EXPECT_FALSE(std::filesystem::exists(dir / "probe"));
  // The source is longer or shorter than nothing here only by its text: "new" against "old" shows
  // whether a refused copy touched the destination.
  EXPECT_FALSE(native_copy_file(source, existing, false, error, true));
  EXPECT_EQ(error.value(), ENOTSUP);
  EXPECT_EQ(testing_support::read_file(existing), "old");
}

TEST(NativePathOps, ListingReportsLinkTargetsKinds) {
  TempDir dir;
  dir.write("d/file", "");
  std::filesystem::create_directory(dir / "d/sub");
  ASSERT_EQ(::symlink("sub", (dir / "d/to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir / "d/dangling").c_str()), 0);
  std::error_code error;
  // A map, because a folder is listed in no fixed order. Each value has three places, for
  // directory, file and link: "d-l" is a link whose target is a folder, "--l" one whose target
  // does not exist.
  std::map<std::string, std::string> kinds;
  for (const auto& e : list_directory_entries(dir / "d", error)) {
    kinds[e.name] = std::string(e.isDirectory ? "d" : "-") + (e.isFile ? "f" : "-") + (e.isSymbolicLink ? "l" : "-");
  }
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{
                       {"file", "-f-"}, {"sub", "d--"}, {"to-dir", "d-l"}, {"dangling", "--l"}}));
  // A failed listing is empty as well, so only the error tells it from an empty folder.
  EXPECT_TRUE(list_directory_entries(dir / "d/file", error).empty());
  EXPECT_EQ(error.value(), ENOTDIR);
}

}  // namespace
