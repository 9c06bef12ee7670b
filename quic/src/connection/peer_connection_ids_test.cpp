/*
 * Unit tests for PeerConnectionIds, driven by tables of NEW_CONNECTION_ID frames. They check which
 * ID ends up current and which sequences are owed retirement, and which frames are connection
 * errors. They also check the bound on owed retirements, the resending of a lost retirement,
 * stateless reset recognition, and the peer replacing the first ID. Helpers build ID bytes from
 * labels, make tokens of one repeated byte, and drain the retirement queue into a sorted list.
 */
#include "connection/peer_connection_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quic {
namespace {

// Turns a readable label into ID bytes so cases can compare IDs by name.
std::vector<std::byte> IdBytes(const std::string& s) {
  std::vector<std::byte> out(s.size());
  std::transform(s.begin(), s.end(), out.begin(), [](char c) { return std::byte(c); });
  return out;
}

// Sixteen identical bytes; the fill value is what tells tokens apart in these tests.
std::array<std::byte, 16> Token(std::uint8_t fill) {
  std::array<std::byte, 16> t;
  t.fill(std::byte{fill});
  return t;
}

// Token fill 0 by default; only the stateless reset test picks its own.
frame::NewConnectionId New(std::uint64_t sequence, std::uint64_t retire_prior_to,
                           const std::vector<std::byte>& cid, std::uint8_t token = 0) {
  return frame::NewConnectionId{sequence, retire_prior_to, cid, Token(token)};
}

// Drains through NextRetirement and OnRetirementSent, then sorts, since the queue hands out newest
// first and the cases list sequences in ascending order.
std::vector<std::uint64_t> Retirements(PeerConnectionIds& ids) {
  std::vector<std::uint64_t> out;
  while (ids.HasRetirements()) {
    out.push_back(ids.NextRetirement());
    ids.OnRetirementSent();
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PeerConnectionIdsTest, RetirePriorToRetiresTheOlderIdsAndSwitchesToTheLowestLeft) {
  const auto c1 = IdBytes("cid-one"), c2 = IdBytes("cid-two"), c3 = IdBytes("cid-three");
  // current is the ID expected in use after all frames, retired the sorted sequences owed. In "the
  // lowest sequence left", sequence 0 is retired and 2 and 3 remain, so c2 is chosen though c3
  // arrived first.
  struct Case {
    const char* name;
    std::vector<frame::NewConnectionId> frames;
    std::vector<std::byte> current;
    std::vector<std::uint64_t> retired;
  } cases[] = {
      {"spares only", {New(1, 0, c1), New(2, 0, c2)}, IdBytes("initial"), {}},
      {"retire the first", {New(1, 1, c1)}, c1, {0}},
      {"retire two at once", {New(1, 0, c1), New(2, 2, c2)}, c2, {0, 1}},
      {"the lowest sequence left", {New(3, 0, c3), New(2, 1, c2)}, c2, {0}},
      {"an ID below the retired ones is retired at once",
       {New(2, 2, c2), New(1, 0, c1)},
       c2,
       {0, 1}},
      {"a repeated frame changes nothing", {New(1, 0, c1), New(1, 0, c1)}, IdBytes("initial"), {}},
  };
  // Each case starts from a fresh set whose sequence 0 is "initial".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerConnectionIds ids(IdBytes("initial"));
    // These cases are all legal, so every frame must be accepted.
    for (const auto& f : c.frames) ASSERT_TRUE(ids.OnNewConnectionId(f).has_value());
    EXPECT_EQ(ids.Current(), c.current);
    EXPECT_EQ(Retirements(ids), c.retired);
  }
}

TEST(PeerConnectionIdsTest, FaultsAreConnectionErrors) {
  // The frames point into these.
  const auto x = IdBytes("x"), a = IdBytes("a"), b = IdBytes("b"), c = IdBytes("c"),
             d = IdBytes("d");
  // "a sequence reused": sequence 1 stored as a, then sent as b. "more than the active limit":
  // initial plus sequences 1 to 4 make five entries, one over kActiveLimit.
  struct Case {
    const char* name;
    std::vector<std::byte> initial;
    std::vector<frame::NewConnectionId> frames;  // the last one fails
    TransportErrorCode code;
  } cases[] = {
      {"zero-length IDs", {}, {New(1, 0, x)}, TransportErrorCode::kProtocolViolation},
      {"a sequence reused for another ID",
       IdBytes("initial"),
       {New(1, 0, a), New(1, 0, b)},
       TransportErrorCode::kProtocolViolation},
      {"more than the active limit",
       IdBytes("initial"),
       {New(1, 0, a), New(2, 0, b), New(3, 0, c), New(4, 0, d)},
       TransportErrorCode::kConnectionIdLimitError},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PeerConnectionIds ids(k.initial);
    // All frames but the last must succeed, so the error belongs to the last one.
    for (std::size_t i = 0; i + 1 < k.frames.size(); ++i) {
      ASSERT_TRUE(ids.OnNewConnectionId(k.frames[i]).has_value());
    }
    auto r = ids.OnNewConnectionId(k.frames.back());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, k.code);
    // The error must be blamed on NEW_CONNECTION_ID.
    EXPECT_EQ(r.error().frame_type, frame::TypeCode(frame::FrameType::kNewConnectionId));
  }
}

TEST(PeerConnectionIdsTest, RetirementsOwedAreBoundedAndALostOneIsOwedAgain) {
  PeerConnectionIds ids(IdBytes("initial"));
  // Frame n retires below n, so it retires exactly the previous entry: frames 1 to 16 owe 16
  // retirements, reaching kMaxPendingRetirements, and frame 17 needs a 17th.
  std::uint64_t seq = 1;
  std::expected<void, TransportError> r;
  // Each frame retires every earlier ID: one retirement owed per frame.
  for (; seq <= PeerConnectionIds::kMaxPendingRetirements; ++seq) {
    r = ids.OnNewConnectionId(New(seq, seq, IdBytes("c" + std::to_string(seq))));
    ASSERT_TRUE(r.has_value()) << seq;
  }
  r = ids.OnNewConnectionId(New(seq, seq, IdBytes("c" + std::to_string(seq))));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, TransportErrorCode::kConnectionIdLimitError);

  // A separate set shows OnRetirementLost makes a sent retirement owed again.
  PeerConnectionIds lost(IdBytes("initial"));
  ASSERT_TRUE(lost.OnNewConnectionId(New(1, 1, IdBytes("one"))).has_value());
  EXPECT_EQ(Retirements(lost), (std::vector<std::uint64_t>{0}));
  lost.OnRetirementLost(0);
  EXPECT_EQ(Retirements(lost), (std::vector<std::uint64_t>{0}));
}

TEST(PeerConnectionIdsTest, StatelessResetsAreRecognisedByTheTokensWeHold) {
  // A 30-byte datagram whose first byte 0x40 has the header-form bit clear, a short header;
  // with_token sets its last 16 bytes.
  std::vector<std::byte> reset(30, std::byte{0x40});
  auto with_token = [&](std::uint8_t fill) {
    auto d = reset;
    std::fill(d.end() - 16, d.end(), std::byte{fill});
    return d;
  };
  PeerConnectionIds ids(IdBytes("initial"));
  // The first ID's token is unknown until the transport parameters bring it: all zero bytes
  // are no reset then.
  EXPECT_FALSE(ids.IsStatelessReset(with_token(0)));
  ids.SetInitialResetToken(Token(7));
  EXPECT_TRUE(ids.IsStatelessReset(with_token(7)));
  // The new ID's token (fill 9) is recognised along with the first one's; fill 8 matches neither.
  ASSERT_TRUE(ids.OnNewConnectionId(New(1, 0, IdBytes("one"), 9)).has_value());
  EXPECT_TRUE(ids.IsStatelessReset(with_token(9)));
  EXPECT_FALSE(ids.IsStatelessReset(with_token(8)));
  // Long headers and datagrams too short are never resets.
  auto long_header = with_token(9);
  // 0xc0 sets the header-form bit, marking a long header.
  long_header[0] = std::byte{0xc0};
  EXPECT_FALSE(ids.IsStatelessReset(long_header));
  const auto whole = with_token(9);
  // The last 20 bytes still end in the token but are too short to be a reset.
  EXPECT_FALSE(ids.IsStatelessReset(std::span(whole).last(20)));
}

TEST(PeerConnectionIdsTest, TheInitialIdFollowsThePeersChoice) {
  PeerConnectionIds ids(IdBytes("initial"));
  // ReplaceInitial changes both Current and entry 0.
  ids.ReplaceInitial(IdBytes("server"));
  EXPECT_EQ(ids.Current(), IdBytes("server"));
  // The same ID again under sequence 0 is no reuse.
  EXPECT_TRUE(ids.OnNewConnectionId(New(1, 1, IdBytes("one"))).has_value());
  // retire_prior_to 1 retired sequence 0, the replaced ID, so the current ID moved to "one".
  EXPECT_EQ(ids.Current(), IdBytes("one"));
}

}  // namespace
}  // namespace quic
