/*
 * Plays the far end of a simulated QUIC path for the congestion tests. OnDatagram splits each
 * datagram into packets and routes them by type: a type-0 packet that carries a Crypto frame gets
 * a reply, a type-1 packet that carries one gets HandshakeDone, and type-2 packets are recorded
 * and acknowledged. Every reply is queued in outgoing_ for the harness to carry back. The harness
 * must also poll NextTimeout and call OnTimer so that an ack held for a lone packet goes out. All
 * ack state lives in received_, largest_, largest_time_, unacked_eliciting_ and ack_deadline_, and
 * SendAck resets the count and the deadline.
 */
#pragma once

// The receiving end of a simulated path for the congestion controllers' tests, speaking the
// plaintext stand-in of QUIC's packet format.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "connection/fake_crypto_for_test.h"
#include "frame/frame.h"
#include "quic/congestion_controller.h"
#include "stream/interval_set.h"

namespace tunnelcore::congestion::linksim {

using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;

// The far end of the upload: answers the stand-in handshake, takes one stream's bytes and
// acknowledges every second ack-eliciting packet at once (and at once after a gap), a lone one
// after max_ack_delay.
class Receiver {
 public:
  // How long an ack for a single ack-eliciting packet may wait before OnTimer sends it.
  static constexpr quic::Duration kMaxAckDelay = 25ms;
  // The ack delay is sent in units of 2^3 = 8 µs: a 25 ms wait is 25,000 µs, sent as 3,125.
  static constexpr std::uint64_t kAckDelayExponent = 3;
  // An ack reports at most this many ranges, the highest ones first.
  static constexpr std::size_t kMaxAckRanges = 32;

  // Handles one datagram from the client; the answers wait in Outgoing().
  void OnDatagram(std::span<const std::byte> datagram, quic::Time now) {
    // Packets of any other type are decoded and then ignored.
    for (const quic::testing::Packet& p : quic::testing::DecodeDatagram(datagram)) {
      if (p.type == 0) OnInitial(p);
      if (p.type == 1) OnHandshake(p);
      if (p.type == 2) OnApplication(p, now);
    }
  }
  // kNever while no ack is waiting.
  quic::Time NextTimeout() const { return ack_deadline_; }
  void OnTimer(quic::Time now) {
    if (ack_deadline_ != quic::kNever && now >= ack_deadline_) SendAck(now);
  }
  std::deque<Bytes>& Outgoing() { return outgoing_; }
  // Stream bytes received in order from offset 0.
  std::uint64_t InOrderBytes() const { return data_.ContiguousEnd(0); }
  std::uint64_t AcksSent() const { return acks_sent_; }

 private:
  // Each type-0 packet with a Crypto frame, repeats included, gets its own reply: a type-0 packet
  // acking it, followed by a type-1 packet in the same datagram.
  void OnInitial(const quic::testing::Packet& p) {
    bool hello = false;
    for (const auto& f : quic::testing::FramesOf(p)) {
      hello = hello || std::holds_alternative<quic::frame::Crypto>(f);
    }
    if (!hello) return;
    const auto pn = static_cast<std::uint64_t>(p.pn);
    Bytes d = Seal(0, quic::testing::Payload()
                          .Ack({{pn, pn}})
                          .Add(quic::frame::Crypto{0, quic::testing::B("SH")})
                          .bytes());
    Bytes h = Seal(
        1, quic::testing::Payload().Add(quic::frame::Crypto{0, quic::testing::B("SF")}).bytes());
    d.insert(d.end(), h.begin(), h.end());
    outgoing_.push_back(std::move(d));
  }
  // Replies at most once per packet, however many Crypto frames it holds.
  void OnHandshake(const quic::testing::Packet& p) {
    for (const auto& f : quic::testing::FramesOf(p)) {
      if (std::holds_alternative<quic::frame::Crypto>(f)) {
        outgoing_.push_back(
            Seal(2, quic::testing::Payload().Add(quic::frame::HandshakeDone{}).bytes()));
        return;
      }
    }
  }
  // A repeated packet number is dropped with no ack. Any packet that is not largest_+1 counts as a
  // gap, a late one included: if largest_ is 7, both pn 9 and pn 5 trigger an ack at once.
  void OnApplication(const quic::testing::Packet& p, quic::Time now) {
    const auto pn = static_cast<std::uint64_t>(p.pn);
    if (received_.Contains(pn)) return;
    const bool gap = largest_ >= 0 && p.pn != largest_ + 1;
    received_.Add(pn, pn + 1);
    // Holds the set to 4 × 32 = 128 intervals, so memory stays bounded under heavy reordering.
    received_.KeepHighest(4 * kMaxAckRanges);
    // largest_time_ moves only with a new largest, because the ack delay is measured from it.
    if (p.pn > largest_) {
      largest_ = p.pn;
      largest_time_ = now;
    }
    bool eliciting = false;
    for (const auto& f : quic::testing::FramesOf(p)) {
      eliciting = eliciting || quic::frame::IsAckEliciting(f);
      if (const auto* s = std::get_if<quic::frame::StreamFrame>(&f)) {
        // data_ holds byte intervals, so InOrderBytes counts only what has no hole from offset 0.
        if (!s->data.empty()) data_.Add(s->offset, s->offset + s->data.size());
      }
    }
    if (!eliciting) return;
    // The deadline is set only once, so later lone packets do not push it back.
    if (++unacked_eliciting_ >= 2 || gap) {
      SendAck(now);
    } else if (ack_deadline_ == quic::kNever) {
      ack_deadline_ = now + kMaxAckDelay;
    }
  }
  // Intervals are half-open and read from the top: {[0,5), [7,10)} becomes the ranges {7,9} and
  // {0,4}.
  void SendAck(quic::Time now) {
    std::vector<quic::frame::AckRange> ranges;
    const auto& map = received_.Ranges();
    for (auto it = map.rbegin(); it != map.rend() && ranges.size() < kMaxAckRanges; ++it) {
      ranges.push_back({it->first, it->second - 1});
    }
    const auto delay =
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - largest_time_).count()) >>
        kAckDelayExponent;
    Bytes payload(quic::frame::AckSize(ranges, delay));
    quic::frame::Writer w{std::span<std::byte>(payload)};
    quic::frame::WriteAck(w, ranges, delay);
    outgoing_.push_back(Seal(2, payload));
    ++acks_sent_;
    unacked_eliciting_ = 0;
    ack_deadline_ = quic::kNever;
  }
  // Each of the three types numbers its packets separately from 0. Types 0 and 1 carry a
  // connection ID and type 2 carries none.
  Bytes Seal(int type, const Bytes& payload) {
    static const Bytes kCid = quic::testing::B("receiver");
    return quic::testing::EncodePacket(type, next_pn_[type]++, type < 2 ? kCid : Bytes{}, {},
                                       payload);
  }

  std::array<quic::PacketNumber, 3> next_pn_{};
  quic::IntervalSet received_;
  // The gap test treats a negative value as "nothing received yet".
  quic::PacketNumber largest_ = quic::kInvalidPacketNumber;
  quic::Time largest_time_{};
  int unacked_eliciting_ = 0;
  quic::Time ack_deadline_ = quic::kNever;
  quic::IntervalSet data_;
  std::deque<Bytes> outgoing_;
  std::uint64_t acks_sent_ = 0;
};

}  // namespace tunnelcore::congestion::linksim
