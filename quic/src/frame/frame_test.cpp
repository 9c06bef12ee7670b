/*
 * Tests the frame codec by encoding a sample of each frame kind into a buffer sized by EncodedSize
 * and parsing it back. The tests check that fields survive, that every truncation and each
 * malformed case fails with FRAME_ENCODING_ERROR, that varints round-trip at each size step, and
 * how frames are classified. A seeded pseudo-random loop also mutates the encoded samples and
 * re-encodes whatever still parses.
 */
#include "frame/frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace quic::frame {
namespace {

std::vector<std::byte> FrameBytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

// Because the buffer comes from EncodedSize, the two checks below also prove that EncodedSize
// equals exactly what Write produces.
std::vector<std::byte> Encode(const Frame& f) {
  std::vector<std::byte> buf(EncodedSize(f));
  wire::Writer w(buf);
  Write(w, f);
  EXPECT_TRUE(w.Ok());
  EXPECT_EQ(w.Size(), buf.size());
  return buf;
}

const std::vector<std::byte> kData = FrameBytes({1, 2, 3, 4, 5});
const std::vector<std::byte> kCid = FrameBytes({9, 8, 7, 6});

// Every alternative but Ack, which AckRangesRoundTrip covers. Values sit at edges, such as a 2^40
// stream ID with empty data and fin, MAX_DATA of 2^61, and MAX_STREAMS at exactly kMaxStreamCount,
// the largest count that parses.
std::vector<Frame> AllFrames() {
  NewConnectionId ncid{7, 3, kCid, {}};
  ncid.reset_token[0] = std::byte{0xaa};
  PathChallenge pc;
  pc.data[7] = std::byte{1};
  return {
      Padding{1},
      Ping{},
      ResetStream{4, 0x1234, 1 << 20},
      StopSending{8, 3},
      Crypto{100, kData},
      NewToken{kData},
      StreamFrame{4, 0, kData, false, true},
      StreamFrame{4, 70000, kData, true, true},
      StreamFrame{(1ull << 40), 1, {}, true, true},
      MaxData{1ull << 61},
      MaxStreamData{0, 99},
      MaxStreams{true, kMaxStreamCount},
      MaxStreams{false, 0},
      DataBlocked{5},
      StreamDataBlocked{4, 6},
      StreamsBlocked{true, 100},
      StreamsBlocked{false, 1},
      ncid,
      RetireConnectionId{2},
      pc,
      PathResponse{pc.data},
      ConnectionClose{false, 0x0a, 0x08, kData},
      ConnectionClose{true, 42, 0, {}},
      HandshakeDone{},
  };
}

TEST(FrameTest, EveryFrameRoundTripsAndRefusesEveryTruncation) {
  for (const Frame& f : AllFrames()) {
    SCOPED_TRACE(f.index());
    auto buf = Encode(f);
    wire::Reader r(buf);
    auto parsed = Parse(r);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().reason;
    EXPECT_TRUE(r.Empty());
    EXPECT_EQ(parsed->index(), f.index());
    // Comparing re-encoded bytes checks that parsing kept every field Write uses, including the
    // fin and explicit_length flags.
    EXPECT_EQ(Encode(*parsed), buf);
    // Padding skips the truncation check because the parser takes a padding run's length from
    // however many zero bytes it finds.
    if (std::holds_alternative<Padding>(f)) continue;
    // Every shorter prefix, down to zero bytes, must fail rather than yield a smaller frame.
    for (std::size_t cut = 0; cut < buf.size(); ++cut) {
      wire::Reader t(std::span<const std::byte>(buf).first(cut));
      auto p = Parse(t);
      ASSERT_FALSE(p.has_value()) << "cut at " << cut;
      EXPECT_EQ(p.error().code, TransportErrorCode::kFrameEncodingError);
    }
  }
}

TEST(FrameTest, StreamWithoutLengthRunsToTheEnd) {
  // Offset, fin and no length give type 0x08|0x04|0x01 = 0x0d, so the parse must take the rest of
  // the buffer as the five data bytes.
  auto buf = Encode(StreamFrame{4, 9, kData, true, false});
  wire::Reader r(buf);
  auto p = Parse(r);
  ASSERT_TRUE(p.has_value());
  auto& s = std::get<StreamFrame>(*p);
  EXPECT_EQ(s.stream_id, 4u);
  EXPECT_EQ(s.offset, 9u);
  EXPECT_TRUE(s.fin);
  EXPECT_FALSE(s.explicit_length);
  EXPECT_EQ(std::vector<std::byte>(s.data.begin(), s.data.end()), kData);
}

TEST(FrameTest, PaddingRunIsOneFrame) {
  // Four zero bytes and then a PING type: the padding run must stop at the first non-zero byte and
  // leave the reader on the PING.
  auto buf = FrameBytes({0, 0, 0, 0, 1});
  wire::Reader r(buf);
  auto p = Parse(r);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(std::get<Padding>(*p).length, 4u);
  EXPECT_TRUE(std::holds_alternative<Ping>(*Parse(r)));
}

TEST(FrameTest, AckRangesRoundTrip) {
  // This encodes largest 100 and first range 10, then gap 90-60-2 = 28 with length 10, then gap
  // 50-0-2 = 48 with length 0. ForEachRange must rebuild the same three ranges.
  std::vector<AckRange> ranges = {{90, 100}, {50, 60}, {0, 0}};
  std::vector<std::byte> buf(AckSize(ranges, 25));
  wire::Writer w(buf);
  WriteAck(w, ranges, 25);
  ASSERT_TRUE(w.Ok());
  ASSERT_EQ(w.Size(), buf.size());
  wire::Reader r(buf);
  auto p = Parse(r);
  ASSERT_TRUE(p.has_value());
  auto& a = std::get<Ack>(*p);
  EXPECT_EQ(a.ack_delay, 25u);
  std::vector<AckRange> got;
  a.ForEachRange([&](AckRange x) { got.push_back(x); });
  EXPECT_EQ(got, ranges);
  EXPECT_EQ(a.Smallest(), 0u);
  EXPECT_EQ(Encode(*p), buf);
}

TEST(FrameTest, MalformedValuesAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
  };
  // Each ACK case starts with type 2, largest 5 and delay 0. In the first, a first range of 6
  // exceeds 5. In the second, first range 2 leaves smallest 3, and gap 2 gives 3-2-2 below zero.
  // In the third, gap 0 gives high 3, and length 4 goes below zero. The 0xd0 varints decode to
  // 2^60+1. The STREAM and CRYPTO cases pair an offset of 2^62-1 with one data byte.
  std::vector<Case> cases = {
      {"unknown type", FrameBytes({0x1f})},
      {"unknown two-byte type", FrameBytes({0x40, 0x30})},
      {"first ACK range below 0", FrameBytes({0x02, 5, 0, 0, 6})},
      {"ACK gap below 0", FrameBytes({0x02, 5, 0, 1, 2, 2, 0})},
      {"ACK length below 0", FrameBytes({0x02, 5, 0, 1, 0, 0, 4})},
      {"ACK range count beyond packet", FrameBytes({0x02, 5, 0, 0x3f, 0})},
      {"empty NEW_TOKEN", FrameBytes({0x07, 0})},
      {"MAX_STREAMS above 2^60", FrameBytes({0x12, 0xd0, 0, 0, 0, 0, 0, 0, 1})},
      {"STREAMS_BLOCKED above 2^60", FrameBytes({0x17, 0xd0, 0, 0, 0, 0, 0, 0, 1})},
      {"connection ID length 0", FrameBytes({0x18, 1, 0, 0})},
      {"connection ID length 21", FrameBytes({0x18, 1, 0, 21})},
      {"retire_prior_to above sequence", FrameBytes({0x18, 1, 2, 1, 5})},
      {"STREAM beyond 2^62-1",
       FrameBytes({0x0e, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 0})},
      {"CRYPTO beyond 2^62-1",
       FrameBytes({0x06, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 0})},
      {"STREAM length beyond packet", FrameBytes({0x0a, 0, 9, 1})},
  };
  for (const auto& c : cases) {
    wire::Reader r(c.bytes);
    auto p = Parse(r);
    EXPECT_FALSE(p.has_value()) << c.name;
    if (!p) {
      EXPECT_EQ(p.error().code, TransportErrorCode::kFrameEncodingError) << c.name;
    }
  }
}

TEST(FrameTest, VarintEdges) {
  // Each value is the smallest or largest of a 1, 2, 4 or 8 byte encoding, so both sides of every
  // size step are checked against VarintSize.
  for (std::uint64_t v :
       std::initializer_list<std::uint64_t>{0ull, 63ull, 64ull, 16383ull, 16384ull,
                                            (1ull << 30) - 1, 1ull << 30, wire::kMaxVarint}) {
    std::array<std::byte, 8> buf{};
    wire::Writer w(buf);
    w.Varint(v);
    ASSERT_TRUE(w.Ok());
    EXPECT_EQ(w.Size(), wire::VarintSize(v));
    wire::Reader r(w.Written());
    EXPECT_EQ(r.Varint(), v);
  }
  // 64 needs two bytes, so a one-byte buffer must set the overflow flag and leave Size at zero.
  std::array<std::byte, 1> small{};
  wire::Writer w(small);
  w.Varint(64);
  EXPECT_FALSE(w.Ok());
  EXPECT_EQ(w.Size(), 0u);
}

TEST(FrameTest, ClassifiesFrames) {
  EXPECT_FALSE(IsAckEliciting(Ack{}));
  EXPECT_FALSE(IsAckEliciting(Padding{}));
  EXPECT_FALSE(IsAckEliciting(ConnectionClose{}));
  EXPECT_TRUE(IsAckEliciting(Ping{}));
  EXPECT_TRUE(IsAckEliciting(StreamFrame{}));
  EXPECT_TRUE(AllowedInLongHeaderPacket(Crypto{}));
  EXPECT_TRUE(AllowedInLongHeaderPacket(ConnectionClose{false, 1, 0, {}}));
  EXPECT_FALSE(AllowedInLongHeaderPacket(ConnectionClose{true, 1, 0, {}}));
  EXPECT_FALSE(AllowedInLongHeaderPacket(StreamFrame{}));
  EXPECT_FALSE(AllowedInLongHeaderPacket(HandshakeDone{}));
}

}  // namespace
}  // namespace quic::frame

namespace quic::frame {
namespace {

// Random and mutated input never reads out of bounds (run under the sanitizers), and whatever
// parses encodes back to a frame that parses alike.
TEST(FrameTest, RandomAndMutatedInputIsHandledSafely) {
  // A fixed seed keeps runs repeatable; the shift keeps the top eight bits, so each call yields 0
  // to 255.
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 24;
  };
  std::vector<std::vector<std::byte>> seeds;
  for (const Frame& f : AllFrames()) seeds.push_back(Encode(f));
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::byte> buf;
    // Even rounds use 0 to 39 random bytes. Odd rounds overwrite one to three bytes of a sample
    // and, one time in four, cut it short.
    if (round % 2 == 0) {
      buf.resize(next() % 40);
      for (auto& b : buf) b = static_cast<std::byte>(next());
    } else {
      buf = seeds[next() % seeds.size()];
      for (int k = 0, n = 1 + next() % 3; k < n && !buf.empty(); ++k) {
        buf[next() % buf.size()] = static_cast<std::byte>(next());
      }
      if (next() % 4 == 0 && !buf.empty()) buf.resize(next() % buf.size());
    }
    wire::Reader r(buf);
    while (!r.Empty()) {
      auto f = Parse(r);
      if (!f) break;
      if (std::holds_alternative<Padding>(*f)) continue;
      auto again = Encode(*f);
      wire::Reader r2(again);
      auto g = Parse(r2);
      ASSERT_TRUE(g.has_value());
      EXPECT_EQ(g->index(), f->index());
    }
  }
}

}  // namespace
}  // namespace quic::frame
