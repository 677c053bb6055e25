/*
 * Checks which records the log ring returns for a start sequence and a maximum, and which sequence
 * it tells the reader to ask for next. The tests that log use rings of their own, so the shared
 * instance stays unfed by them.
 */
#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include "diagnostics/log_ring_sink.h"

namespace {

TEST(LogRingSink, NeverFedRingReturnsNothing) {
  LogRingSink& ring = LogRingSink::instance();
  auto slice = ring.read_since(0, 1000);
  EXPECT_TRUE(slice.records.empty());
  EXPECT_EQ(slice.next_seq, 1u);
  // A start beyond the newest record comes back unchanged as next_seq.
  slice = ring.read_since(57, 10);
  EXPECT_TRUE(slice.records.empty());
  EXPECT_EQ(slice.next_seq, 57u);
}

TEST(LogRingSink, ReadsSinceASequenceOnAFullRing) {
  auto ring = std::make_shared<LogRingSink>();
  ring->set_recording(true);
  spdlog::logger logger("ringtest", ring);
  logger.set_level(spdlog::level::trace);
  for (int i = 1; i <= 1005; ++i) logger.info("message {}", i);  // sequences 6..1005 survive

  // A first of 0 marks a case that expects no records.
  struct Case {
    uint64_t since, max, first, last, next;
  };
  // Sequence 3 is already overwritten, so reading starts at 6 and ten records end at 15. The start
  // is inclusive: 1000 yields six records up to 1005. A maximum of 0 returns nothing and moves
  // next to 1006, past the newest.
  const Case cases[] = {
      {3, 10, 6, 15, 16},
      {1000, 10, 1000, 1005, 1006},
      {7, 0, 0, 0, 1006},
      {2000, 10, 0, 0, 2000},
  };
  for (const auto& c : cases) {
    const auto slice = ring->read_since(c.since, c.max);
    EXPECT_EQ(slice.next_seq, c.next) << "since " << c.since;
    if (c.first == 0) {
      EXPECT_TRUE(slice.records.empty()) << "since " << c.since;
      continue;
    }
    ASSERT_EQ(slice.records.size(), c.last - c.first + 1) << "since " << c.since;
    EXPECT_EQ(slice.records.front().seq, c.first);
    EXPECT_EQ(slice.records.back().seq, c.last);
  }
  const auto last = ring->read_since(1005, 1).records.at(0);
  EXPECT_EQ(last.text, "[ringtest] message 1005");
  EXPECT_EQ(last.level, "info");
  EXPECT_EQ(last.logger, "ringtest");
  EXPECT_GT(last.time, 1.6e12);  // milliseconds since 1970
}

TEST(LogRingSink, RecordsNothingWhileSwitchedOff) {
  auto ring = std::make_shared<LogRingSink>();
  spdlog::logger logger("off", ring);
  logger.warn("dropped");
  EXPECT_TRUE(ring->read_since(0, 10).records.empty());
  ring->set_recording(true);
  logger.warn("kept");
  const auto slice = ring->read_since(0, 10);
  ASSERT_EQ(slice.records.size(), 1u);
  // The dropped message used up no sequence number, so the first kept one is 1.
  EXPECT_EQ(slice.records[0].seq, 1u);
  EXPECT_EQ(slice.records[0].level, "warning");
}

}  // namespace
