#include "connection/packet_builder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "connection/fake_crypto_for_test.h"

namespace quic {
namespace {

using testing::B;
using testing::Bytes;
using testing::DecodeDatagram;
using testing::FakeCrypto;
using testing::kTag;

constexpr std::size_t kScratch = 1452;

// The fake packet format: 9 bytes of header, the SCID, the token, the payload and a 16-byte tag.
std::size_t Overhead(const CryptoLayer::Header& h) {
  return 9 + h.scid.size() + h.token.size() + kTag;
}

struct Fixture {
  FakeCrypto crypto;
  PacketBuilder builder{crypto, kScratch};
  Bytes scid = B("scid");
  Bytes token = B("token");

  CryptoLayer::Header Header(PacketSpace space, PacketNumber number) const {
    CryptoLayer::Header h;
    h.scid = scid;
    if (space == PacketSpace::kInitial) h.token = token;
    h.number = number;
    return h;
  }
  // Adds a packet of the given payload; false when the datagram had no room.
  bool AddPayload(PacketSpace space, PacketNumber number, const Bytes& payload,
                  std::vector<SentFrame> frames = {SentFrame::Ping()}) {
    const CryptoLayer::Header h = Header(space, number);
    auto room = builder.Room(space, h);
    if (!room) return false;
    EXPECT_GE(room->size(), payload.size());
    std::copy(payload.begin(), payload.end(), room->begin());
    builder.Add(space, h, payload.size(), SentPacket{.number = number, .frames = frames});
    return true;
  }
  struct Sealed {
    PacketSpace space;
    SentPacket record;
  };
  std::vector<Sealed> sealed;
  Bytes Seal(std::size_t size = kScratch) {
    Bytes out(size);
    const std::size_t n = builder.Seal(out, [&](PacketSpace space, SentPacket record) {
      sealed.push_back({space, std::move(record)});
    });
    out.resize(n);
    return out;
  }
};

TEST(PacketBuilderTest, CoalescesPacketsInTheOrderAdded) {
  Fixture f;
  f.builder.Begin(kScratch);
  EXPECT_TRUE(f.builder.Empty());
  ASSERT_TRUE(f.AddPayload(PacketSpace::kHandshake, 7, B("handshake")));
  ASSERT_TRUE(f.AddPayload(PacketSpace::kApplication, 9, B("one-rtt")));
  EXPECT_FALSE(f.builder.Empty());
  const Bytes datagram = f.Seal();
  const auto packets = DecodeDatagram(datagram);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].type, 1);
  EXPECT_EQ(packets[0].pn, 7);
  EXPECT_EQ(packets[0].payload, B("handshake"));
  EXPECT_EQ(packets[1].type, 2);
  EXPECT_EQ(packets[1].pn, 9);
  EXPECT_EQ(packets[1].payload, B("one-rtt"));
  // No Initial packet: no padding.
  EXPECT_EQ(datagram.size(), 2 * (9 + 4 + kTag) + 9 + 7);
  ASSERT_EQ(f.sealed.size(), 2u);
  EXPECT_EQ(f.sealed[0].space, PacketSpace::kHandshake);
  EXPECT_EQ(f.sealed[0].record.number, 7);
  EXPECT_EQ(f.sealed[0].record.size, 9 + 4 + kTag + 9);
  EXPECT_EQ(f.sealed[1].space, PacketSpace::kApplication);
  EXPECT_EQ(f.sealed[1].record.size, 9 + 4 + kTag + 7);
  EXPECT_TRUE(f.builder.Empty());
}

// A datagram with an Initial packet reaches 1200 bytes, the padding (zeros, which are PADDING
// frames) inside its last packet, whichever space that is.
TEST(PacketBuilderTest, PadsADatagramWithAnInitialPacketInsideItsLastPacket) {
  struct Case {
    std::vector<PacketSpace> spaces;
    std::size_t padded_packet;
  };
  for (const Case& c : {
           Case{{PacketSpace::kInitial}, 0},
           Case{{PacketSpace::kInitial, PacketSpace::kHandshake}, 1},
           Case{{PacketSpace::kInitial, PacketSpace::kHandshake, PacketSpace::kApplication}, 2},
       }) {
    Fixture f;
    f.builder.Begin(kScratch);
    for (std::size_t k = 0; k < c.spaces.size(); ++k) {
      ASSERT_TRUE(f.AddPayload(c.spaces[k], static_cast<PacketNumber>(k), B("frames")));
    }
    const Bytes datagram = f.Seal();
    EXPECT_EQ(datagram.size(), kMinInitialDatagramSize) << c.spaces.size();
    const auto packets = DecodeDatagram(datagram);
    ASSERT_EQ(packets.size(), c.spaces.size());
    for (std::size_t k = 0; k < packets.size(); ++k) {
      const Bytes& payload = packets[k].payload;
      ASSERT_GE(payload.size(), 6u);
      EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 6), B("frames"));
      if (k == c.padded_packet) {
        EXPECT_GT(payload.size(), 6u);
        EXPECT_TRUE(std::all_of(payload.begin() + 6, payload.end(),
                                [](std::byte b) { return b == std::byte{0}; }));
      } else {
        EXPECT_EQ(payload.size(), 6u);
      }
      EXPECT_EQ(f.sealed[k].record.size,
                9 + packets[k].scid.size() + packets[k].token.size() + payload.size() + kTag);
    }
  }
}

TEST(PacketBuilderTest, AnInitialDatagramAlreadyLargeEnoughIsNotPadded) {
  Fixture f;
  f.builder.Begin(kScratch);
  const Bytes big(1300, std::byte{'x'});
  ASSERT_TRUE(f.AddPayload(PacketSpace::kInitial, 0, big));
  const Bytes datagram = f.Seal();
  EXPECT_EQ(datagram.size(), Overhead(f.Header(PacketSpace::kInitial, 0)) + big.size());
}

// Header protection samples four bytes past the packet number.
TEST(PacketBuilderTest, ShortPayloadsArePaddedToFourBytes) {
  for (const Bytes& payload : {B("\x01"), B("ab"), B("abc"), B("abcd"), B("abcde")}) {
    Fixture f;
    f.builder.Begin(kScratch);
    ASSERT_TRUE(f.AddPayload(PacketSpace::kApplication, 0, payload));
    const auto packets = DecodeDatagram(f.Seal());
    ASSERT_EQ(packets.size(), 1u);
    Bytes want = payload;
    want.resize(std::max<std::size_t>(payload.size(), PacketBuilder::kMinPayload));
    EXPECT_EQ(packets[0].payload, want);
  }
}

// The room of each packet is what the datagram has left after its header and tag; no packet is
// started with less than kMinPacketRoom of payload room.
TEST(PacketBuilderTest, RoomShrinksWithEachPacketAndEndsBeforeATinyOne) {
  Fixture f;
  const std::size_t max_size = 200;
  f.builder.Begin(max_size);
  const CryptoLayer::Header h = f.Header(PacketSpace::kHandshake, 0);
  const std::size_t overhead = Overhead(h);
  auto room = f.builder.Room(PacketSpace::kHandshake, h);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->size(), max_size - overhead);

  const Bytes first(100, std::byte{'a'});
  f.builder.Add(PacketSpace::kHandshake, h, first.size(), SentPacket{.frames = {}});
  const std::size_t used = overhead + first.size();
  const CryptoLayer::Header app = f.Header(PacketSpace::kApplication, 0);
  room = f.builder.Room(PacketSpace::kApplication, app);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->size(), max_size - used - Overhead(app));

  // Leave exactly kMinPacketRoom - 1 bytes of payload room for a third packet.
  f.builder.Add(PacketSpace::kApplication, app,
                room->size() - Overhead(app) - PacketBuilder::kMinPacketRoom + 1,
                SentPacket{.frames = {}});
  EXPECT_FALSE(f.builder.Room(PacketSpace::kApplication, app));
}

TEST(PacketBuilderTest, TheDatagramSizeIsBoundByTheScratch) {
  Fixture f;
  f.builder.Begin(1 << 16);
  const CryptoLayer::Header h = f.Header(PacketSpace::kApplication, 0);
  auto room = f.builder.Room(PacketSpace::kApplication, h);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->size(), kScratch - Overhead(h));
}

TEST(PacketBuilderTest, AckElicitingIsAnyFrameButAck) {
  struct Case {
    std::vector<SentFrame> frames;
    bool eliciting;
  };
  for (const Case& c : {
           Case{{}, false},
           Case{{SentFrame::Ack(3)}, false},
           Case{{SentFrame::Ack(3), SentFrame::Ack(5)}, false},
           Case{{SentFrame::Ping()}, true},
           Case{{SentFrame::Ack(3), SentFrame::Crypto(0, 10)}, true},
           Case{{SentFrame::Ack(3), SentFrame::Stream(0, 0, 5, false)}, true},
           Case{{SentFrame::MaxData(100)}, true},
           Case{{SentFrame::PathResponse()}, true},
       }) {
    EXPECT_EQ(PacketBuilder::AckEliciting(c.frames), c.eliciting) << c.frames.size();
    Fixture f;
    f.builder.Begin(kScratch);
    ASSERT_TRUE(f.AddPayload(PacketSpace::kApplication, 0, B("data"), c.frames));
    f.Seal();
    ASSERT_EQ(f.sealed.size(), 1u);
    EXPECT_EQ(f.sealed[0].record.ack_eliciting, c.eliciting);
  }
}

// A path MTU probe is one PING and zeros, sealed to exactly the probed size.
TEST(PacketBuilderTest, AProbeFillsItsTargetExactly) {
  for (std::size_t target : {std::size_t{1300}, std::size_t{1452}, std::size_t{60}}) {
    Fixture f;
    const CryptoLayer::Header h = f.Header(PacketSpace::kApplication, 4);
    const auto length = f.builder.ProbePayloadLength(PacketSpace::kApplication, h, target);
    ASSERT_TRUE(length) << target;
    Bytes out(target);
    EXPECT_EQ(f.builder.SealProbe(PacketSpace::kApplication, h, *length, out), target);
    const auto packets = DecodeDatagram(out);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].pn, 4);
    ASSERT_EQ(packets[0].payload.size(), target - Overhead(h));
    EXPECT_EQ(packets[0].payload[0], std::byte{frame::TypeCode(frame::FrameType::kPing)});
    EXPECT_TRUE(std::all_of(packets[0].payload.begin() + 1, packets[0].payload.end(),
                            [](std::byte b) { return b == std::byte{0}; }));
  }
}

TEST(PacketBuilderTest, AProbeTooSmallForFourBytesOfPayloadIsNone) {
  Fixture f;
  const CryptoLayer::Header h = f.Header(PacketSpace::kApplication, 0);
  const std::size_t overhead = Overhead(h);
  struct Case {
    std::size_t target;
    bool possible;
  };
  for (const Case& c : {Case{0, false}, Case{overhead, false},
                        Case{overhead + PacketBuilder::kMinPayload - 1, false},
                        Case{overhead + PacketBuilder::kMinPayload, true}}) {
    EXPECT_EQ(f.builder.ProbePayloadLength(PacketSpace::kApplication, h, c.target).has_value(),
              c.possible)
        << c.target;
  }
}

}  // namespace
}  // namespace quic
