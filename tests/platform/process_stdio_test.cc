/*
 * Checks reading stdin and writing stdout and stderr by putting pipes and files in the place of
 * the real descriptors. A Redirect does the swap and undoes it when its scope ends, which also
 * decides when a pipe's last write end closes. The cases cover refused arguments, end of input,
 * the read size limit, a full pipe and a reader that is gone.
 */
#include "platform/process/process_stdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace {

using NodeCompat::read_stdin;
using NodeCompat::write_stdio;

// Puts `fd` in place of a standard descriptor for the life of the object.
class Redirect {
 public:
  // The original must be duplicated first, because dup2 closes whatever the target held. The
  // target gets a duplicate of its own, so callers may close fd right afterwards.
  Redirect(int target, int fd) : target_(target), saved_(dup(target)) { dup2(fd, target); }
  ~Redirect() {
    dup2(saved_, target_);
    close(saved_);
  }

 private:
  int target_, saved_;
};

std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(ProcessStdio, RefusesOtherDescriptorsAndEmptyReads) {
  std::error_code ec;
  EXPECT_FALSE(read_stdin(1, 10, ec));
  EXPECT_EQ(ec, std::errc::invalid_argument);
  EXPECT_FALSE(read_stdin(0, 0, ec));
  EXPECT_EQ(ec, std::errc::invalid_argument);
  const uint8_t byte = 'x';
  for (const int fd : {0, 3, -1}) {
    EXPECT_FALSE(write_stdio(fd, &byte, 1, ec)) << fd;
    EXPECT_EQ(ec, std::errc::invalid_argument);
  }
  EXPECT_FALSE(write_stdio(1, nullptr, 1, ec));
  EXPECT_EQ(ec, std::errc::invalid_argument);
  // A null pointer is accepted as long as there are no bytes to write.
  EXPECT_TRUE(write_stdio(1, nullptr, 0, ec));
}

TEST(ProcessStdio, ReadsPipedInputThenTheEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  // With the write end closed, the reads below get "ab", then "c", then an empty result for the
  // end of input.
  close(fds[1]);
  Redirect in(0, fds[0]);
  close(fds[0]);
  std::error_code ec;
  EXPECT_EQ(text(*read_stdin(0, 2, ec)), "ab");
  EXPECT_EQ(text(*read_stdin(0, 100, ec)), "c");
  EXPECT_TRUE(read_stdin(0, 100, ec)->empty());
}

TEST(ProcessStdio, AHugeReadSizeIsCutToOneChunk) {
  testing_support::TempDir dir;
  const auto file = dir.write("in", std::string(NodeCompat::kMaxStdinRead + 10, 'z'));
  const int fd = open(file.c_str(), O_RDONLY);
  Redirect in(0, fd);
  close(fd);
  std::error_code ec;
  // 2^40 bytes are asked for but one chunk is returned; the file is 10 bytes longer than that,
  // which the second read collects.
  EXPECT_EQ(read_stdin(0, uint64_t{1} << 40, ec)->size(), NodeCompat::kMaxStdinRead);
  EXPECT_EQ(read_stdin(0, uint64_t{1} << 40, ec)->size(), 10u);
}

TEST(ProcessStdio, WritesEverythingThroughANonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  // 1 MiB is more than a Linux pipe holds by default (64 KiB), so the writer meets a full pipe and
  // must carry on once the reader has drained it.
  const std::string payload(1 << 20, 'q');
  std::string received;
  std::thread reader([&] {
    // Only the reading end becomes blocking; the two ends have separate status flags, so the
    // writer's stays non-blocking.
    fcntl(fds[0], F_SETFL, 0);
    char chunk[65536];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) received.append(chunk, static_cast<size_t>(n));
  });
  std::error_code ec;
  {
    // Leaving this block closes the last write end. Without that the reader would never see the
    // end and join() would hang.
    Redirect err(2, fds[1]);
    close(fds[1]);
    EXPECT_TRUE(write_stdio(2, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), ec)) << ec.message();
  }
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received.size(), payload.size());
}

TEST(ProcessStdio, AClosedReaderIsAnErrorNotASignal) {
  // Left at its default, SIGPIPE would kill the test process before write could return EPIPE.
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  std::error_code ec;
  bool written;
  {
    Redirect out(1, fds[1]);
    close(fds[1]);
    // The result is kept and checked after the block, when descriptor 1 is the real stdout again
    // and a failure message can be printed.
    written = write_stdio(1, reinterpret_cast<const uint8_t*>("abc"), 3, ec);
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(ec, std::errc::broken_pipe);
}

}  // namespace
