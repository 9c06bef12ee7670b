#pragma once

// An in-process path for tests of the congestion controllers. Our QUIC connection's core does
// the sending (quic/test_tools' SimulatedClient), so loss detection, the RTT statistics and the
// sequence of controller calls are those of a live connection; the plaintext stand-in replaces
// packet protection. One stream's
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
#include <span>
#include <vector>

#include "bottleneck_for_test.h"
#include "extras/congestion-core/congestion/utils/utils.h"
#include "quic/test_tools/simulated_client.h"
#include "quic/test_tools/simulated_receiver.h"

namespace tunnelcore::congestion::linksim {

using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;
using Receiver = quic::test_tools::SimulatedReceiver;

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
    quic::test_tools::SimulatedClient::Settings settings;
    settings.peer_max_ack_delay = Receiver::kMaxAckDelay;
    settings.peer_ack_delay_exponent = Receiver::kAckDelayExponent;
    // Far above any path's window here, so the upload is never limited by its own buffer.
    settings.stream_send_buffer = 8 << 20;
    core_ = std::make_unique<quic::test_tools::SimulatedClient>(settings, now_);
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
    controller_ = &core_->Controller();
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
  quic::test_tools::SimulatedClient& Connection() { return *core_; }
  quic::CongestionController& Controller() { return *controller_; }
  template <typename T>
  T& ControllerAs() {
    return dynamic_cast<T&>(*controller_);
  }
  ByteCount BytesInFlight() { return core_->BytesInFlight(); }
  const quic::RttStatsSource& Rtt() const { return core_->Rtt(); }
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
    explicit Slot(quic::test_tools::SimulatedClient& core) : core_(core) {}
    RemoteAddressKind RemoteKind() const override { return RemoteAddressKind::kUdp; }
    void SetCongestionController(std::unique_ptr<quic::CongestionController> c) override {
      core_.SetCongestionController(std::move(c));
    }

   private:
    quic::test_tools::SimulatedClient& core_;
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
      if (on_sent_) on_sent_(now_, core_->BytesInFlight());
    }
  }

  LinkConfig config_;
  Bottleneck forward_;
  Bottleneck backward_;
  Receiver receiver_;
  std::unique_ptr<quic::test_tools::SimulatedClient> core_;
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
