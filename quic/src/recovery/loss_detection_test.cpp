/*
 * Drives LossDetection with scripted sends and ACK frames at fixed times. The tests check the
 * exact sequence of handler and controller calls, the timer deadlines and the bytes in flight, and
 * the last test checks the NewReno window on its own. RecordingController and RecordingHandler
 * each append one formatted line per call to a shared log, so comparing the whole log checks both
 * content and order. Fixture takes packet numbers from the detector itself and sends 1000-byte
 * ack-eliciting packets by default. MakeAck builds a real ACK frame by writing and then parsing
 * it.
 */
#include "recovery/loss_detection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recovery/new_reno.h"

namespace quic {
namespace {

using std::chrono::milliseconds;
using Log = std::vector<std::string>;

// Whole milliseconds since the clock's epoch, as the expected logs print them.
std::int64_t Ms(Time t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}
Time At(int ms) { return Time{} + milliseconds(ms); }

// Records every call the connection makes, in order.
class RecordingController final : public CongestionController {
 public:
  explicit RecordingController(Log& log) : log_(log) {}
  // Always allows sending and reports a fixed window of 1 << 20 bytes, so only the logged call
  // order matters.
  bool CanSend(ByteCount b) override {
    log_.push_back(fmt::format("CanSend({})", b));
    return true;
  }
  ByteCount GetCongestionWindow() override { return 1 << 20; }
  bool HasPacingBudget(Time) override { return true; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return true; }
  void MaybeExitSlowStart() override { log_.push_back("MaybeExitSlowStart"); }
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {
    log_.push_back("OnCongestionEvent");
  }
  // Logs prior bytes in flight, the time, each acked packet as number:bytes@ms and each lost
  // packet as number:bytes, with a trailing space after each entry.
  void OnCongestionEventEx(ByteCount prior, Time t, std::span<const AckedPacket> acked,
                           std::span<const LostPacket> lost) override {
    std::string s = fmt::format("Event(prior={}, t={}, acked=[", prior, Ms(t));
    for (auto& a : acked)
      s += fmt::format("{}:{}@{} ", a.packet_number, a.bytes_acked, Ms(a.receive_time));
    s += "], lost=[";
    for (auto& l : lost) s += fmt::format("{}:{} ", l.packet_number, l.bytes_lost);
    log_.push_back(s + "])");
  }
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {
    log_.push_back("OnPacketAcked");
  }
  void OnPacketSent(Time t, ByteCount in_flight, PacketNumber pn, ByteCount bytes,
                    bool retransmittable) override {
    log_.push_back(fmt::format("Sent(t={}, in_flight={}, pn={}, {}, {})", Ms(t), in_flight, pn,
                               bytes, retransmittable));
  }
  void OnRetransmissionTimeout(bool) override { log_.push_back("OnRetransmissionTimeout"); }
  void SetMaxDatagramSize(ByteCount s) override {
    log_.push_back(fmt::format("MaxDatagram({})", s));
  }
  void SetRTTStatsProvider(const RttStatsSource* r) override {
    log_.push_back(r ? "SetRTTStatsProvider" : "SetRTTStatsProvider(null)");
  }
  Time TimeUntilSend(ByteCount) override { return kNever; }

 private:
  Log& log_;
};

class RecordingHandler final : public RecoveryHandler {
 public:
  explicit RecordingHandler(Log& log) : log_(log) {}
  void OnPacketAcked(PacketSpace, const SentPacket& p) override {
    log_.push_back(fmt::format("acked {}", p.number));
  }
  void OnPacketLost(PacketSpace, const SentPacket& p) override {
    log_.push_back(fmt::format("lost {}", p.number));
  }
  void OnProbeTimeout(PacketSpace s) override {
    log_.push_back(fmt::format("probe {}", static_cast<int>(s)));
  }
  void OnRttUpdated(const RttStats& r) override {
    log_.push_back(fmt::format("rtt latest={} smoothed={} min={}",
                               std::chrono::duration_cast<milliseconds>(r.LatestRTT()).count(),
                               std::chrono::duration_cast<milliseconds>(r.SmoothedRTT()).count(),
                               std::chrono::duration_cast<milliseconds>(r.MinRTT()).count()));
  }

 private:
  Log& log_;
};

// An ACK frame for ranges given largest first.
struct AckBytes {
  std::vector<std::byte> bytes;
  frame::Ack ack;
};
// Writes the ranges with an ack delay of 0 and parses them back, so tests get a frame::Ack as the
// parser produces it. The encoded bytes are kept in the same struct as the frame.
AckBytes MakeAck(std::vector<frame::AckRange> ranges) {
  AckBytes a;
  a.bytes.resize(frame::AckSize(ranges, 0));
  wire::Writer w(a.bytes);
  frame::WriteAck(w, ranges, 0);
  wire::Reader r(a.bytes);
  a.ack = std::get<frame::Ack>(*frame::Parse(r));
  return a;
}

struct Fixture {
  Log log;
  RecordingHandler handler{log};
  LossDetection ld{handler};

  void Send(PacketSpace space, int ms, ByteCount size = 1000) {
    SentPacket p;
    // Numbers come from the detector, so the never-sent and skipped-number checks see them as
    // allocated.
    p.number = ld.AllocatePacketNumber(space);
    p.time_sent = At(ms);
    p.size = size;
    p.ack_eliciting = true;
    ld.OnPacketSent(space, std::move(p));
  }
  void Ack(PacketSpace space, std::vector<frame::AckRange> ranges, int ms) {
    auto a = MakeAck(std::move(ranges));
    // With a zero ack delay, each RTT sample is simply the receive time minus the send time.
    ASSERT_TRUE(ld.OnAckReceived(space, a.ack, Duration::zero(), At(ms)));
  }
};

TEST(LossDetectionTest, DrivesTheControllerInTheExactOrder) {
  Fixture f;
  f.ld.SetController(std::make_unique<RecordingController>(f.log));
  // Six packets, numbered 0 to 5, are sent at 0 to 5 ms.
  for (int i = 0; i < 6; ++i) f.Send(PacketSpace::kApplication, i);
  // Packet 1, sent at 1 ms and acknowledged at 100, gives the first sample of 99 ms.
  f.Ack(PacketSpace::kApplication, {{0, 1}}, 100);
  // Packet 5 acknowledged: 2 is three behind (lost by the packet threshold), 3 and 4 wait for
  // the time threshold.
  f.Ack(PacketSpace::kApplication, {{5, 5}}, 110);
  // Packets 3 and 4 remain in flight.
  EXPECT_EQ(f.ld.BytesInFlight(), 2000);
  Time loss_timer = f.ld.NextTimeout();
  // The time threshold: 9/8 of the larger of latest (105 ms) and smoothed RTT after sending.
  EXPECT_EQ(Ms(loss_timer), 3 + 118);
  // This loses packet 3 at 121, and packet 4's deadline at 122 remains.
  f.ld.OnTimeout(loss_timer);
  EXPECT_EQ(Ms(f.ld.NextTimeout()), 4 + 118);
  f.ld.OnTimeout(f.ld.NextTimeout());
  EXPECT_EQ(f.ld.BytesInFlight(), 0);
  // Each RTT update and each per-packet ack precedes its event. prior is the bytes in flight
  // before that ACK or timeout: 4000 at 110, after packets 0 and 1 left.
  Log want = {
      "SetRTTStatsProvider",
      "Sent(t=0, in_flight=0, pn=0, 1000, true)",
      "Sent(t=1, in_flight=1000, pn=1, 1000, true)",
      "Sent(t=2, in_flight=2000, pn=2, 1000, true)",
      "Sent(t=3, in_flight=3000, pn=3, 1000, true)",
      "Sent(t=4, in_flight=4000, pn=4, 1000, true)",
      "Sent(t=5, in_flight=5000, pn=5, 1000, true)",
      "rtt latest=99 smoothed=99 min=99",
      "acked 0",
      "acked 1",
      "Event(prior=6000, t=100, acked=[0:1000@100 1:1000@100 ], lost=[])",
      "rtt latest=105 smoothed=99 min=99",
      "acked 5",
      "lost 2",
      "Event(prior=4000, t=110, acked=[5:1000@110 ], lost=[2:1000 ])",
      "lost 3",
      "Event(prior=2000, t=121, acked=[], lost=[3:1000 ])",
      "lost 4",
      "Event(prior=1000, t=122, acked=[], lost=[4:1000 ])",
  };
  EXPECT_EQ(f.log, want);
}

TEST(LossDetectionTest, AcksOfSettledPacketsMakeNoEventAndAcksOfUnsentOnesFail) {
  Fixture f;
  f.ld.SetController(std::make_unique<RecordingController>(f.log));
  f.Send(PacketSpace::kApplication, 0);
  f.Ack(PacketSpace::kApplication, {{0, 0}}, 10);
  f.log.clear();
  // A duplicate ACK finds only settled packets, so no RTT, handler or controller call is made.
  f.Ack(PacketSpace::kApplication, {{0, 0}}, 20);
  EXPECT_TRUE(f.log.empty());
  // Only packet 0 was allocated, so next_pn is 1 and this ACK is refused.
  auto a = MakeAck({{1, 1}});
  auto r = f.ld.OnAckReceived(PacketSpace::kApplication, a.ack, Duration::zero(), At(30));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, TransportErrorCode::kProtocolViolation);
}

TEST(LossDetectionTest, AckedListIsAscendingAcrossRanges) {
  Fixture f;
  f.ld.SetController(std::make_unique<RecordingController>(f.log));
  // Ten packets are sent, all at 0 ms.
  for (int i = 0; i < 10; ++i) f.Send(PacketSpace::kApplication, 0);
  f.log.clear();
  // With 9 as the largest, packets 2, 3 and 4 lie at least three below and are lost by threshold.
  // Packet 7 is only two below, and its loss-delay deadline (after 9/8 of the 10 ms RTT) is not
  // yet due, so it stays in flight. The acks are listed ascending although the ranges came largest
  // first.
  f.Ack(PacketSpace::kApplication, {{8, 9}, {5, 6}, {0, 1}}, 10);
  ASSERT_FALSE(f.log.empty());
  EXPECT_EQ(f.log.back(),
            "Event(prior=10000, t=10, acked=[0:1000@10 1:1000@10 5:1000@10 6:1000@10 8:1000@10 "
            "9:1000@10 ], lost=[2:1000 3:1000 4:1000 ])");
}

TEST(LossDetectionTest, ProbeTimeoutBacksOffAndIsResetByAnAck) {
  Fixture f;
  f.ld.SetHandshakeConfirmed();
  f.ld.SetPeerCompletedAddressValidation();
  f.Send(PacketSpace::kApplication, 0);
  f.Ack(PacketSpace::kApplication, {{0, 0}}, 10);  // RTT 10 ms, rttvar 5 ms
  // Nothing is in flight and the peer has validated, so the timer is disarmed.
  EXPECT_EQ(f.ld.NextTimeout(), kNever);
  f.Send(PacketSpace::kApplication, 20);
  // 10 + 4 * 5 + 25 (max_ack_delay) = 55 ms after sending.
  EXPECT_EQ(f.ld.NextTimeout(), At(75));
  f.ld.OnTimeout(At(75));
  // Index 2 is the application space.
  EXPECT_EQ(f.log.back(), "probe 2");
  EXPECT_EQ(f.ld.PtoCount(), 1);
  // Doubled backoff: 2 x 55 = 110 ms after the send at 20.
  EXPECT_EQ(f.ld.NextTimeout(), At(20 + 110));
  f.ld.OnTimeout(At(20 + 110));
  // 4 x 55 = 220 ms after the send.
  EXPECT_EQ(f.ld.NextTimeout(), At(20 + 220));
  // Because the peer has validated, this ACK resets the backoff count.
  f.Ack(PacketSpace::kApplication, {{1, 1}}, 200);
  EXPECT_EQ(f.ld.PtoCount(), 0);
}

TEST(LossDetectionTest, ClientProbesBeforeAddressValidationWithNothingInFlight) {
  Fixture f;
  // No address validation is set, so nothing in flight does not disarm the timer.
  f.Send(PacketSpace::kInitial, 0);
  f.Ack(PacketSpace::kInitial, {{0, 0}}, 10);
  // Nothing in flight, but the server has not confirmed our address: the timer stays armed.
  EXPECT_NE(f.ld.NextTimeout(), kNever);
  // With Initial discarded, the probe goes to the Handshake space, which prints as 1.
  f.ld.DiscardSpace(PacketSpace::kInitial, At(11));
  f.ld.OnTimeout(f.ld.NextTimeout());
  EXPECT_EQ(f.log.back(), "probe 1");
}

TEST(LossDetectionTest, ReplacingTheControllerKeepsBytesInFlightAndDiscardDropsThem) {
  Fixture f;
  f.Send(PacketSpace::kHandshake, 0, 500);
  f.Send(PacketSpace::kApplication, 0, 700);
  // The new controller inherits 500 + 700 bytes from two spaces.
  f.ld.SetController(std::make_unique<RecordingController>(f.log));
  EXPECT_EQ(f.ld.BytesInFlight(), 1200);
  f.Send(PacketSpace::kApplication, 1, 100);
  EXPECT_EQ(f.log.back(), "Sent(t=1, in_flight=1200, pn=1, 100, true)");
  f.log.clear();
  // Discarding removes the 500 handshake bytes: 1300 - 500 = 800.
  f.ld.DiscardSpace(PacketSpace::kHandshake, At(2));
  EXPECT_EQ(f.ld.BytesInFlight(), 800);
  EXPECT_TRUE(f.log.empty());  // no congestion event for discarded packets
}

TEST(LossDetectionTest, PersistentCongestionCollapsesTheBuiltInWindow) {
  struct Case {
    const char* name;
    std::vector<int> send_ms;  // packets 1 to 3
    std::vector<frame::AckRange> ack;
    ByteCount window;
  };
  // RTT 10 ms: three PTOs are about 180 ms. The first loss halves the window of 13,000 bytes.
  const Case cases[] = {
      {"all lost over 280 ms", {20, 150, 300}, {{4, 4}}, 2400},
      {"all lost over 100 ms", {200, 250, 300}, {{4, 4}}, 6500},
      {"one acknowledged in between", {20, 150, 300}, {{4, 4}, {2, 2}}, 6500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.ld.SetHandshakeConfirmed();
    f.Send(PacketSpace::kApplication, 0);
    // Packet 0's ACK supplies the RTT sample that later losses must follow to count toward
    // persistent congestion.
    f.Ack(PacketSpace::kApplication, {{0, 0}}, 10);
    for (int ms : c.send_ms) f.Send(PacketSpace::kApplication, ms);
    // Packet 4 is acknowledged at 330. Packet 1 is then three numbers below it, and the earlier
    // sends fall before the time threshold.
    f.Send(PacketSpace::kApplication, 310);
    f.Ack(PacketSpace::kApplication, c.ack, 330);
    EXPECT_EQ(f.ld.BytesInFlight(), 0);
    EXPECT_EQ(f.ld.Controller().GetCongestionWindow(), c.window);
  }
}

TEST(NewRenoTest, SlowStartRecoveryAndAvoidance) {
  NewReno c(1200);
  // 12,000 bytes is ten datagrams of 1200.
  EXPECT_EQ(c.GetCongestionWindow(), 12000);
  for (PacketNumber pn = 0; pn < 10; ++pn) c.OnPacketSent(At(0), pn * 1200, pn, 1200, true);
  AckedPacket a[] = {{0, 1200, At(10)}, {1, 1200, At(10)}};
  c.OnCongestionEventEx(12000, At(10), a, {});
  // Slow start adds each acked byte: 12000 + 2400 = 14400.
  EXPECT_EQ(c.GetCongestionWindow(), 14400);
  LostPacket l[] = {{2, 1200}};
  c.OnCongestionEventEx(9600, At(11), {}, l);
  EXPECT_TRUE(c.InRecovery());
  // The loss halves the window, 14400 / 2 = 7200, and starts recovery.
  EXPECT_EQ(c.GetCongestionWindow(), 7200);
  // More losses from before the recovery began do not reduce again; acks of them do not grow.
  LostPacket l2[] = {{3, 1200}};
  AckedPacket a2[] = {{4, 1200, At(12)}};
  c.OnCongestionEventEx(8400, At(12), a2, l2);
  EXPECT_EQ(c.GetCongestionWindow(), 7200);
  // A packet sent after the recovery began ends it; growth is now one datagram per window.
  c.OnPacketSent(At(13), 0, 10, 1200, true);
  for (int i = 0; i < 6; ++i) {
    AckedPacket a3[] = {{10, 1200, At(20)}};
    // In congestion avoidance, six acks of 1200 bytes total 7200, one full window, which adds one
    // datagram: 7200 + 1200 = 8400.
    c.OnCongestionEventEx(1200, At(20), a3, {});
  }
  EXPECT_FALSE(c.InRecovery());
  EXPECT_FALSE(c.InSlowStart());
  EXPECT_EQ(c.GetCongestionWindow(), 8400);
  c.SetMaxDatagramSize(1000);  // smaller: ignored
  LostPacket l3[] = {{10, 1200}};
  // Only the first of these identical losses halves the window, from 8400 to 4200; the repeats
  // fall within the recovery it started and reduce nothing.
  for (int i = 0; i < 10; ++i) c.OnCongestionEventEx(0, At(30), {}, l3);
  EXPECT_EQ(c.GetCongestionWindow(), 4200);
}

}  // namespace
}  // namespace quic
