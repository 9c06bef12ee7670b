#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "quic/congestion_controller.h"

namespace quic::test_tools {

// The far end of a simulated upload, speaking the plaintext stand-in of QUIC's packet format:
// answers the stand-in handshake, takes one stream's bytes and acknowledges every second
// ack-eliciting packet at once (and at once after a gap), a lone one after kMaxAckDelay.
class SimulatedReceiver {
 public:
  static constexpr Duration kMaxAckDelay = std::chrono::milliseconds(25);
  static constexpr std::uint64_t kAckDelayExponent = 3;
  static constexpr std::size_t kMaxAckRanges = 32;

  SimulatedReceiver();
  ~SimulatedReceiver();
  SimulatedReceiver(const SimulatedReceiver&) = delete;
  SimulatedReceiver& operator=(const SimulatedReceiver&) = delete;

  // Handles one datagram from the client; the answers wait in Outgoing().
  void OnDatagram(std::span<const std::byte> datagram, Time now);
  Time NextTimeout() const;
  void OnTimer(Time now);
  std::deque<std::vector<std::byte>>& Outgoing();
  // Stream bytes received in order from offset 0.
  std::uint64_t InOrderBytes() const;
  std::uint64_t AcksSent() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quic::test_tools
