#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quic {

// Datagram packetization layer path MTU discovery (RFC 9000 section 14.3) in its simplest form:
// the datagrams start at the size every path must carry; one larger size (ours and the peer's
// limit) is probed, at most kMaxProbes times, and taken once a probe is acknowledged. Two probe
// timeouts in a row after growing go back to the smallest size for good (a black hole).
class PmtuProber {
 public:
  static constexpr std::size_t kMinDatagramSize = 1200;
  // Lost probes of a larger datagram size before the path keeps the smallest.
  static constexpr int kMaxProbes = 3;

  explicit PmtuProber(std::size_t max_datagram_size) : max_(max_datagram_size) {}

  // The size of the datagrams we build.
  std::size_t DatagramSize() const { return size_; }
  // Neither done nor waiting for a probe's outcome.
  bool MayProbe() const { return !done_ && !in_flight_; }
  // The datagram size to probe within the peer's limit and room; 0 (and done) when that is no
  // larger than today's.
  std::size_t Target(std::uint64_t peer_limit, std::size_t room) {
    const auto target = static_cast<std::size_t>(std::min<std::uint64_t>({max_, peer_limit, room}));
    if (target > size_) return target;
    done_ = true;
    return 0;
  }
  // The target leaves no room for a probe packet.
  void GiveUp() { done_ = true; }
  void OnProbeSent() { in_flight_ = true; }
  // Returns whether the datagram size grew to the probe's.
  bool OnProbeAcked(std::size_t probe_size) {
    in_flight_ = false;
    done_ = true;
    if (probe_size <= size_) return false;
    size_ = probe_size;
    return true;
  }
  void OnProbeLost() {
    in_flight_ = false;
    if (++lost_ >= kMaxProbes) done_ = true;
  }
  // A probe timeout in the 1-RTT space, the pto_count-th in a row.
  void OnProbeTimeout(int pto_count) {
    if (size_ > kMinDatagramSize && pto_count >= 2) {
      size_ = kMinDatagramSize;
      done_ = true;
    }
  }

 private:
  std::size_t max_;
  std::size_t size_ = kMinDatagramSize;
  bool in_flight_ = false;
  bool done_ = false;
  int lost_ = 0;
};

}  // namespace quic
