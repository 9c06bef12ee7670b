#pragma once

// The bottleneck of a simulated path for the congestion controllers' tests.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>

#include "quic/congestion_controller.h"

namespace tunnelcore::congestion::linksim {

using quic::ByteCount;
using quic::Duration;
using quic::Time;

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

}  // namespace tunnelcore::congestion::linksim
