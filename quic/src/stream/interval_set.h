#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace quic {

// A set of half-open ranges [start, end) of 64-bit values kept merged. Extending the highest range
// (the in-order case) allocates nothing.
class IntervalSet {
 public:
  void Add(std::uint64_t start, std::uint64_t end);
  void Remove(std::uint64_t start, std::uint64_t end);
  bool Contains(std::uint64_t value) const;
  bool Empty() const { return ranges_.empty(); }
  std::size_t Count() const { return ranges_.size(); }
  void Clear() { ranges_.clear(); }
  // The lowest range, if any.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> First() const;
  // The end of the range starting at or covering start, or start itself when none does.
  std::uint64_t ContiguousEnd(std::uint64_t start) const;
  std::uint64_t Max() const { return ranges_.empty() ? 0 : std::prev(ranges_.end())->second; }
  // Drops the lowest ranges until at most n remain.
  void KeepHighest(std::size_t n);

  const std::map<std::uint64_t, std::uint64_t>& Ranges() const { return ranges_; }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;  // start -> end
};

}  // namespace quic
