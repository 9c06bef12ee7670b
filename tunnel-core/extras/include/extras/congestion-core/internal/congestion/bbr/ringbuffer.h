#pragma once

#include <cstddef>
#include <cstdlib>
#include <utility>
#include <vector>

namespace tunnelcore::congestion::bbr {

// A growable FIFO ring: appends at the back, removal from the front, lookup by offset from the
// front. It doubles when full and never shrinks, so a steady flight needs no allocation.
// Reading or popping an empty ring, or an offset outside Len, is a caller bug and aborts.
template <typename E>
class RingBuffer {
 public:
  explicit RingBuffer(std::size_t capacity = 0) : ring(capacity) {}

  void PushBack(E e) {
    if (full || ring.empty()) grow();
    ring[tailPos] = std::move(e);
    tailPos = (tailPos + 1) % ring.size();
    if (tailPos == headPos) full = true;
  }

  void PopFront() {
    check(!Empty());
    ring[headPos] = E{};
    headPos = (headPos + 1) % ring.size();
    full = false;
  }

  E& Front() {
    check(!Empty());
    return ring[headPos];
  }
  E& Back() {
    check(!Empty());
    return ring[(tailPos + ring.size() - 1) % ring.size()];
  }
  // The element `offset` places behind the front.
  E& Offset(std::size_t offset) {
    check(offset < Len());
    return ring[(headPos + offset) % ring.size()];
  }

  std::size_t Len() const {
    if (full) return ring.size();
    if (ring.empty()) return 0;
    return (tailPos + ring.size() - headPos) % ring.size();
  }
  bool Empty() const { return !full && headPos == tailPos; }
  std::size_t Capacity() const { return ring.size(); }

 private:
  static void check(bool ok) {
    if (!ok) std::abort();
  }

  void grow() {
    const std::size_t old = ring.size();
    std::vector<E> bigger(old == 0 ? 1 : 2 * old);
    for (std::size_t i = 0; i < Len(); ++i) bigger[i] = std::move(ring[(headPos + i) % old]);
    ring = std::move(bigger);
    headPos = 0;
    tailPos = old;
    full = false;
  }

  std::vector<E> ring;
  std::size_t headPos = 0;
  std::size_t tailPos = 0;
  bool full = false;
};

}  // namespace tunnelcore::congestion::bbr
