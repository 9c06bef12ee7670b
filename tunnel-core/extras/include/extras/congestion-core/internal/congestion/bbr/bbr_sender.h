/*
 * Declares a BBR congestion controller behind quic::CongestionController. The connection reports
 * each send through OnPacketSent and each batch of acks and losses through OnCongestionEventEx.
 * The per-packet OnPacketAcked, the three-argument OnCongestionEvent, MaybeExitSlowStart and
 * OnRetransmissionTimeout do nothing. A bandwidthSampler turns those reports into samples, a
 * round-trip windowed max filter holds the bandwidth estimate, and minRtt with minRttTimestamp
 * holds the RTT floor. From mode, recoveryState and the gain fields, CanSend, GetCongestionWindow,
 * HasPacingBudget and TimeUntilSend answer the connection, and a Pacer spaces the packets. The
 * const accessors expose this state to tests, and newBbrSender builds an instance.
 */
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "extras/congestion-core/internal/congestion/bbr/bandwidth.h"
#include "extras/congestion-core/internal/congestion/bbr/bandwidth_sampler.h"
#include "extras/congestion-core/internal/congestion/bbr/windowed_filter.h"
#include "extras/congestion-core/internal/congestion/common/debug_printer.h"
#include "extras/congestion-core/internal/congestion/common/pacer/pacer.h"
#include "pkg/error.h"
#include "quic/congestion_controller.h"

namespace tunnelcore::congestion::bbr {

// The explicit values keep each mode's integer fixed wherever it is read as an int.
enum bbrMode : int { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };
enum bbrRecoveryState : int { NOT_IN_RECOVERY = 0, CONSERVATION = 1, GROWTH = 2 };

inline constexpr const char* kDebugSwitch = "MORDANEX_BBR_DEBUG";
// The gain cycle has eight phases, one at 1.25, one at 0.75 and six at 1, and cycleCurrentOffset
// indexes them. Inside bbrSender the member pacingGain hides this name, so the table must be
// written bbr::pacingGain.
inline constexpr std::array<double, 8> pacingGain = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
// The bandwidth filter keeps its best sample over this many round trips.
inline constexpr RoundTripCount kBandwidthWindowRounds = 10;
// A floor in bytes, and also the window used in PROBE_RTT through probeRttCongestionWindow.
inline constexpr quic::ByteCount kMinCongestionWindow = 5120;
inline constexpr double kHighGain = 2.885;
inline constexpr double kDerivedHighCwndGain = 2.0;
// The reciprocal of kHighGain.
inline constexpr double kDrainGain = 1 / 2.885;
inline constexpr double kStartupGrowthTarget = 1.25;
inline constexpr std::int64_t kNumStartupRtts = 3;
inline constexpr std::uint64_t kStartupFullLossCount = 8;
inline constexpr double kStartupLossThreshold = 0.02;
inline constexpr quic::Duration kMinRttExpiry = std::chrono::seconds(10);
inline constexpr quic::Duration kProbeRttTime = std::chrono::milliseconds(200);
// In bytes.
inline constexpr quic::ByteCount kProbeRttFlightAllowance = 1452;
inline constexpr quic::Duration kDefaultMinRtt = std::chrono::milliseconds(100);
// Unlike Bandwidth this is bytes per second, so 65,536 B/s is 524,288 bit/s on the Bandwidth
// scale.
inline constexpr std::int64_t kMinPacerRate = 65536;  // bytes per second

// A uniformly random integer in [0, 10,000).
using RandomFn = std::function<int()>;

struct BbrOptions {
  DebugOptions debug;
  // A function that always returns 0 makes every random choice repeatable, as the link tests do.
  RandomFn random;  // unset: the process-wide random source
};

// BBR version 1: paces at and fills the estimated bandwidth-delay product, probing for more
// bandwidth in a gain cycle and for the minimum RTT every ten seconds, with a loss-based
// recovery window once the path is full.
class bbrSender final : public quic::CongestionController {
 public:
  // All three are byte counts. Through UseBBR, a UDP peer's 1,280-byte datagrams give 32 × 1,280 =
  // 40,960 bytes at first and a cap of 20,000 × 1,280 = 25,600,000.
  bbrSender(quic::ByteCount initialMaxDatagramSize, quic::ByteCount initialCongestionWindow,
            quic::ByteCount initialMaxCongestionWindow, BbrOptions options);
  bbrSender(const bbrSender&) = delete;
  bbrSender& operator=(const bbrSender&) = delete;

  bool CanSend(quic::ByteCount bytes_in_flight) override;
  quic::ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(quic::Time now) override;
  bool InRecovery() override { return recoveryState != NOT_IN_RECOVERY; }
  // Only STARTUP counts as slow start, and DRAIN does not.
  bool InSlowStart() override { return mode == STARTUP; }
  // Does nothing, because leaving STARTUP is decided from the sender's own state.
  void MaybeExitSlowStart() override {}
  // Does nothing: acks and losses reach the sender only through OnCongestionEventEx.
  void OnCongestionEvent(quic::PacketNumber, quic::ByteCount, quic::ByteCount) override {}
  // prior_in_flight is the bytes in flight before this batch of acked and lost packets.
  void OnCongestionEventEx(quic::ByteCount prior_in_flight, quic::Time event_time,
                           std::span<const quic::AckedPacket> acked_packets,
                           std::span<const quic::LostPacket> lost_packets) override;
  // Does nothing, because per-packet acks arrive batched in OnCongestionEventEx.
  void OnPacketAcked(quic::PacketNumber, quic::ByteCount, quic::ByteCount, quic::Time) override {}
  void OnPacketSent(quic::Time sent_time, quic::ByteCount bytes_in_flight,
                    quic::PacketNumber number, quic::ByteCount bytes,
                    bool is_retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  // A smaller size is refused (see ChangeMaxDatagramSize) and written to the standard logger.
  void SetMaxDatagramSize(quic::ByteCount size) override;
  void SetRTTStatsProvider(const quic::RttStatsSource* rtt_stats) override { rttStats = rtt_stats; }
  quic::Time TimeUntilSend(quic::ByteCount bytes_in_flight) override;

  // SetMaxDatagramSize with the refusal as a value: "congestion BUG: decreased max datagram
  // size from %d to %d", leaving the sender unchanged.
  Status ChangeMaxDatagramSize(quic::ByteCount size);

  // The state, for tests and debugging.
  bbrMode Mode() const { return mode; }
  bbrRecoveryState RecoveryState() const { return recoveryState; }
  // In bits per second: the best value in the round-trip windowed filter.
  Bandwidth BandwidthEstimate() const { return maxBandwidth.GetBest(); }
  // Unlike BandwidthEstimate, a signed value.
  std::int64_t PacerRate() const { return bandwidthForPacer(); }
  quic::Duration MinRtt() const { return getMinRtt(); }
  quic::ByteCount TargetCongestionWindow(double gain) const {
    return getTargetCongestionWindow(gain);
  }
  // The stored field itself, read without calling GetCongestionWindow.
  quic::ByteCount CongestionWindowField() const { return congestionWindow; }
  quic::ByteCount RecoveryWindow() const { return recoveryWindow; }
  quic::ByteCount InitialCongestionWindow() const { return initialCongestionWindow; }
  quic::ByteCount MaxCongestionWindow() const { return maxCongestionWindow; }
  quic::ByteCount MaxDatagramSize() const { return maxDatagramSize; }
  double PacingGain() const { return pacingGain; }
  double CongestionWindowGain() const { return congestionWindowGain; }
  int CycleOffset() const { return cycleCurrentOffset; }
  Bandwidth PacingRate() const { return pacingRate; }
  RoundTripCount RoundTripCountValue() const { return roundTripCount; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth; }
  quic::Time ExitProbeRttAt() const { return exitProbeRttAt; }
  quic::Time MinRttTimestamp() const { return minRttTimestamp; }
  quic::ByteCount BytesInFlight() const { return bytesInFlight; }
  const Pacer& PacerState() const { return pacer; }
  const bandwidthSampler& Sampler() const { return sampler; }
  bool DebugEnabled() const { return debug.Enabled(); }

 private:
  quic::Duration getMinRtt() const;
  quic::ByteCount getTargetCongestionWindow(double gain) const;
  // 5,120 bytes unless minCongestionWindow is changed.
  quic::ByteCount probeRttCongestionWindow() const { return minCongestionWindow; }
  std::int64_t bandwidthForPacer() const;

  void maybeAppLimited(quic::ByteCount priorInFlight);
  // Returns whether this ack starts a new round trip, which the recovery and PROBE_RTT steps take
  // as isRoundStart.
  bool updateRoundTripCounter(quic::PacketNumber lastAckedPacket);
  void updateRecoveryState(quic::PacketNumber lastAckedPacket, bool hasLosses, bool isRoundStart);
  bool maybeUpdateMinRtt(quic::Time now, quic::Duration sampleMinRtt);
  void updateGainCyclePhase(quic::Time now, quic::ByteCount priorInFlight, bool hasLosses);
  void checkIfFullBandwidthReached(const sendTimeState& lastPacketSendState);
  bool shouldExitStartupDueToLoss(const sendTimeState& lastPacketSendState) const;
  void maybeExitStartupOrDrain(quic::Time now);
  void maybeEnterOrExitProbeRtt(quic::Time now, bool isRoundStart, bool minRttExpired);
  void enterStartupMode(quic::Time now);
  void enterProbeBandwidthMode(quic::Time now);
  void calculatePacingRate();
  void calculateCongestionWindow(quic::ByteCount bytesAcked);
  void calculateRecoveryWindow(quic::ByteCount bytesAcked, quic::ByteCount bytesLost);
  Bandwidth shownPacingRate() const;

  // Null until SetRTTStatsProvider stores the connection's source.
  const quic::RttStatsSource* rttStats = nullptr;
  Pacer pacer;
  bbrMode mode = STARTUP;
  bandwidthSampler sampler;
  RoundTripCount roundTripCount = 0;
  quic::PacketNumber lastSentPacket = quic::kInvalidPacketNumber;
  // Invalid until the first packet is sent.
  quic::PacketNumber currentRoundTripEnd = quic::kInvalidPacketNumber;
  std::uint64_t numLossEventsInRound = 0;
  quic::ByteCount bytesLostInRound = 0;
  // Indexed by roundTripCount, with a window of kBandwidthWindowRounds.
  WindowedFilter<Bandwidth, RoundTripCount> maxBandwidth;
  quic::Duration minRtt{0};
  // When minRtt was last set, for judging whether it has expired after kMinRttExpiry.
  quic::Time minRttTimestamp;
  quic::ByteCount congestionWindow;
  quic::ByteCount initialCongestionWindow;
  quic::ByteCount maxCongestionWindow;
  // The floor that probeRttCongestionWindow returns.
  quic::ByteCount minCongestionWindow = kMinCongestionWindow;
  double highGain = kHighGain;
  double highCwndGain = kDerivedHighCwndGain;
  double drainGain = kDrainGain;
  Bandwidth pacingRate = 0;
  double pacingGain = kHighGain;  // the gain cycle's table is bbr::pacingGain
  double congestionWindowGain = kDerivedHighCwndGain;
  double congestionWindowGainConstant = kDerivedHighCwndGain;
  std::int64_t numStartupRtts = kNumStartupRtts;
  // The current index into bbr::pacingGain, from 0 to 7.
  int cycleCurrentOffset = 0;
  quic::Time lastCycleStart;
  bool isAtFullBandwidth = false;
  std::int64_t roundsWithoutBandwidthGain = 0;
  Bandwidth bandwidthAtLastRound = 0;
  bool exitingQuiescence = false;
  quic::Time exitProbeRttAt;
  bool probeRttRoundPassed = false;
  bool lastSampleIsAppLimited = false;
  bbrRecoveryState recoveryState = NOT_IN_RECOVERY;
  // Invalid while not in recovery.
  quic::PacketNumber endRecoveryAt = quic::kInvalidPacketNumber;
  quic::ByteCount recoveryWindow;
  quic::ByteCount maxDatagramSize;
  quic::ByteCount bytesInFlight = 0;
  DebugPrinter debug;
  RandomFn random;
};

// The result is meant for ControllerSlot::SetCongestionController, which takes ownership of it.
std::unique_ptr<bbrSender> newBbrSender(quic::ByteCount initialMaxDatagramSize,
                                        quic::ByteCount initialCongestionWindow,
                                        quic::ByteCount initialMaxCongestionWindow,
                                        BbrOptions options = {});

}  // namespace tunnelcore::congestion::bbr
