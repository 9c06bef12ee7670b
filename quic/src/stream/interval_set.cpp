/*
 * Keeps disjoint half-open ranges in an ordered map from start to end. Add merges a new range with
 * every range it overlaps or touches, so stored ranges stay apart. Remove cuts ranges and keeps
 * the parts outside the removed span. Lookups use upper_bound to find the range that starts at or
 * before a value.
 */
#include "stream/interval_set.h"

#include <algorithm>

namespace quic {

void IntervalSet::Add(std::uint64_t start, std::uint64_t end) {
  if (start >= end) return;
  if (!ranges_.empty()) {
    auto last = std::prev(ranges_.end());
    // Fast path for in-order appends that start inside or at the end of the last range.
    if (start >= last->first && start <= last->second) {
      last->second = std::max(last->second, end);
      return;
    }
  }
  // The range before the first one starting after start may overlap or touch. Adding [10,16) to
  // {[0,10),[15,30)} absorbs both and yields [0,30).
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= start) {
      start = prev->first;
      end = std::max(end, prev->second);
      it = ranges_.erase(prev);
    }
  }
  while (it != ranges_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace_hint(it, start, end);
}

void IntervalSet::Remove(std::uint64_t start, std::uint64_t end) {
  if (start >= end) return;
  auto it = ranges_.upper_bound(start);
  // Steps back to the range that may contain start.
  if (it != ranges_.begin()) --it;
  while (it != ranges_.end() && it->first < end) {
    auto [s, e] = *it;
    if (e <= start) {
      ++it;
      continue;
    }
    it = ranges_.erase(it);
    if (s < start) ranges_.emplace(s, start);
    // A range reaching past end is the last one affected, so the loop stops there.
    if (e > end) {
      ranges_.emplace(end, e);
      break;
    }
  }
}

bool IntervalSet::Contains(std::uint64_t value) const {
  auto it = ranges_.upper_bound(value);
  if (it == ranges_.begin()) return false;
  return std::prev(it)->second > value;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> IntervalSet::First() const {
  if (ranges_.empty()) return std::nullopt;
  return *ranges_.begin();
}

// Returns where the range holding start ends, or start itself: {[0,100)} gives 100 for 40 and 200
// for 200.
std::uint64_t IntervalSet::ContiguousEnd(std::uint64_t start) const {
  auto it = ranges_.upper_bound(start);
  if (it == ranges_.begin()) return start;
  --it;
  return it->second > start ? it->second : start;
}

// Drops the lowest ranges until at most n remain.
void IntervalSet::KeepHighest(std::size_t n) {
  while (ranges_.size() > n) ranges_.erase(ranges_.begin());
}

}  // namespace quic
