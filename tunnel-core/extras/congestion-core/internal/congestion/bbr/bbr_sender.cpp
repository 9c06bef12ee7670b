/*
 * Implements a BBR-style sender. Bandwidth is estimated as the windowed maximum of the sampler's
 * delivery rates over kBandwidthWindowRounds rounds, and min RTT is kept with an expiry. The
 * sender moves through STARTUP, DRAIN, PROBE_BW and PROBE_RTT, each of which sets pacingGain and
 * congestionWindowGain. OnPacketSent feeds the pacer and the sampler. OnCongestionEventEx runs a
 * fixed pipeline: app-limited check, flight update, round and recovery state, sampling, bandwidth
 * and RTT filters, mode changes, pacing rate and windows, then trimming of sampler state. The
 * pacer pulls its rate through a callback bound to this object.
 */
#include "extras/congestion-core/internal/congestion/bbr/bbr_sender.h"

#include <algorithm>
#include <random>

#include "../common/saturate.h"
#include "../common/units_text.h"
#include "pkg/logger/logger.h"

namespace tunnelcore::congestion::bbr {

namespace {

// Each thread seeds its own engine once; values run from 0 to 9,999.
int ProcessRandom() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 9'999)(engine);
}

}  // namespace

// Because the pacer calls back into bandwidthForPacer, its rate follows every later change to the
// estimate and gains without being pushed.
bbrSender::bbrSender(quic::ByteCount initialMaxDatagramSize,
                     quic::ByteCount initialCongestionWindow,
                     quic::ByteCount initialMaxCongestionWindow, BbrOptions options)
    : pacer([this] { return bandwidthForPacer(); }),
      sampler(kBandwidthWindowRounds),
      maxBandwidth(kBandwidthWindowRounds, MaxFilter<Bandwidth>),
      congestionWindow(initialCongestionWindow),
      initialCongestionWindow(initialCongestionWindow),
      maxCongestionWindow(initialMaxCongestionWindow),
      recoveryWindow(initialMaxCongestionWindow),
      maxDatagramSize(initialMaxDatagramSize),
      debug("BBRSender", kDebugSwitch, std::move(options.debug)),
      random(options.random ? std::move(options.random) : RandomFn(ProcessRandom)) {
  // The sender starts in STARTUP; the time argument is not used by that transition.
  enterStartupMode(quic::kNever);
}

std::unique_ptr<bbrSender> newBbrSender(quic::ByteCount initialMaxDatagramSize,
                                        quic::ByteCount initialCongestionWindow,
                                        quic::ByteCount initialMaxCongestionWindow,
                                        BbrOptions options) {
  return std::make_unique<bbrSender>(initialMaxDatagramSize, initialCongestionWindow,
                                     initialMaxCongestionWindow, std::move(options));
}

// ---- derived values ----

quic::Duration bbrSender::getMinRtt() const {
  // The sender's own min RTT comes first, then the connection's RTT statistics if present and
  // nonzero, then a default.
  if (minRtt.count() != 0) return minRtt;
  if (rttStats != nullptr && rttStats->MinRTT().count() != 0) return rttStats->MinRTT();
  return kDefaultMinRtt;
}

quic::ByteCount bbrSender::getTargetCongestionWindow(double gain) const {
  // BDP in bytes is RTT in ns times bits per second, divided by 8 and by 10^9. For example, 50 ms
  // at 8 Mbit/s gives 50,000 bytes. A negative RTT is treated as zero.
  const Uint128 product =
      Uint128(static_cast<std::uint64_t>(std::max<std::int64_t>(getMinRtt().count(), 0))) *
      BandwidthEstimate();
  const auto bdp = SaturateUnsigned<quic::ByteCount>(product / 8 / 1'000'000'000);
  auto window = TruncateSaturating<quic::ByteCount>(gain * static_cast<double>(bdp));
  // No bandwidth sample yet: scale the initial window instead.
  if (window == 0) {
    window =
        TruncateSaturating<quic::ByteCount>(gain * static_cast<double>(initialCongestionWindow));
  }
  // Every target window is at least minCongestionWindow.
  return std::max(window, minCongestionWindow);
}

std::int64_t bbrSender::bandwidthForPacer() const {
  // The 0.125 turns bits into bytes; the rate scales with congestionWindowGain and never drops
  // below kMinPacerRate.
  const auto rate = TruncateSaturating<std::int64_t>(static_cast<double>(BandwidthEstimate()) *
                                                     congestionWindowGain * 0.125);
  return std::max(rate, kMinPacerRate);
}

// ---- the interface ----

quic::ByteCount bbrSender::GetCongestionWindow() {
  // PROBE_RTT overrides everything; recovery can only lower the congestion window.
  if (mode == PROBE_RTT) return probeRttCongestionWindow();
  if (InRecovery()) return std::min(congestionWindow, recoveryWindow);
  return congestionWindow;
}

bool bbrSender::CanSend(quic::ByteCount bytes_in_flight) {
  return bytes_in_flight < GetCongestionWindow();
}

// Sending is allowed only when a full datagram fits in the pacing budget.
bool bbrSender::HasPacingBudget(quic::Time now) { return pacer.Budget(now) >= maxDatagramSize; }

quic::Time bbrSender::TimeUntilSend(quic::ByteCount) { return pacer.TimeUntilSend(); }

void bbrSender::OnPacketSent(quic::Time sent_time, quic::ByteCount bytes_in_flight,
                             quic::PacketNumber number, quic::ByteCount bytes,
                             bool is_retransmittable) {
  pacer.SentPacket(sent_time, bytes);
  lastSentPacket = number;
  bytesInFlight = bytes_in_flight;
  // Sending into an empty network sets a flag that keeps the next event from entering PROBE_RTT;
  // maybeEnterOrExitProbeRtt clears it.
  if (bytes_in_flight == 0) exitingQuiescence = true;
  sampler.OnPacketSent(sent_time, number, bytes, bytes_in_flight, is_retransmittable);
}

Status bbrSender::ChangeMaxDatagramSize(quic::ByteCount size) {
  // The datagram size may stay the same or grow, never shrink.
  if (size < maxDatagramSize) {
    return Failf("congestion BUG: decreased max datagram size from {} to {}", maxDatagramSize,
                 size);
  }
  maxDatagramSize = size;
  pacer.SetMaxDatagramSize(size);
  return Ok();
}

void bbrSender::SetMaxDatagramSize(quic::ByteCount size) {
  // On failure the error is logged and the size stays as it was.
  if (auto status = ChangeMaxDatagramSize(size); !status) {
    logger::StdPrintln(status.error().Text());
  }
}

void bbrSender::OnCongestionEventEx(quic::ByteCount prior_in_flight, quic::Time event_time,
                                    std::span<const quic::AckedPacket> acked_packets,
                                    std::span<const quic::LostPacket> lost_packets) {
  // The connection always reports at least one packet; an empty event tells nothing.
  if (acked_packets.empty() && lost_packets.empty()) return;

  // The sampler skips unknown packets, so this event's acked and lost bytes are taken as
  // differences of its totals, not sums over the lists.
  const quic::ByteCount totalBytesAckedBefore = sampler.TotalBytesAcked();
  const quic::ByteCount totalBytesLostBefore = sampler.TotalBytesLost();

  // This must run before the send states are read, so that packets sent while below the target
  // window are marked app-limited.
  maybeAppLimited(prior_in_flight);

  bytesInFlight = prior_in_flight;
  for (const quic::AckedPacket& p : acked_packets) bytesInFlight -= p.bytes_acked;
  for (const quic::LostPacket& p : lost_packets) bytesInFlight -= p.bytes_lost;

  const bool hasLosses = !lost_packets.empty();
  bool isRoundStart = false;
  if (!acked_packets.empty()) {
    // The last acknowledged packet alone drives the round counter and the recovery exit.
    const quic::PacketNumber lastAcked = acked_packets.back().packet_number;
    isRoundStart = updateRoundTripCounter(lastAcked);
    updateRecoveryState(lastAcked, hasLosses, isRoundStart);
  }

  const congestionEventSample sample =
      sampler.OnCongestionEvent(event_time, acked_packets, lost_packets, BandwidthEstimate(),
                                kInfiniteBandwidth, roundTripCount);
  if (sample.lastPacketSendState.isValid) {
    lastSampleIsAppLimited = sample.lastPacketSendState.isAppLimited;
  }
  // App-limited samples understate the path, so they enter the filter only when they beat the
  // current estimate.
  if (sampler.TotalBytesAcked() != totalBytesAckedBefore &&
      (!sample.sampleIsAppLimited || sample.sampleMaxBandwidth > BandwidthEstimate())) {
    maxBandwidth.Update(sample.sampleMaxBandwidth, roundTripCount);
  }

  bool minRttExpired = false;
  if (sample.sampleRtt != kInfiniteRtt) {
    minRttExpired = maybeUpdateMinRtt(event_time, sample.sampleRtt);
  }

  const quic::ByteCount bytesLost = sampler.TotalBytesLost() - totalBytesLostBefore;
  if (hasLosses) {
    ++numLossEventsInRound;
    bytesLostInRound += bytesLost;
  }

  // The gain cycle advances only in PROBE_BW; the full-bandwidth check runs once per round while
  // still in startup.
  if (mode == PROBE_BW) updateGainCyclePhase(event_time, prior_in_flight, hasLosses);
  if (isRoundStart && !isAtFullBandwidth) {
    checkIfFullBandwidthReached(sample.lastPacketSendState);
  }
  maybeExitStartupOrDrain(event_time);
  maybeEnterOrExitProbeRtt(event_time, isRoundStart, minRttExpired);

  const quic::ByteCount bytesAcked = sampler.TotalBytesAcked() - totalBytesAckedBefore;
  calculatePacingRate();
  calculateCongestionWindow(bytesAcked);
  calculateRecoveryWindow(bytesAcked, bytesLost);

  // Example: with the last acknowledgement for 10, trimming passes 8; with only losses up to 10,
  // it passes 11.
  const quic::PacketNumber leastUnacked = !acked_packets.empty()
                                              ? acked_packets.back().packet_number - 2
                                              : lost_packets.back().packet_number + 1;
  sampler.RemoveObsoletePackets(leastUnacked);

  // The round's loss totals are cleared only after this event's checks, so a round-start event is
  // judged with its own losses included.
  if (isRoundStart) {
    numLossEventsInRound = 0;
    bytesLostInRound = 0;
  }
}

// ---- the steps of an event ----

void bbrSender::maybeAppLimited(quic::ByteCount priorInFlight) {
  // A flight below one BDP means the sender, not the network, set the pace.
  if (getTargetCongestionWindow(1) > priorInFlight) sampler.OnAppLimited();
}

// A round ends when an acknowledgement passes the packet that was newest when the round began.
// Example: with end 20, an ack of 20 stays in the round and an ack of 21 starts the next.
bool bbrSender::updateRoundTripCounter(quic::PacketNumber lastAcked) {
  if (currentRoundTripEnd == quic::kInvalidPacketNumber || lastAcked > currentRoundTripEnd) {
    ++roundTripCount;
    currentRoundTripEnd = lastSentPacket;
    return true;
  }
  return false;
}

void bbrSender::updateRecoveryState(quic::PacketNumber lastAcked, bool hasLosses,
                                    bool isRoundStart) {
  // Recovery is not entered before full bandwidth is reached.
  if (!isAtFullBandwidth) return;
  // Each loss pushes the end of recovery out to the newest sent packet.
  if (hasLosses) endRecoveryAt = lastSentPacket;
  switch (recoveryState) {
    case NOT_IN_RECOVERY:
      if (hasLosses) {
        recoveryState = CONSERVATION;
        // Set on the first recovery window computation of this event.
        recoveryWindow = 0;
        // Conservation lasts at least one full round from now.
        currentRoundTripEnd = lastSentPacket;
      }
      break;
    case CONSERVATION:
      // Falling through lets a round-start event leave recovery at once if the exit condition
      // below holds.
      if (isRoundStart) recoveryState = GROWTH;
      [[fallthrough]];
    case GROWTH:
      if (!hasLosses && lastAcked > endRecoveryAt) recoveryState = NOT_IN_RECOVERY;
      break;
  }
}

bool bbrSender::maybeUpdateMinRtt(quic::Time now, quic::Duration sampleMinRtt) {
  // Once expired, the sample replaces the minimum even if it is larger; the result tells the
  // caller to probe RTT.
  const bool expired = minRtt.count() != 0 && now > minRttTimestamp + kMinRttExpiry;
  if (expired || sampleMinRtt < minRtt || minRtt.count() == 0) {
    minRtt = sampleMinRtt;
    minRttTimestamp = now;
  }
  return expired;
}

void bbrSender::updateGainCyclePhase(quic::Time now, quic::ByteCount priorInFlight,
                                     bool hasLosses) {
  // Each phase normally lasts at least one min RTT.
  bool shouldAdvance = now > lastCycleStart + getMinRtt();
  // Probing up lasts until the flight has actually grown to the probe's window, or a loss says
  // there is no room.
  if (pacingGain > 1 && !hasLosses && priorInFlight < getTargetCongestionWindow(pacingGain)) {
    shouldAdvance = false;
  }
  // Draining ends as soon as the queue built by the probe is gone.
  if (pacingGain < 1 && bytesInFlight <= getTargetCongestionWindow(1)) shouldAdvance = true;
  if (shouldAdvance) {
    // Offsets wrap around the pacingGain table.
    cycleCurrentOffset = (cycleCurrentOffset + 1) % static_cast<int>(bbr::pacingGain.size());
    lastCycleStart = now;
    pacingGain = bbr::pacingGain[cycleCurrentOffset];
  }
}

void bbrSender::checkIfFullBandwidthReached(const sendTimeState& lastPacketSendState) {
  // An app-limited round cannot show whether bandwidth has stopped growing.
  if (lastSampleIsAppLimited) return;
  const auto target = TruncateSaturating<Bandwidth>(kStartupGrowthTarget *
                                                    static_cast<double>(bandwidthAtLastRound));
  // Growth by at least kStartupGrowthTarget over the last recorded round resets the count and
  // moves the baseline.
  if (BandwidthEstimate() >= target) {
    bandwidthAtLastRound = BandwidthEstimate();
    roundsWithoutBandwidthGain = 0;
    return;
  }
  ++roundsWithoutBandwidthGain;
  // Startup ends after numStartupRtts rounds without growth, or earlier on heavy loss.
  if (roundsWithoutBandwidthGain >= numStartupRtts ||
      shouldExitStartupDueToLoss(lastPacketSendState)) {
    isAtFullBandwidth = true;
  }
}

bool bbrSender::shouldExitStartupDueToLoss(const sendTimeState& lastPacketSendState) const {
  // Enough loss events this round, and lost bytes above kStartupLossThreshold of the flight
  // recorded at the last packet's send, signal a full pipe.
  if (numLossEventsInRound < kStartupFullLossCount || !lastPacketSendState.isValid) return false;
  const quic::ByteCount inflightAtSend = lastPacketSendState.bytesInFlight;
  return inflightAtSend > 0 && bytesLostInRound > 0 &&
         bytesLostInRound > TruncateSaturating<quic::ByteCount>(
                                static_cast<double>(inflightAtSend) * kStartupLossThreshold);
}

void bbrSender::maybeExitStartupOrDrain(quic::Time now) {
  // DRAIN paces below the estimate while keeping startup's window gain.
  if (mode == STARTUP && isAtFullBandwidth) {
    mode = DRAIN;
    pacingGain = drainGain;
    congestionWindowGain = highCwndGain;
    debug.Print("Phase: DRAIN");
  }
  // If the flight is already within one BDP, the same event goes straight on to PROBE_BW.
  if (mode == DRAIN && bytesInFlight <= getTargetCongestionWindow(1)) {
    enterProbeBandwidthMode(now);
  }
}

void bbrSender::maybeEnterOrExitProbeRtt(quic::Time now, bool isRoundStart, bool minRttExpired) {
  if (minRttExpired && !exitingQuiescence && mode != PROBE_RTT) {
    mode = PROBE_RTT;
    pacingGain = 1;
    // Scheduled once the flight has shrunk to the PROBE_RTT window.
    exitProbeRttAt = quic::kNever;
    if (debug.Enabled()) {
      debug.Printf(
          "BandwidthEstimate: {}, CongestionWindowGain: {:.2f}, PacingGain: {:.2f}, "
          "PacingRate: {}",
          SpeedText(BandwidthEstimate()), congestionWindowGain, pacingGain,
          SpeedText(shownPacingRate()));
      debug.Print("Phase: PROBE_RTT");
    }
  }

  if (mode == PROBE_RTT) {
    // Nothing sent now says anything about the bandwidth.
    sampler.OnAppLimited();
    if (exitProbeRttAt == quic::kNever) {
      // The exit timer starts only once the flight has shrunk to the probe window plus the
      // allowance.
      if (bytesInFlight < probeRttCongestionWindow() + kProbeRttFlightAllowance) {
        exitProbeRttAt = now + kProbeRttTime;
        probeRttRoundPassed = false;
      }
    } else {
      if (isRoundStart) probeRttRoundPassed = true;
      // Leaving needs both kProbeRttTime elapsed and one round start since the timer began.
      if (now >= exitProbeRttAt && probeRttRoundPassed) {
        // The minimum keeps its value but counts as fresh, so it does not expire again at once.
        minRttTimestamp = now;
        if (debug.Enabled()) debug.Printf("MinRTT: {}", DurationText(minRtt));
        if (isAtFullBandwidth) {
          enterProbeBandwidthMode(now);
        } else {
          enterStartupMode(now);
        }
      }
    }
  }
  // The quiescence flag lasts for one event only.
  exitingQuiescence = false;
}

void bbrSender::enterStartupMode(quic::Time) {
  mode = STARTUP;
  pacingGain = highGain;
  congestionWindowGain = highCwndGain;
  debug.Print("Phase: STARTUP");
}

void bbrSender::enterProbeBandwidthMode(quic::Time now) {
  mode = PROBE_BW;
  congestionWindowGain = congestionWindowGainConstant;
  // Any phase but the draining one (offset 1): starting there would drain a queue that the
  // previous mode did not build.
  constexpr int kPhases = static_cast<int>(bbr::pacingGain.size()) - 1;
  // The first modulo may be negative, so the result is normalized to 0 through kPhases−1. Then any
  // nonzero value shifts up by one, so 0 stays 0 and 1 becomes 2, and offset 1 is never picked.
  cycleCurrentOffset = ((random() % kPhases) + kPhases) % kPhases;
  if (cycleCurrentOffset > 0) ++cycleCurrentOffset;
  lastCycleStart = now;
  pacingGain = bbr::pacingGain[cycleCurrentOffset];
  debug.Print("Phase: PROBE_BW");
}

// ---- pacing rate and windows ----

void bbrSender::calculatePacingRate() {
  // Without an estimate, the previous pacing rate is kept.
  if (BandwidthEstimate() == 0) return;
  const auto target =
      TruncateSaturating<Bandwidth>(pacingGain * static_cast<double>(BandwidthEstimate()));
  if (isAtFullBandwidth) {
    pacingRate = target;
    return;
  }
  // Before the first full round, pace the initial window over the connection's RTT.
  if (pacingRate == 0 && rttStats != nullptr && rttStats->MinRTT().count() != 0) {
    pacingRate = BandwidthFromDelta(initialCongestionWindow, rttStats->MinRTT());
    return;
  }
  // Before full bandwidth is reached, the pacing rate only rises.
  pacingRate = std::max(pacingRate, target);
}

Bandwidth bbrSender::shownPacingRate() const {
  if (pacingRate != 0) return pacingRate;
  // Shown for logging only: the rate that startup would pace at from the initial window.
  return TruncateSaturating<Bandwidth>(
      highGain * static_cast<double>(BandwidthFromDelta(initialCongestionWindow, getMinRtt())));
}

void bbrSender::calculateCongestionWindow(quic::ByteCount bytesAcked) {
  // PROBE_RTT leaves the stored window untouched for use when the probe ends.
  if (mode == PROBE_RTT) return;
  quic::ByteCount target = getTargetCongestionWindow(congestionWindowGain);
  if (isAtFullBandwidth) {
    // Room for the bursts in which acknowledgements arrive.
    target = AddSaturating(target, sampler.MaxAckHeight());
    // The window grows by at most the bytes acknowledged, but can fall to the target at once.
    congestionWindow = std::min(target, AddSaturating(congestionWindow, bytesAcked));
  } else if (congestionWindow < target || sampler.TotalBytesAcked() < initialCongestionWindow) {
    // Before the pipe is full the window only grows.
    congestionWindow = AddSaturating(congestionWindow, bytesAcked);
  }
  congestionWindow = std::max(congestionWindow, minCongestionWindow);
  // The maximum is applied last, so it wins if it is below minCongestionWindow.
  congestionWindow = std::min(congestionWindow, maxCongestionWindow);
}

void bbrSender::calculateRecoveryWindow(quic::ByteCount bytesAcked, quic::ByteCount bytesLost) {
  if (recoveryState == NOT_IN_RECOVERY) return;
  const quic::ByteCount floor = AddSaturating(bytesInFlight, bytesAcked);
  // A zero window marks a fresh entry into recovery, which starts from the current flight plus the
  // bytes just acknowledged.
  if (recoveryWindow == 0) {
    recoveryWindow = std::max(floor, minCongestionWindow);
    return;
  }
  // Lost bytes shrink the window; a loss larger than the window drops it to one datagram before
  // the floor is applied.
  recoveryWindow = recoveryWindow >= bytesLost ? recoveryWindow - bytesLost : maxDatagramSize;
  if (recoveryState == GROWTH) recoveryWindow = AddSaturating(recoveryWindow, bytesAcked);
  // The recovery window never drops below what is in flight plus the bytes just acknowledged.
  recoveryWindow = std::max({recoveryWindow, floor, minCongestionWindow});
}

}  // namespace tunnelcore::congestion::bbr
