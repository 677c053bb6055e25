/*
 * Keeps recent log records in memory for polling readers. The logging thread builds a record, then
 * numbers and stores it under ring_mutex_, the lock read_since also takes to copy records out. A
 * reader passes the returned next_seq back as its next since.
 */
#include "diagnostics/log_ring_sink.h"

#include <algorithm>
#include <chrono>

LogRingSink& LogRingSink::instance() {
  static LogRingSink sink;
  return sink;
}

void LogRingSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (recording_ == 0) return;
  LogRingRecord record;
  const auto level_name = spdlog::level::to_string_view(msg.level);
  record.level.assign(level_name.data(), level_name.size());
  record.time =
      std::chrono::duration<double, std::milli>(msg.time.time_since_epoch()).count();
  record.logger.assign(msg.logger_name.data(), msg.logger_name.size());
  record.text = "[" + record.logger + "] " + std::string(msg.payload.data(), msg.payload.size());

  std::lock_guard<std::mutex> lock(ring_mutex_);
  record.seq = next_seq_++;
  if (ring_.size() >= kCapacity) ring_.pop_front();
  ring_.push_back(std::move(record));
}

LogRingSlice LogRingSink::read_since(uint64_t since, uint64_t max) {
  std::lock_guard<std::mutex> lock(ring_mutex_);
  LogRingSlice slice;
  if (!ring_.empty()) {
    const uint64_t oldest = ring_.front().seq;
    // Sequence numbers in the ring are consecutive, so a subtraction gives the index: with oldest
    // 5 and since 8, reading starts at index 3.
    for (size_t i = since > oldest ? static_cast<size_t>(since - oldest) : 0;
         i < ring_.size() && slice.records.size() < max; ++i)
      slice.records.push_back(ring_[i]);
  }
  slice.next_seq = slice.records.empty() ? std::max(since, next_seq_) : slice.records.back().seq + 1;
  return slice;
}
