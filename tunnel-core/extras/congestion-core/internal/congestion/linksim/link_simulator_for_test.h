#pragma once

// An in-process path for tests of the congestion controllers. Our QUIC connection's core does
// the sending, so loss detection, the RTT statistics and the sequence of controller calls are
// those of a live connection; the plaintext stand-in replaces packet protection. One stream's
// upload crosses a simulated bottleneck (rate, one-way delay, byte-limited queue with tail drop,
// seeded random loss) to a receiver that acknowledges every second packet, and everything runs
// on a fake clock, so seconds of traffic take milliseconds.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "connection/connection_core.h"
#include "connection/fake_crypto_for_test.h"
#include "extras/congestion-core/congestion/utils/utils.h"
#include "frame/frame.h"
#include "stream/interval_set.h"

namespace tunnelcore::congestion::linksim {

using namespace std::chrono_literals;
using quic::ByteCount;
using quic::Duration;
using quic::Time;
using Bytes = std::vector<std::byte>;

// One direction's bottleneck: random loss first, then a FIFO holding at most queue_bytes (the
// packet in transmission included) drained at the link rate, then the propagation delay.
class Bottleneck {
 public:
  struct Config {
    std::uint64_t rate_bits_per_second = 0;  // 0: no rate limit, no queue
    Duration delay{0};
    ByteCount queue_bytes = 0;
    double loss = 0;
    std::uint64_t seed = 1;
  };
  struct Counters {
    std::uint64_t admitted = 0, dropped_loss = 0, dropped_queue = 0;
    ByteCount admitted_bytes = 0;
  };

  explicit Bottleneck(Config config) : config_(config), random_(config.seed) {}

  // When a datagram handed over now arrives at the far end; none when it is dropped.
  std::optional<Time> Admit(Time now, ByteCount size) {
    if (config_.loss > 0 && Draw() < config_.loss) {
      ++counters_.dropped_loss;
      return std::nullopt;
    }
    Time departure = now;
    if (config_.rate_bits_per_second > 0) {
      Drain(now);
      if (queued_bytes_ + size > config_.queue_bytes) {
        ++counters_.dropped_queue;
        return std::nullopt;
      }
      const Time start = std::max(now, last_departure_);
      departure =
          start + Duration(static_cast<std::int64_t>(static_cast<unsigned __int128>(size) * 8 *
                                                     1'000'000'000 / config_.rate_bits_per_second));
      last_departure_ = departure;
      queue_.push_back({departure, size});
      queued_bytes_ += size;
    }
    ++counters_.admitted;
    counters_.admitted_bytes += size;
    return departure + config_.delay;
  }

  // Bytes waiting or in transmission at now.
  ByteCount Queued(Time now) {
    Drain(now);
    return queued_bytes_;
  }
  const Counters& Stats() const { return counters_; }
  const Config& Settings() const { return config_; }

 private:
  struct InQueue {
    Time departure;
    ByteCount size;
  };
  void Drain(Time now) {
    while (!queue_.empty() && queue_.front().departure <= now) {
      queued_bytes_ -= queue_.front().size;
      queue_.pop_front();
    }
  }
  double Draw() { return static_cast<double>(random_() >> 11) * 0x1.0p-53; }

  Config config_;
  std::mt19937_64 random_;
  std::deque<InQueue> queue_;
  ByteCount queued_bytes_ = 0;
  Time last_departure_{};
  Counters counters_;
};

// The far end of the upload: answers the stand-in handshake, takes one stream's bytes and
// acknowledges every second ack-eliciting packet at once (and at once after a gap), a lone one
// after max_ack_delay.
class Receiver {
 public:
  static constexpr Duration kMaxAckDelay = 25ms;
  static constexpr std::uint64_t kAckDelayExponent = 3;
  static constexpr std::size_t kMaxAckRanges = 32;

  // Handles one datagram from the client; the answers wait in Outgoing().
  void OnDatagram(std::span<const std::byte> datagram, Time now) {
    for (const quic::testing::Packet& p : quic::testing::DecodeDatagram(datagram)) {
      if (p.type == 0) OnInitial(p);
      if (p.type == 1) OnHandshake(p);
      if (p.type == 2) OnApplication(p, now);
    }
  }
  Time NextTimeout() const { return ack_deadline_; }
  void OnTimer(Time now) {
    if (ack_deadline_ != quic::kNever && now >= ack_deadline_) SendAck(now);
  }
  std::deque<Bytes>& Outgoing() { return outgoing_; }
  // Stream bytes received in order from offset 0.
  std::uint64_t InOrderBytes() const { return data_.ContiguousEnd(0); }
  std::uint64_t AcksSent() const { return acks_sent_; }

 private:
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
  void OnHandshake(const quic::testing::Packet& p) {
    for (const auto& f : quic::testing::FramesOf(p)) {
      if (std::holds_alternative<quic::frame::Crypto>(f)) {
        outgoing_.push_back(
            Seal(2, quic::testing::Payload().Add(quic::frame::HandshakeDone{}).bytes()));
        return;
      }
    }
  }
  void OnApplication(const quic::testing::Packet& p, Time now) {
    const auto pn = static_cast<std::uint64_t>(p.pn);
    if (received_.Contains(pn)) return;
    const bool gap = largest_ >= 0 && p.pn != largest_ + 1;
    received_.Add(pn, pn + 1);
    received_.KeepHighest(4 * kMaxAckRanges);
    if (p.pn > largest_) {
      largest_ = p.pn;
      largest_time_ = now;
    }
    bool eliciting = false;
    for (const auto& f : quic::testing::FramesOf(p)) {
      eliciting = eliciting || quic::frame::IsAckEliciting(f);
      if (const auto* s = std::get_if<quic::frame::Stream>(&f)) {
        if (!s->data.empty()) data_.Add(s->offset, s->offset + s->data.size());
      }
    }
    if (!eliciting) return;
    if (++unacked_eliciting_ >= 2 || gap) {
      SendAck(now);
    } else if (ack_deadline_ == quic::kNever) {
      ack_deadline_ = now + kMaxAckDelay;
    }
  }
  void SendAck(Time now) {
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
  Bytes Seal(int type, const Bytes& payload) {
    static const Bytes kCid = quic::testing::B("receiver");
    return quic::testing::EncodePacket(type, next_pn_[type]++, type < 2 ? kCid : Bytes{}, {},
                                       payload);
  }

  std::array<quic::PacketNumber, 3> next_pn_{};
  quic::IntervalSet received_;
  quic::PacketNumber largest_ = quic::kInvalidPacketNumber;
  Time largest_time_{};
  int unacked_eliciting_ = 0;
  Time ack_deadline_ = quic::kNever;
  quic::IntervalSet data_;
  std::deque<Bytes> outgoing_;
  std::uint64_t acks_sent_ = 0;
};

struct LinkConfig {
  std::uint64_t rate_bits_per_second = 10'000'000;  // client to receiver
  Duration one_way_delay = 20ms;                    // each direction
  ByteCount queue_bytes = 256 * 1024;
  double loss = 0;  // share of the client's datagrams dropped (acknowledgements are not)
  std::uint64_t seed = 1;
};

// The client connection, the path and the receiver, stepped together on the fake clock.
class LinkSimulator {
 public:
  // Called after every datagram the client sends, with the bytes in flight then.
  using SentObserver = std::function<void(Time now, ByteCount bytes_in_flight)>;
  // Called after every step of the simulation.
  using StepObserver = std::function<void(Time now)>;

  explicit LinkSimulator(LinkConfig config, Time start = Time(1000s))
      : config_(config),
        forward_({config.rate_bits_per_second, config.one_way_delay, config.queue_bytes,
                  config.loss, config.seed}),
        backward_({0, config.one_way_delay, 0, 0, config.seed + 1}),
        now_(start) {
    crypto_.params.initial_max_data = std::uint64_t{1} << 60;
    crypto_.params.initial_max_stream_data_bidi_remote = std::uint64_t{1} << 60;
    crypto_.params.max_ack_delay_ms = Receiver::kMaxAckDelay / 1ms;
    crypto_.params.ack_delay_exponent = Receiver::kAckDelayExponent;
    crypto_.params.max_idle_timeout_ms = 0;
    quic::Options options;
    options.idle_timeout = 0s;
    // Far above any path's window here, so the upload is never limited by its own buffer.
    options.stream_send_buffer = 8 << 20;
    core_ = std::make_unique<quic::ConnectionCore>(options, crypto_, quic::testing::B("dcid"),
                                                   quic::testing::B("client"), now_);
  }

  // Completes the handshake across the path (under the transport's default controller), then
  // installs a controller through the connection's slot, as a live connection gets its own right
  // after dialling, and starts the upload.
  void Start(const std::function<void(ControllerSlot&)>& install) {
    Pump();  // the first flight
    RunUntil(now_ + 30s, [this] { return core_->HandshakeConfirmed(); });
    ASSERT_TRUE(core_->HandshakeConfirmed()) << "handshake across the simulated path";
    Slot slot(*core_);
    install(slot);
    controller_ = &core_->Recovery().Controller();
    auto id = core_->OpenStream();
    ASSERT_TRUE(id.has_value());
    stream_ = *id;
    upload_start_ = now_;
    delivered_at_start_ = receiver_.InOrderBytes();
    Pump();
  }

  void RunFor(Duration d) { RunUntil(now_ + d); }
  // Steps until `end`, or until `stop` says so after a step.
  void RunUntil(Time end, const std::function<bool()>& stop = {}) {
    int same_time_steps = 0;
    while (!core_->Ended()) {
      const Time next = NextEvent();
      if (next == quic::kNever || next > end) break;
      if (next <= now_) {
        // Nothing may stay due for ever, or simulated time would stand still.
        ASSERT_LT(++same_time_steps, 100000) << "simulation stuck";
      } else {
        same_time_steps = 0;
        now_ = next;
      }
      Step();
      if (stop && stop()) return;
    }
    if (!core_->Ended()) now_ = std::max(now_, end);
  }

  Time Now() const { return now_; }
  Time UploadStart() const { return upload_start_; }
  quic::ConnectionCore& Connection() { return *core_; }
  quic::CongestionController& Controller() { return *controller_; }
  template <typename T>
  T& ControllerAs() {
    return dynamic_cast<T&>(*controller_);
  }
  ByteCount BytesInFlight() { return core_->Recovery().BytesInFlight(); }
  const quic::RttStats& Rtt() const { return core_->Rtt(); }
  // Stream bytes of the upload that reached the receiver in order.
  std::uint64_t Delivered() const { return receiver_.InOrderBytes() - delivered_at_start_; }
  ByteCount QueuedAtBottleneck() { return forward_.Queued(now_); }
  const Bottleneck::Counters& ForwardCounters() const { return forward_.Stats(); }
  const Receiver& Far() const { return receiver_; }
  const LinkConfig& Config() const { return config_; }
  // The round trip of an empty path for a full-sized datagram.
  Duration BaseRtt() const {
    return 2 * config_.one_way_delay +
           Duration(1200 * 8 * std::int64_t{1'000'000'000} /
                    static_cast<std::int64_t>(config_.rate_bits_per_second));
  }

  void OnSent(SentObserver f) { on_sent_ = std::move(f); }
  void OnStep(StepObserver f) { on_step_ = std::move(f); }

 private:
  class Slot final : public ControllerSlot {
   public:
    explicit Slot(quic::ConnectionCore& core) : core_(core) {}
    RemoteAddressKind RemoteKind() const override { return RemoteAddressKind::kUdp; }
    void SetCongestionController(std::unique_ptr<quic::CongestionController> c) override {
      core_.Recovery().SetController(std::move(c));
    }

   private:
    quic::ConnectionCore& core_;
  };
  struct InTransit {
    Time arrival;
    Bytes datagram;
  };

  static Time Earliest(Time a, Time b) {
    if (a == quic::kNever) return b;
    if (b == quic::kNever) return a;
    return std::min(a, b);
  }
  Time NextEvent() const {
    Time t = core_->NextDeadline();
    t = Earliest(t, receiver_.NextTimeout());
    if (!to_receiver_.empty()) t = Earliest(t, to_receiver_.front().arrival);
    if (!to_client_.empty()) t = Earliest(t, to_client_.front().arrival);
    return t;
  }

  void Step() {
    while (!to_receiver_.empty() && to_receiver_.front().arrival <= now_) {
      receiver_.OnDatagram(to_receiver_.front().datagram, now_);
      to_receiver_.pop_front();
    }
    receiver_.OnTimer(now_);
    for (Bytes& d : receiver_.Outgoing()) {
      if (auto at = backward_.Admit(now_, static_cast<ByteCount>(d.size()))) {
        to_client_.push_back({*at, std::move(d)});
      }
    }
    receiver_.Outgoing().clear();
    while (!to_client_.empty() && to_client_.front().arrival <= now_) {
      core_->OnDatagram(to_client_.front().datagram, now_);
      to_client_.pop_front();
    }
    if (Time t = core_->NextDeadline(); t != quic::kNever && t <= now_) core_->OnTimer(now_);
    Pump();
    if (on_step_) on_step_(now_);
  }

  // Keeps the stream's send buffer full and sends whatever the connection will send now.
  void Pump() {
    static const std::array<std::byte, 16384> kZeros{};
    if (stream_) {
      while (std::size_t room = core_->StreamSendSpace(*stream_)) {
        core_->StreamWrite(*stream_, std::span(kZeros).first(std::min(room, kZeros.size())));
      }
    }
    std::array<std::byte, 1500> buf;
    while (std::size_t n = core_->NextDatagram(buf, now_)) {
      if (auto at = forward_.Admit(now_, static_cast<ByteCount>(n))) {
        to_receiver_.push_back({*at, Bytes(buf.begin(), buf.begin() + n)});
      }
      if (on_sent_) on_sent_(now_, core_->Recovery().BytesInFlight());
    }
  }

  LinkConfig config_;
  Bottleneck forward_;
  Bottleneck backward_;
  Receiver receiver_;
  quic::testing::FakeCrypto crypto_;
  std::unique_ptr<quic::ConnectionCore> core_;
  quic::CongestionController* controller_ = nullptr;
  std::optional<std::uint64_t> stream_;
  Time now_;
  Time upload_start_{};
  std::uint64_t delivered_at_start_ = 0;
  std::deque<InTransit> to_receiver_;
  std::deque<InTransit> to_client_;
  SentObserver on_sent_;
  StepObserver on_step_;
};

}  // namespace tunnelcore::congestion::linksim
