// The output reader and the stdin writer against plain pipes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "modules/services/output_reader.h"
#include "modules/services/stdin_writer.h"
#include "support/eventually.h"

namespace {

using platform::FileHandle;
using Yelt::Process::OutputReader;
using Yelt::Process::StdinWriter;
using namespace std::chrono_literals;

struct Pipe {
  FileHandle read, write;
};

// Both ends close-on-exec; the end the class under test gets is non-blocking.
Pipe make_pipe(bool nonblocking_read, bool nonblocking_write) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  if (nonblocking_read) ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  if (nonblocking_write) ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  return {FileHandle(fds[0]), FileHandle(fds[1])};
}

std::string random_bytes(size_t n) {
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Writes into a pipe until it is full (the write end must be non-blocking).
void fill(int fd) {
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
}

std::string read_all_blocking(int fd) {
  std::string out;
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
  return out;
}

TEST(OutputReader, LongOutputThroughASmallBufferArrivesWholeAndInOrder) {
  Pipe p = make_pipe(true, false);
  const std::string data = random_bytes(1 << 20);
  OutputReader reader(std::move(p.read), 1000);
  std::thread producer([&] {
    // The producer blocks once the pipe and the buffer are full, until takes free room.
    for (size_t at = 0; at < data.size();) {
      const ssize_t n = ::write(p.write.fd(), data.data() + at, std::min<size_t>(7000, data.size() - at));
      ASSERT_GT(n, 0);
      at += static_cast<size_t>(n);
    }
    p.write = FileHandle();
  });
  std::string got;
  Yelt::Process::ReadResult r;
  // Takes of at most 1000 bytes at a tight pace: a mebibyte then passes in well under the
  // minute that bounds the wait, where a pause of 10 ms per take would need seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!r.eof && std::chrono::steady_clock::now() < until) {
    r = reader.take(65536);
    EXPECT_LE(r.bytes.size(), 1000u);
    got += r.bytes;
    if (r.bytes.empty() && !r.eof) std::this_thread::sleep_for(100us);
  }
  producer.join();
  EXPECT_TRUE(r.eof);
  EXPECT_FALSE(r.failed);
  EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
}

TEST(OutputReader, BytesLeftAfterTheEndStayTakeableUntilEof) {
  Pipe p = make_pipe(true, false);
  ASSERT_EQ(::write(p.write.fd(), "abcdef", 6), 6);
  p.write = FileHandle();
  OutputReader reader(std::move(p.read), 100);
  std::string got;
  Yelt::Process::ReadResult r;
  testing_support::eventually([&] {
    r = reader.take(3 - got.size());
    got += r.bytes;
    return got.size() >= 3;
  });
  EXPECT_EQ(got, "abc");
  EXPECT_FALSE(r.eof);
  EXPECT_FALSE(reader.drained(0ms));
  EXPECT_FALSE(reader.drained(20ms));  // three bytes are still held
  EXPECT_TRUE(testing_support::eventually([&] {
    r = reader.take(10);
    got += r.bytes;
    return r.eof;
  }));
  EXPECT_EQ(got, "abcdef");
  EXPECT_FALSE(r.failed);
  EXPECT_TRUE(reader.drained(0ms));
}

TEST(OutputReader, StopEndsAReaderThatWaitsForRoomAndKeepsItsBytes) {
  Pipe p = make_pipe(true, true);
  fill(p.write.fd());
  OutputReader reader(std::move(p.read), 10);
  while (!reader.drained(0ms) && reader.take(1).bytes.empty()) std::this_thread::sleep_for(1ms);
  reader.stop();  // the thread waits for room: stop must not hang
  Yelt::Process::ReadResult r = reader.take(65536);
  // One byte taken above, nine still held; ten when the thread filled the freed byte before
  // the stop. None is lost either way.
  EXPECT_TRUE(r.bytes.size() == 9u || r.bytes.size() == 10u) << r.bytes.size();
  EXPECT_TRUE(r.eof);
  EXPECT_TRUE(r.failed);
  reader.stop();  // once only
}

TEST(OutputReader, TakeLimitsAreChecked) {
  Pipe p = make_pipe(true, false);
  OutputReader reader(std::move(p.read), 10);
  EXPECT_THROW(reader.take(0), std::invalid_argument);
  EXPECT_THROW(reader.take(65537), std::invalid_argument);
  EXPECT_NO_THROW(reader.take(65536));
}

TEST(StdinWriter, AcceptsOnlyTheRoomLeftInItsQueue) {
  Pipe p = make_pipe(false, true);
  fill(p.write.fd());  // nothing leaves the queue while the pipe is full
  StdinWriter writer(std::move(p.write), 10);
  const uint8_t bytes[70000] = {};
  EXPECT_THROW(writer.enqueue(bytes, 70000), std::invalid_argument);
  EXPECT_THROW(writer.enqueue(nullptr, 1), std::invalid_argument);
  EXPECT_EQ(writer.enqueue(bytes, 7), 7u);
  EXPECT_EQ(writer.enqueue(bytes, 5), 3u);
  EXPECT_EQ(writer.enqueue(bytes, 5), 0u);
  EXPECT_EQ(writer.enqueue(nullptr, 0), 0u);
  // Stopping breaks the write that waits on the full pipe.
  writer.stop();
  EXPECT_TRUE(writer.closed());
  EXPECT_FALSE(writer.failed());
  EXPECT_THROW(writer.enqueue(bytes, 1), std::logic_error);
}

TEST(StdinWriter, CloseRequestWritesTheQueueFirst) {
  Pipe p = make_pipe(false, true);
  const std::string data = random_bytes(200000);
  StdinWriter writer(std::move(p.write), 1 << 20);
  size_t at = 0;
  while (at < data.size()) {
    at += writer.enqueue(reinterpret_cast<const uint8_t*>(data.data() + at), std::min<size_t>(65536, data.size() - at));
  }
  writer.requestClose();
  EXPECT_THROW(writer.enqueue(reinterpret_cast<const uint8_t*>("x"), 1), std::logic_error);
  EXPECT_TRUE(read_all_blocking(p.read.fd()) == data);  // the end comes after the last byte
  EXPECT_TRUE(testing_support::eventually([&] { return writer.closed(); }));
  EXPECT_FALSE(writer.failed());
}

TEST(StdinWriter, ReaderGoneMarksItFailedWithoutASignal) {
  // SIGPIPE keeps its default action in this binary: it would end the test.
  Pipe p = make_pipe(false, true);
  p.read = FileHandle();
  StdinWriter writer(std::move(p.write), 100);
  EXPECT_EQ(writer.enqueue(reinterpret_cast<const uint8_t*>("hello"), 5), 5u);
  EXPECT_TRUE(testing_support::eventually([&] { return writer.closed(); }));
  EXPECT_TRUE(writer.failed());
}

}  // namespace
