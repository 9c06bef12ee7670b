/*
 * Tests AckTracker through its public calls only. Packets are fed to OnPacketReceived at fixed
 * times, and the ACK frame that WriteAck produces is parsed back to check its ranges, its encoded
 * delay and the SentFrame it records. The cases cover range order and duplicate detection, the
 * kMaxRanges cap with the floor it leaves behind, cutting ranges to fit the room available, when
 * an ACK is due or waits for a deadline, the delay in each space, and Reset.
 */
#include "connection/ack_tracker.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace quic {
namespace {

// Times well after the epoch, which stands for "never".
Time AckAt(int ms) { return Time{} + std::chrono::seconds(1) + std::chrono::milliseconds(ms); }

// The ranges of the ACK frame the tracker writes now, largest first; empty when it writes none.
std::vector<frame::AckRange> WrittenRanges(AckTracker& t, Time now, std::size_t room = 1200) {
  // The buffer is larger than any room a test asks for; the writer below sees only the first room
  // bytes, so a small room forces WriteAck to drop older ranges.
  std::array<std::byte, 1500> buf{};
  wire::Writer w{std::span(buf).first(room)};
  std::vector<SentFrame> sent;
  // False means nothing was received or not even the newest range fits; both show up as an empty
  // result.
  if (!t.WriteAck(w, sent, now)) return {};
  EXPECT_EQ(sent.size(), 1u);
  wire::Reader r(w.Written());
  auto f = frame::Parse(r);
  EXPECT_TRUE(f.has_value());
  std::vector<frame::AckRange> out;
  std::get<frame::Ack>(*f).ForEachRange([&](frame::AckRange a) { out.push_back(a); });
  EXPECT_EQ(sent[0].kind, SentFrame::Kind::kAck);
  // The recorded SentFrame carries the largest acknowledged number, which must equal the top of
  // the first parsed range.
  EXPECT_EQ(sent[0].value, out.front().largest);
  return out;
}

// The Handshake space acknowledges every packet, so each case's ACK can be written at once. In
// {5,4,3,9,1} arrival order does not matter: 3, 4 and 5 merge into one range.
TEST(AckTrackerTest, RangesAreWrittenLargestFirstAndDuplicatesAreKnown) {
  struct Case {
    std::vector<PacketNumber> received;
    std::vector<frame::AckRange> ranges;
  } cases[] = {
      {{0}, {{0, 0}}},
      {{0, 1, 2}, {{0, 2}}},
      {{0, 2, 3, 7}, {{7, 7}, {2, 3}, {0, 0}}},
      {{5, 4, 3, 9, 1}, {{9, 9}, {3, 5}, {1, 1}}},
  };
  for (const Case& c : cases) {
    AckTracker t(PacketSpace::kHandshake);
    for (PacketNumber pn : c.received) {
      EXPECT_FALSE(t.IsDuplicate(pn));
      t.OnPacketReceived(pn, true, false, Duration::zero(), AckAt(0));
      EXPECT_TRUE(t.IsDuplicate(pn));
    }
    EXPECT_EQ(WrittenRanges(t, AckAt(0)), c.ranges);
    EXPECT_FALSE(t.AckPending());
  }
}

// Forty packets, 0 to 78 in steps of 2, make forty one-packet ranges. Only the newest 32 are kept,
// so the oldest is 78 - 62 = 16. Then 15 counts as a duplicate although it never arrived, because
// it is below the floor, while 17 is a gap above the floor and is still new. Non-eliciting packets
// still produce ranges for WriteAck.
TEST(AckTrackerTest, OnlyTheNewestRangesAreKeptAndOlderPacketsCountAsDuplicates) {
  AckTracker t(PacketSpace::kApplication);
  // Every other packet number: one range each.
  for (PacketNumber pn = 0; pn < 2 * 40; pn += 2) {
    t.OnPacketReceived(pn, false, false, Duration::zero(), AckAt(0));
  }
  auto ranges = WrittenRanges(t, AckAt(0));
  ASSERT_EQ(ranges.size(), AckTracker::kMaxRanges);
  EXPECT_EQ(ranges.front().largest, 78u);
  const std::uint64_t oldest = ranges.back().smallest;
  EXPECT_EQ(oldest, 78u - 2 * (AckTracker::kMaxRanges - 1));
  EXPECT_TRUE(t.IsDuplicate(static_cast<PacketNumber>(oldest - 1)));  // a gap, but too old
  EXPECT_FALSE(t.IsDuplicate(static_cast<PacketNumber>(oldest + 1)));
}

// Ten bytes cannot hold all ten ranges, so WriteAck drops the oldest until the rest fit. The
// newest range, {18, 18}, must survive.
TEST(AckTrackerTest, AFullPacketTakesTheNewestRangesThatFit) {
  AckTracker t(PacketSpace::kApplication);
  for (PacketNumber pn = 0; pn < 20; pn += 2) {
    t.OnPacketReceived(pn, true, false, Duration::zero(), AckAt(0));
  }
  auto few = WrittenRanges(t, AckAt(0), 10);
  ASSERT_FALSE(few.empty());
  EXPECT_LT(few.size(), 10u);
  EXPECT_EQ(few.front(), (frame::AckRange{18, 18}));
  AckTracker empty(PacketSpace::kApplication);
  EXPECT_TRUE(WrittenRanges(empty, AckAt(0)).empty());
}

// In "every second", packet 0 arms a deadline 25 ms out (kMaxAckDelay) and packet 1 makes the ACK
// due; the deadline stays visible because Deadline does not clear it. In "a gap", 5 after 0 is out
// of order but not ack-eliciting, so only the eliciting 7 makes it due. In the long flow, 8 ms / 4
// = 2 ms lies within [1 ms, 25 ms], so the deadline is AckAt(2).
TEST(AckTrackerTest, WhenAnAckIsDue) {
  const Duration no_rtt = Duration::zero();
  const Duration rtt = std::chrono::milliseconds(8);
  struct Step {
    PacketNumber pn;
    bool eliciting;
    bool immediately;
    Duration min_rtt;
    bool due;       // due at once, with nothing else to send
    Time deadline;  // kNever: none
  };
  struct Case {
    const char* name;
    PacketSpace space;
    std::vector<Step> steps;
  } cases[] = {
      {"long header spaces acknowledge every packet",
       PacketSpace::kHandshake,
       {{0, true, false, no_rtt, true, kNever}}},
      {"every second eliciting packet",
       PacketSpace::kApplication,
       {{0, true, false, no_rtt, false, AckAt(25)}, {1, true, false, no_rtt, true, AckAt(25)}}},
      {"non-eliciting packets wait",
       PacketSpace::kApplication,
       {{0, false, false, no_rtt, false, kNever}, {1, false, false, no_rtt, false, kNever}}},
      {"a gap at once",
       PacketSpace::kApplication,
       {{0, true, false, no_rtt, false, AckAt(25)},
        {5, false, false, no_rtt, false, AckAt(25)},
        {7, true, false, no_rtt, true, AckAt(25)}}},
      {"a frame asking for it", PacketSpace::kApplication, {{0, true, true, no_rtt, true, kNever}}},
      {"a long flow waits a quarter of the minimum RTT",
       PacketSpace::kApplication,
       {{AckTracker::kBulkAckAfter, true, false, rtt, false, AckAt(2)}}},
      {"a long flow without an RTT sample waits max_ack_delay",
       PacketSpace::kApplication,
       {{AckTracker::kBulkAckAfter, true, false, no_rtt, false, AckAt(25)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AckTracker t(c.space);
    for (const Step& s : c.steps) {
      t.OnPacketReceived(s.pn, s.eliciting, s.immediately, s.min_rtt, AckAt(0));
      EXPECT_EQ(t.AckDue(false, AckAt(0)), s.due) << s.pn;
      EXPECT_EQ(t.Deadline(), s.deadline) << s.pn;
    }
  }
}

// An ack-eliciting packet going out takes the ACK along before its deadline. The timer makes the
// ACK due only once the 25 ms have passed, and writing it clears both the pending flag and the
// deadline.
TEST(AckTrackerTest, TheDeadlineMakesItDueAndAnAckRidesAlongWhenOthersAreSent) {
  AckTracker t(PacketSpace::kApplication);
  t.OnPacketReceived(0, true, false, Duration::zero(), AckAt(0));
  EXPECT_FALSE(t.AckDue(false, AckAt(0)));
  EXPECT_TRUE(t.AckDue(true, AckAt(0)));  // a packet going out anyway takes the ACK along
  t.OnTimer(AckAt(24));
  EXPECT_FALSE(t.AckDue(false, AckAt(24)));
  t.OnTimer(AckAt(25));
  EXPECT_TRUE(t.AckDue(false, AckAt(25)));
  ASSERT_FALSE(WrittenRanges(t, AckAt(25)).empty());
  EXPECT_FALSE(t.AckPending());
  EXPECT_EQ(t.Deadline(), kNever);
}

// The largest packet arrived 8 ms before the ACK: 8000 µs >> 3 = 1000 in the 1-RTT space. The
// Handshake space always writes zero.
TEST(AckTrackerTest, OneRttAcksCarryTheDelaySinceTheLargestArrived) {
  struct Case {
    PacketSpace space;
    std::uint64_t encoded_delay;
  } cases[] = {{PacketSpace::kApplication, 8000 >> AckTracker::kAckDelayExponent},
               {PacketSpace::kHandshake, 0}};
  for (const Case& c : cases) {
    AckTracker t(c.space);
    t.OnPacketReceived(3, true, false, Duration::zero(), AckAt(0));
    std::array<std::byte, 100> buf{};
    wire::Writer w(buf);
    std::vector<SentFrame> sent;
    ASSERT_TRUE(t.WriteAck(w, sent, AckAt(8)));
    wire::Reader r(w.Written());
    auto f = frame::Parse(r);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(std::get<frame::Ack>(*f).ack_delay, c.encoded_delay);
  }
}

// Reset also drops the floor and the ranges, so packet 4 counts as new again.
TEST(AckTrackerTest, ResetForgetsEverything) {
  AckTracker t(PacketSpace::kInitial);
  t.OnPacketReceived(4, true, false, Duration::zero(), AckAt(0));
  t.Reset();
  EXPECT_EQ(t.Largest(), kInvalidPacketNumber);
  EXPECT_FALSE(t.AckPending());
  EXPECT_FALSE(t.IsDuplicate(4));
}

}  // namespace
}  // namespace quic
