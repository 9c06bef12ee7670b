/*
 * Checks PacketBuilder against two packet protections: FakeCrypto, whose overhead the helper
 * Overhead models as fixed for a given header, and GrowingOverheadCrypto, whose overhead steps up
 * by one byte at a 1000-byte payload. Fixture bundles a builder with FakeCrypto, builds headers,
 * adds payloads through Room and Add the way a connection would, and collects what Seal reports
 * for each packet. Tests then decode the sealed datagram with DecodeDatagram and compare payloads,
 * sizes and records against sizes worked out from the overhead.
 */
#include "connection/packet_builder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "quic/test_tools/fake_crypto.h"

namespace quic {
namespace {

using testing::B;
using testing::Bytes;
using testing::DecodeDatagram;
using testing::FakeCrypto;
using testing::kTag;

// Both the builder's scratch size and the default buffer Fixture::Seal writes into, so no datagram
// here can be larger.
constexpr std::size_t kScratch = 1452;

// The fake packet format: 9 bytes of header, the SCID, the token, the payload and a 16-byte tag.
std::size_t Overhead(const CryptoLayer::Header& h) {
  // With the fixture's 4-byte SCID, no token and the 16-byte tag, a Handshake or 1-RTT packet
  // costs 29 bytes beyond its payload; an Initial adds its 5-byte token.
  return 9 + h.scid.size() + h.token.size() + kTag;
}

struct Fixture {
  FakeCrypto crypto;
  PacketBuilder builder{crypto, kScratch};
  Bytes scid = B("scid");
  Bytes token = B("token");

  // Only Initial headers get the token, so Overhead differs between Initial and the other spaces.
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
    // Goes through Room first, as Add requires, so a false return means the datagram had no room
    // left, not that the payload was too long.
    auto room = builder.Room(space, h);
    if (!room) return false;
    EXPECT_GE(room->size(), payload.size());
    std::copy(payload.begin(), payload.end(), room->begin());
    // The record's number matches the header's, so tests can pair sealed records with decoded
    // packets.
    builder.Add(space, h, payload.size(), SentPacket{.number = number, .frames = frames});
    return true;
  }
  struct Sealed {
    PacketSpace space;
    SentPacket record;
  };
  std::vector<Sealed> sealed;
  // Records each packet the builder reports in sealed, in sealing order, and trims out to the
  // datagram's size.
  Bytes Seal(std::size_t size = kScratch) {
    Bytes out(size);
    const std::size_t n = builder.Seal(out, [&](PacketSpace space, SentPacket record) {
      sealed.push_back({space, std::move(record)});
    });
    out.resize(n);
    return out;
  }
};

// Packet protection whose overhead grows by a byte once the payload reaches 1000 bytes, as a
// length field in a variable-length encoding would: the header bytes, the payload, a 16-byte tag.
class GrowingOverheadCrypto final : public CryptoLayer {
 public:
  static std::size_t OverheadFor(std::size_t payload_length) {
    // 21 header bytes below a 1000-byte payload and 22 from there on, plus the tag; OverheadFor(0)
    // is 37.
    return 20 + (payload_length < 1000 ? 1 : 2) + kTag;
  }
  std::size_t Overhead(PacketSpace, const Header&, std::size_t n) const override {
    return OverheadFor(n);
  }
  std::size_t Seal(PacketSpace, const Header&, std::span<const std::byte> payload,
                   std::span<std::byte> out) override {
    // Writes the header bytes, the payload and a zero tag, returning exactly what Overhead gave
    // for this length, so the sizes the builder counts match what is written.
    const std::size_t header = OverheadFor(payload.size()) - kTag;
    const std::size_t size = header + payload.size() + kTag;
    EXPECT_LE(size, out.size());
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(header), std::byte{0xaa});
    std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(header));
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(header + payload.size()),
              out.begin() + static_cast<std::ptrdiff_t>(size), std::byte{0});
    return size;
  }

  // The rest are inert; the builder calls only Overhead and Seal.
  std::expected<void, TransportError> OnCryptoData(PacketSpace,
                                                   std::span<const std::byte>) override {
    return {};
  }
  void TakeCryptoData(PacketSpace, std::vector<std::byte>&) override {}
  bool HandshakeComplete() const override { return false; }
  const TransportParameters* PeerParameters() const override { return nullptr; }
  bool CanSeal(PacketSpace) const override { return true; }
  void DiscardKeys(PacketSpace) override {}
  Opened OpenNext(std::span<std::byte>& datagram,
                  std::span<const PacketNumber, kPacketSpaces>) override {
    datagram = {};
    return {};
  }
  std::optional<Opened> OpenCurrent(std::span<std::byte>, PacketNumber) override {
    return std::nullopt;
  }
  void OnRetry(std::span<const std::byte>) override {}
  void OnApplicationAck(PacketNumber) override {}
  bool KeyUpdateDue() const override { return false; }
  bool InitiateKeyUpdate() override { return false; }
  bool HasPreviousReadKeys() const override { return false; }
  void DiscardPreviousReadKeys() override {}
  bool AeadLimitReached() const override { return false; }
};

// Padding and probes follow an overhead that changes with the payload's length. The padded
// Initial datagram comes out at exactly 1200. A probe is never larger than its target; its
// payload length is searched downwards from the overhead of a target-long payload, so for a
// target just past the overhead's step, whose payload falls below it, the probe ends a byte
// short. (Our packet protection writes a fixed-size length field, so its probes fill their
// target exactly.)
TEST(PacketBuilderTest, PaddingAndProbesFollowAnOverheadThatGrowsWithThePayload) {
  GrowingOverheadCrypto crypto;
  PacketBuilder builder(crypto, kScratch);
  const CryptoLayer::Header h;
  builder.Begin(kScratch);
  auto room = builder.Room(PacketSpace::kInitial, h);
  ASSERT_TRUE(room);
  // A 10-byte Initial payload seals to 47 bytes; padding grows it to 1162, whose overhead is 38
  // past the step, giving 1200, which is also the lone record's size.
  builder.Add(PacketSpace::kInitial, h, 10, SentPacket{.frames = {SentFrame::Ping()}});
  Bytes out(kScratch);
  std::size_t sealed = 0;
  const std::size_t n = builder.Seal(
      out, [&](PacketSpace, SentPacket record) { sealed = static_cast<std::size_t>(record.size); });
  EXPECT_EQ(n, kMinInitialDatagramSize);
  EXPECT_EQ(sealed, kMinInitialDatagramSize);

  struct Case {
    std::size_t target;
    std::size_t sealed;  // what the probe comes out at
  };
  const std::size_t small = GrowingOverheadCrypto::OverheadFor(0);
  // With small at 37: target 1038 starts at payload 1000 and fits exactly; 1037 starts at 999 and
  // seals to 1036, since no length seals to 1037; 1036 starts at 998 and seals to 1035, though 999
  // would have fit; 537 and 1300 lie away from the step and fit exactly.
  for (const Case& c : {
           Case{1300, 1300},
           Case{small + 1001, small + 1001},
           Case{small + 1000, small + 999},
           Case{small + 999, small + 998},
           Case{small + 500, small + 500},
       }) {
    const auto length = builder.ProbePayloadLength(PacketSpace::kApplication, h, c.target);
    ASSERT_TRUE(length) << c.target;
    Bytes probe(c.target);
    EXPECT_EQ(builder.SealProbe(PacketSpace::kApplication, h, *length, probe), c.sealed)
        << c.target;
  }
}

TEST(PacketBuilderTest, CoalescesPacketsInTheOrderAdded) {
  Fixture f;
  f.builder.Begin(kScratch);
  EXPECT_TRUE(f.builder.Empty());
  ASSERT_TRUE(f.AddPayload(PacketSpace::kHandshake, 7, B("handshake")));
  ASSERT_TRUE(f.AddPayload(PacketSpace::kApplication, 9, B("one-rtt")));
  EXPECT_FALSE(f.builder.Empty());
  // The two packets seal to 29 + 9 and 29 + 7 bytes, 74 in all.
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
  // Each record's size is that packet's sealed size: 29 bytes of overhead plus its 9- or 7-byte
  // payload.
  ASSERT_EQ(f.sealed.size(), 2u);
  EXPECT_EQ(f.sealed[0].space, PacketSpace::kHandshake);
  EXPECT_EQ(f.sealed[0].record.number, 7);
  EXPECT_EQ(f.sealed[0].record.size, 9 + 4 + kTag + 9);
  EXPECT_EQ(f.sealed[1].space, PacketSpace::kApplication);
  EXPECT_EQ(f.sealed[1].record.size, 9 + 4 + kTag + 7);
  // Seal resets the count, so the builder is empty again without a new Begin.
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
           // padded_packet is the index of the last packet added, the only one whose payload grows
           // past the 6 bytes of frames.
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
      // The record's size counts the padding, so it equals the decoded packet's full sealed
      // length.
      EXPECT_EQ(f.sealed[k].record.size,
                9 + packets[k].scid.size() + packets[k].token.size() + payload.size() + kTag);
    }
  }
}

TEST(PacketBuilderTest, AnInitialDatagramAlreadyLargeEnoughIsNotPadded) {
  Fixture f;
  f.builder.Begin(kScratch);
  // 1300 bytes of payload already exceed kMinInitialDatagramSize, so the Initial seals to just 34
  // + 1300 = 1334 bytes.
  const Bytes big(1300, std::byte{'x'});
  ASSERT_TRUE(f.AddPayload(PacketSpace::kInitial, 0, big));
  const Bytes datagram = f.Seal();
  EXPECT_EQ(datagram.size(), Overhead(f.Header(PacketSpace::kInitial, 0)) + big.size());
}

// Header protection samples four bytes past the packet number.
TEST(PacketBuilderTest, ShortPayloadsArePaddedToFourBytes) {
  // Payloads of 1 to 5 bytes: those under kMinPayload come back zero-padded to 4, the rest
  // unchanged.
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
  // 29 bytes for this header, so the first room is 200 - 29 = 171.
  const std::size_t overhead = Overhead(h);
  auto room = f.builder.Room(PacketSpace::kHandshake, h);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->size(), max_size - overhead);

  const Bytes first(100, std::byte{'a'});
  f.builder.Add(PacketSpace::kHandshake, h, first.size(), SentPacket{.frames = {}});
  // The 100-byte payload seals to 129 bytes, leaving the 1-RTT packet 200 - 129 - 29 = 42 bytes of
  // room.
  const std::size_t used = overhead + first.size();
  const CryptoLayer::Header app = f.Header(PacketSpace::kApplication, 0);
  room = f.builder.Room(PacketSpace::kApplication, app);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->size(), max_size - used - Overhead(app));

  // Leave exactly kMinPacketRoom - 1 bytes of payload room for a third packet.
  f.builder.Add(PacketSpace::kApplication, app,
                room->size() - Overhead(app) - PacketBuilder::kMinPacketRoom + 1,
                SentPacket{.frames = {}});
  // The second payload is 42 - 29 - 8 + 1 = 6 bytes, bringing the datagram to 164; a third packet
  // would need 164 + 29 + 8 = 201 bytes, over 200, so Room declines even though a packet slot is
  // still free.
  EXPECT_FALSE(f.builder.Room(PacketSpace::kApplication, app));
}

TEST(PacketBuilderTest, TheDatagramSizeIsBoundByTheScratch) {
  Fixture f;
  // Begin clamps 65536 to the 1452-byte scratch, so the room is 1452 - 29.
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
           // An empty frame list is not ack-eliciting, and any non-ACK frame alongside ACKs makes
           // the packet eliciting.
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
    // Add overwrites the record's ack_eliciting from its frames, so the sealed record must carry
    // the same answer as AckEliciting.
    ASSERT_TRUE(f.AddPayload(PacketSpace::kApplication, 0, B("data"), c.frames));
    f.Seal();
    ASSERT_EQ(f.sealed.size(), 1u);
    EXPECT_EQ(f.sealed[0].record.ack_eliciting, c.eliciting);
  }
}

// A path MTU probe is one PING and zeros, sealed to exactly the probed size.
TEST(PacketBuilderTest, AProbeFillsItsTargetExactly) {
  // The fixture's overhead does not depend on the length, so the first guess, target - 29, already
  // fits; 60 gives a 31-byte payload.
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
  // Target 0 and a target equal to the overhead leave no payload; overhead + 3 leaves 3, under
  // kMinPayload; overhead + 4 is the smallest probe possible.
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
