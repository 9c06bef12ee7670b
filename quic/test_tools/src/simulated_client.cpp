/*
 * Wraps a ConnectionCore built from a FakeCrypto so a simulation can drive one QUIC client
 * endpoint. The constructor writes the peer's transport parameters into the fake crypto from
 * Settings before it builds the core from that crypto. Every other method forwards straight to the
 * core or to its recovery state. Parts keeps crypto and core behind one pointer; core is declared
 * after crypto, so it is destroyed before the crypto it was built from.
 */
#include "quic/test_tools/simulated_client.h"

#include "connection/connection_core.h"
#include "quic/test_tools/fake_crypto.h"

namespace quic::test_tools {

struct SimulatedClient::Parts {
  testing::FakeCrypto crypto;
  std::unique_ptr<ConnectionCore> core;
};

SimulatedClient::SimulatedClient(const Settings& settings, Time now)
    : parts_(std::make_unique<Parts>()) {
  // These values are written before the core exists, so they are in place when the core is
  // constructed from this crypto.
  TransportParameters& peer = parts_->crypto.params;
  // 2^60 bytes of connection and stream credit is far beyond what a simulated run sends, so flow
  // control is never what limits sending.
  peer.initial_max_data = std::uint64_t{1} << 60;
  peer.initial_max_stream_data_bidi_remote = std::uint64_t{1} << 60;
  // duration_cast truncates toward zero, so a delay of 25.9 ms is advertised as 25.
  peer.max_ack_delay_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(settings.peer_max_ack_delay).count());
  peer.ack_delay_exponent = settings.peer_ack_delay_exponent;
  // In QUIC transport parameters a zero idle timeout means none, so long quiet stretches of
  // simulated time do not end the connection.
  peer.max_idle_timeout_ms = 0;
  // The smallest datagrams QUIC allows, so the connection never probes for larger ones: a
  // simulation's figures are in packets of a size that stays the same for the whole run.
  peer.max_udp_payload_size = 1200;
  Options options;
  options.idle_timeout = std::chrono::seconds(0);
  options.stream_send_buffer = settings.stream_send_buffer;
  parts_->core = std::make_unique<ConnectionCore>(options, parts_->crypto, testing::B("dcid"),
                                                  testing::B("client"), now);
}

// Defined here, where Parts is complete, because unique_ptr<Parts> needs the full type to delete
// it.
SimulatedClient::~SimulatedClient() = default;

void SimulatedClient::OnDatagram(std::span<std::byte> datagram, Time now) {
  parts_->core->OnDatagram(datagram, now);
}
std::size_t SimulatedClient::NextDatagram(std::span<std::byte> out, Time now) {
  return parts_->core->NextDatagram(out, now);
}
Time SimulatedClient::NextDeadline() const { return parts_->core->NextDeadline(); }
void SimulatedClient::OnTimer(Time now) { parts_->core->OnTimer(now); }
bool SimulatedClient::HandshakeConfirmed() const { return parts_->core->HandshakeConfirmed(); }
bool SimulatedClient::Ended() const { return parts_->core->Ended(); }

// Ownership of the new controller moves into the core's recovery, replacing the one it had.
void SimulatedClient::SetCongestionController(std::unique_ptr<CongestionController> controller) {
  parts_->core->Recovery().SetController(std::move(controller));
}
CongestionController& SimulatedClient::Controller() {
  return parts_->core->Recovery().Controller();
}
ByteCount SimulatedClient::BytesInFlight() const {
  return parts_->core->Recovery().BytesInFlight();
}
const RttStatsSource& SimulatedClient::Rtt() const { return parts_->core->Rtt(); }

std::optional<std::uint64_t> SimulatedClient::OpenStream() { return parts_->core->OpenStream(); }
std::size_t SimulatedClient::StreamSendSpace(std::uint64_t id) const {
  return parts_->core->StreamSendSpace(id);
}
std::size_t SimulatedClient::StreamWrite(std::uint64_t id, std::span<const std::byte> data) {
  return parts_->core->StreamWrite(id, data);
}

}  // namespace quic::test_tools
