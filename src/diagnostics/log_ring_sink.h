#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct LogRingRecord {
  uint64_t seq = 0;
  std::string level;   // spdlog level name: "trace", "debug", "info", "warning", ...
  double time = 0;     // milliseconds since 1970-01-01 UTC
  std::string logger;
  std::string text;    // "[" + logger + "] " + message
};

struct LogRingSlice {
  uint64_t next_seq = 0;
  std::vector<LogRingRecord> records;  // oldest first
};

// An in-memory ring of the last 1000 log records with a sequence-number read interface.
// It records only while its recording switch is on; the program never turns it on, so
// readers see an empty ring.
class LogRingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr size_t kCapacity = 1000;

  static LogRingSink& instance();

  LogRingSlice read_since(uint64_t since, uint64_t max);

  // Test seam: the switch that decides whether records are kept.
  void set_recording(bool on) { recording_ = on ? 1 : 0; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::mutex ring_mutex_;
  std::deque<LogRingRecord> ring_;
  uint64_t next_seq_ = 1;
  uint32_t recording_ = 0;
};
