#pragma once

#include <cstddef>
#include <utility>

#include "extras/congestion-core/internal/congestion/bbr/ringbuffer.h"
#include "quic/congestion_controller.h"

namespace tunnelcore::congestion::bbr {

// Per-packet entries by packet number, for numbers that only grow: numbers skipped between two
// entries hold absent placeholders, so every lookup is an offset from the front.
template <typename E>
class packetNumberIndexedQueue {
 public:
  explicit packetNumberIndexedQueue(std::size_t capacity) : entries(capacity) {}

  // Refuses the invalid number and any number not above the last one held.
  bool Emplace(quic::PacketNumber n, E entry) {
    if (n == quic::kInvalidPacketNumber) return false;
    if (numberOfPresentEntries == 0) {
      while (!entries.Empty()) entries.PopFront();
      entries.PushBack(entryWrapper{true, std::move(entry)});
      numberOfPresentEntries = 1;
      firstPacket = n;
      return true;
    }
    const quic::PacketNumber last = LastPacket();
    if (n <= last) return false;
    for (quic::PacketNumber missing = last + 1; missing < n; ++missing) {
      entries.PushBack(entryWrapper{});
    }
    entries.PushBack(entryWrapper{true, std::move(entry)});
    ++numberOfPresentEntries;
    return true;
  }

  // The entry of packet n, or nullptr when none is held.
  E* GetEntry(quic::PacketNumber n) {
    if (n == quic::kInvalidPacketNumber || numberOfPresentEntries == 0 || n < firstPacket) {
      return nullptr;
    }
    const auto offset = static_cast<std::size_t>(n - firstPacket);
    if (offset >= entries.Len()) return nullptr;
    entryWrapper& w = entries.Offset(offset);
    return w.present ? &w.entry : nullptr;
  }

  // Drops every entry below n, then any absent placeholders that become the front.
  void RemoveUpTo(quic::PacketNumber n) {
    while (!entries.Empty() && firstPacket != quic::kInvalidPacketNumber && firstPacket < n) {
      if (entries.Front().present) --numberOfPresentEntries;
      entries.PopFront();
      ++firstPacket;
    }
    while (!entries.Empty() && !entries.Front().present) {
      entries.PopFront();
      ++firstPacket;
    }
    if (entries.Empty()) firstPacket = quic::kInvalidPacketNumber;
  }

  std::size_t NumberOfPresentEntries() const { return numberOfPresentEntries; }
  quic::PacketNumber FirstPacket() const { return firstPacket; }
  // The last number held, present or not; kInvalidPacketNumber when empty.
  quic::PacketNumber LastPacket() const {
    if (entries.Empty()) return quic::kInvalidPacketNumber;
    return firstPacket + static_cast<quic::PacketNumber>(entries.Len()) - 1;
  }
  std::size_t Len() const { return entries.Len(); }
  std::size_t Capacity() const { return entries.Capacity(); }

 private:
  struct entryWrapper {
    bool present = false;
    E entry{};
  };

  RingBuffer<entryWrapper> entries;
  std::size_t numberOfPresentEntries = 0;
  quic::PacketNumber firstPacket = quic::kInvalidPacketNumber;
};

}  // namespace tunnelcore::congestion::bbr
