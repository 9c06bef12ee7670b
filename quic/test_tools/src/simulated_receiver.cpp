/*
 * A scripted QUIC peer that a simulation feeds the client's datagrams. OnDatagram decodes each
 * datagram and dispatches each packet by type. A type 0 packet carrying CRYPTO gets one reply
 * datagram with a type 0 and a type 1 packet. A type 1 packet carrying CRYPTO gets HANDSHAKE_DONE.
 * Type 2 packets are recorded for ACKs and stream byte ranges. Replies queue in `outgoing` for the
 * caller to drain through Outgoing(). The caller must call OnTimer at NextTimeout, or a delayed
 * ACK is never sent.
 */
#include "quic/test_tools/simulated_receiver.h"

#include <array>
#include <chrono>

#include "frame/frame.h"
#include "quic/test_tools/fake_crypto.h"
#include "stream/interval_set.h"

namespace quic::test_tools {

using Bytes = std::vector<std::byte>;

struct SimulatedReceiver::State {
  // One packet-number counter per packet type, indexed by type; each starts at 0.
  std::array<PacketNumber, 3> next_pn{};
  IntervalSet received;
  PacketNumber largest = kInvalidPacketNumber;
  Time largest_time{};
  // Ack-eliciting packets since the last ACK; the second one forces an ACK at once.
  int unacked_eliciting = 0;
  Time ack_deadline = kNever;
  IntervalSet data;
  std::deque<Bytes> outgoing;
  std::uint64_t acks_sent = 0;

  Bytes Seal(int type, const Bytes& payload) {
    static const Bytes kCid = testing::B("receiver");
    // Post-increment numbers the first packet of each type 0. Types 0 and 1 carry kCid as the
    // connection id, and type 2 carries an empty one.
    return testing::EncodePacket(type, next_pn[type]++, type < 2 ? kCid : Bytes{}, {}, payload);
  }

  void OnInitial(const testing::Packet& p) {
    bool hello = false;
    for (const auto& f : testing::FramesOf(p)) {
      hello = hello || std::holds_alternative<frame::Crypto>(f);
    }
    // A type 0 packet with no CRYPTO frame gets no reply and no ACK.
    if (!hello) return;
    const auto pn = static_cast<std::uint64_t>(p.pn);
    Bytes d =
        Seal(0, testing::Payload().Ack({{pn, pn}}).Add(frame::Crypto{0, testing::B("SH")}).bytes());
    Bytes h = Seal(1, testing::Payload().Add(frame::Crypto{0, testing::B("SF")}).bytes());
    // The type 1 packet is appended so both travel in one coalesced datagram.
    d.insert(d.end(), h.begin(), h.end());
    outgoing.push_back(std::move(d));
  }

  void OnHandshake(const testing::Packet& p) {
    for (const auto& f : testing::FramesOf(p)) {
      if (std::holds_alternative<frame::Crypto>(f)) {
        outgoing.push_back(Seal(2, testing::Payload().Add(frame::HandshakeDone{}).bytes()));
        return;
      }
    }
  }

  void OnApplication(const testing::Packet& p, Time now) {
    const auto pn = static_cast<std::uint64_t>(p.pn);
    // Duplicates return before anything is counted, so a repeat neither triggers an ACK nor adds
    // data again.
    if (received.Contains(pn)) return;
    // This is computed before `largest` moves, so any packet other than largest + 1 counts as a
    // gap, including late older ones: with largest 5, both 7 and 4 are gaps.
    const bool gap = largest >= 0 && p.pn != largest + 1;
    received.Add(pn, pn + 1);
    received.KeepHighest(4 * kMaxAckRanges);
    if (p.pn > largest) {
      largest = p.pn;
      largest_time = now;
    }
    bool eliciting = false;
    for (const auto& f : testing::FramesOf(p)) {
      eliciting = eliciting || frame::IsAckEliciting(f);
      if (const auto* s = std::get_if<frame::StreamFrame>(&f)) {
        // Only offsets are kept, not bytes, and empty frames add no range.
        if (!s->data.empty()) data.Add(s->offset, s->offset + s->data.size());
      }
    }
    if (!eliciting) return;
    // An ACK goes out at once on the second eliciting packet or on any gap; otherwise one deadline
    // is armed, and later packets do not push it back.
    if (++unacked_eliciting >= 2 || gap) {
      SendAck(now);
    } else if (ack_deadline == kNever) {
      ack_deadline = now + kMaxAckDelay;
    }
  }

  void SendAck(Time now) {
    std::vector<frame::AckRange> ranges;
    const auto& map = received.Ranges();
    // Walks from the highest range down, taking at most kMaxAckRanges. Each half-open [first,
    // second) becomes an inclusive range, so {3, 6} is sent as {3, 5}.
    for (auto it = map.rbegin(); it != map.rend() && ranges.size() < kMaxAckRanges; ++it) {
      ranges.push_back({it->first, it->second - 1});
    }
    // The delay counts from the arrival of the largest packet, scaled down by the exponent: 2000
    // µs with exponent 3 is sent as 250.
    const auto delay =
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - largest_time).count()) >>
        kAckDelayExponent;
    // The buffer is sized exactly by AckSize before WriteAck fills it.
    Bytes payload(frame::AckSize(ranges, delay));
    wire::Writer w{std::span<std::byte>(payload)};
    frame::WriteAck(w, ranges, delay);
    outgoing.push_back(Seal(2, payload));
    ++acks_sent;
    unacked_eliciting = 0;
    ack_deadline = kNever;
  }
};

SimulatedReceiver::SimulatedReceiver() : state_(std::make_unique<State>()) {}
SimulatedReceiver::~SimulatedReceiver() = default;

void SimulatedReceiver::OnDatagram(std::span<const std::byte> datagram, Time now) {
  for (const testing::Packet& p : testing::DecodeDatagram(datagram)) {
    if (p.type == 0) state_->OnInitial(p);
    if (p.type == 1) state_->OnHandshake(p);
    if (p.type == 2) state_->OnApplication(p, now);
  }
}

// kNever while no delayed ACK is pending.
Time SimulatedReceiver::NextTimeout() const { return state_->ack_deadline; }

void SimulatedReceiver::OnTimer(Time now) {
  // A call before the deadline does nothing.
  if (state_->ack_deadline != kNever && now >= state_->ack_deadline) state_->SendAck(now);
}

std::deque<std::vector<std::byte>>& SimulatedReceiver::Outgoing() { return state_->outgoing; }
// Counts only the bytes contiguous from offset 0; data past a hole is not included.
std::uint64_t SimulatedReceiver::InOrderBytes() const { return state_->data.ContiguousEnd(0); }
std::uint64_t SimulatedReceiver::AcksSent() const { return state_->acks_sent; }

}  // namespace quic::test_tools
