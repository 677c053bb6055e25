#pragma once

// What a unit waiting between a loop thread and its script costs, and when its source must
// stop. A queued unit holds its payload and a record around it (ids, texts, the allocation
// itself), so it is charged both: a peer that sends a million empty units fills a queue as
// surely as one that sends one large unit, where counting payload alone would let the empty
// ones grow without bound. A full queue never drops what it took: its source stops reading
// until the script has taken its share, and reads again once half of it is gone (so one stop
// is not followed by another at once).
//
// Not locked: each charge lives in a record its owner's lock already guards.

#include <cstddef>
#include <cstdint>

namespace NodeCompat {

// Allocator bookkeeping and the slack of a unit's own allocations, beyond its record's size.
inline constexpr uint64_t kQueuedUnitSlack = 64;

// The charge of one queued unit of type `Unit` carrying `payload` bytes.
template <typename Unit>
constexpr uint64_t queued_unit_charge(size_t payload) {
  return static_cast<uint64_t>(payload) + sizeof(Unit) + kQueuedUnitSlack;
}

// The charge one source holds in a queue, against its limit.
template <typename Unit>
class QueueCharge {
 public:
  explicit constexpr QueueCharge(uint64_t limit) : limit_(limit) {}

  // Counts a unit queued; true when this unit filled the queue, so the source must stop.
  bool add(size_t payload) {
    held_ += queued_unit_charge<Unit>(payload);
    if (full_ || held_ < limit_) return false;
    full_ = true;
    return true;
  }
  // Counts a unit taken; true when a stopped source may read again.
  bool take(size_t payload) {
    const uint64_t charge = queued_unit_charge<Unit>(payload);
    held_ = held_ > charge ? held_ - charge : 0;
    if (!full_ || held_ > limit_ / 2) return false;
    full_ = false;
    return true;
  }
  bool full() const { return full_; }

 private:
  uint64_t limit_;
  uint64_t held_ = 0;
  bool full_ = false;
};

}  // namespace NodeCompat
