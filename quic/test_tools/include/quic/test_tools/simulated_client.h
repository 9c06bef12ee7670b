#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "quic/congestion_controller.h"

namespace quic::test_tools {

// A client connection for simulations on a fake clock: our connection's own core, over the
// plaintext stand-in of packet protection (quic/test_tools/fake_crypto.h) in place of TLS, so
// loss detection, the RTT statistics and the calls into the congestion controller are those of
// a live connection. Datagrams and the time go in, datagrams and the next deadline come out.
class SimulatedClient {
 public:
  // What the far end announces in the stand-in handshake, and our own send buffer.
  struct Settings {
    Duration peer_max_ack_delay = std::chrono::milliseconds(25);
    std::uint64_t peer_ack_delay_exponent = 3;
    std::size_t stream_send_buffer = 8 << 20;
  };

  SimulatedClient(const Settings& settings, Time now);
  ~SimulatedClient();
  SimulatedClient(const SimulatedClient&) = delete;
  SimulatedClient& operator=(const SimulatedClient&) = delete;

  void OnDatagram(std::span<std::byte> datagram, Time now);
  // The next datagram to send now, into out; 0 when there is none.
  std::size_t NextDatagram(std::span<std::byte> out, Time now);
  Time NextDeadline() const;
  void OnTimer(Time now);
  bool HandshakeConfirmed() const;
  bool Ended() const;

  void SetCongestionController(std::unique_ptr<CongestionController> controller);
  CongestionController& Controller();
  ByteCount BytesInFlight() const;
  const RttStatsSource& Rtt() const;

  std::optional<std::uint64_t> OpenStream();
  std::size_t StreamSendSpace(std::uint64_t id) const;
  std::size_t StreamWrite(std::uint64_t id, std::span<const std::byte> data);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace quic::test_tools
