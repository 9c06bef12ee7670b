#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "extras/congestion-core/internal/congestion/common/debug_printer.h"
#include "extras/congestion-core/internal/congestion/common/pacer/pacer.h"
#include "quic/congestion_controller.h"

namespace tunnelcore::congestion::fixedrate {

// Acknowledgements and losses seen in one Unix second.
struct pktInfo {
  std::int64_t Timestamp = 0;
  std::uint64_t AckCount = 0;
  std::uint64_t LossCount = 0;
};

inline constexpr const char* kDebugSwitch = "MORDANEX_FIXEDRATE_DEBUG";
inline constexpr std::size_t kSlotCount = 5;
inline constexpr std::uint64_t kMinAckRateSamples = 50;
inline constexpr double kMinAckRate = 0.8;
inline constexpr quic::ByteCount kWindowBeforeRtt = 10240;

struct FixedRateOptions {
  DebugOptions debug;
  // Unix time minus the steady clock, both in nanoseconds; unset: measured at construction.
  std::optional<std::chrono::nanoseconds> unix_offset;
};

// Sends at a fixed rate, raised by up to a quarter when packets go missing, so that what arrives
// stays near the rate: pacing at bps / ackRate with a window of two smoothed RTTs of that rate.
class FixedRateSender final : public quic::CongestionController {
 public:
  FixedRateSender(std::int64_t bps, FixedRateOptions options);
  FixedRateSender(const FixedRateSender&) = delete;
  FixedRateSender& operator=(const FixedRateSender&) = delete;

  bool CanSend(quic::ByteCount bytes_in_flight) override;
  quic::ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(quic::Time now) override;
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(quic::PacketNumber, quic::ByteCount, quic::ByteCount) override {}
  void OnCongestionEventEx(quic::ByteCount prior_in_flight, quic::Time event_time,
                           std::span<const quic::AckedPacket> acked_packets,
                           std::span<const quic::LostPacket> lost_packets) override;
  void OnPacketAcked(quic::PacketNumber, quic::ByteCount, quic::ByteCount, quic::Time) override {}
  void OnPacketSent(quic::Time sent_time, quic::ByteCount bytes_in_flight,
                    quic::PacketNumber number, quic::ByteCount bytes,
                    bool is_retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(quic::ByteCount size) override;
  void SetRTTStatsProvider(const quic::RttStatsSource* rtt_stats) override { rttStats = rtt_stats; }
  quic::Time TimeUntilSend(quic::ByteCount bytes_in_flight) override;

  // The pacer's rate in bytes per second.
  std::int64_t PacingRate() const;
  double AckRate() const { return ackRate; }
  quic::ByteCount MaxDatagramSize() const { return maxDatagramSize; }
  const pktInfo& Slot(std::size_t index) const { return pktInfoSlots.at(index); }
  const Pacer& PacerState() const { return pacer; }
  bool DebugEnabled() const { return debug.Enabled(); }

 private:
  std::int64_t unixSeconds(quic::Time t) const;
  void updateAckRate(std::int64_t t);
  bool canPrintAckRate(std::int64_t t) const;
  std::int64_t smoothedRttMillis() const;

  const quic::RttStatsSource* rttStats = nullptr;
  std::int64_t bps;
  quic::ByteCount maxDatagramSize = Pacer::kInitialMaxDatagramSize;
  Pacer pacer;
  std::array<pktInfo, kSlotCount> pktInfoSlots{};
  double ackRate = 1;
  DebugPrinter debug;
  std::int64_t lastAckPrintTimestamp = 0;
  std::chrono::nanoseconds unixOffset;
};

// A sender for `bps` bytes per second; its debug lines follow MORDANEX_FIXEDRATE_DEBUG unless
// the options say otherwise.
std::unique_ptr<FixedRateSender> NewFixedRateSender(std::int64_t bps,
                                                    FixedRateOptions options = {});

}  // namespace tunnelcore::congestion::fixedrate
