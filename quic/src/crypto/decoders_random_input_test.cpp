// Decoders fed with arbitrary bytes must fail cleanly and stay within their input; run under the
// sanitizers this catches reads past the buffer. Deterministic, so failures reproduce.

#include <gtest/gtest.h>

#include <random>

#include "crypto/initial_keys.h"
#include "crypto/packet_protector.h"
#include "packet/header.h"
#include "packet/transport_parameters.h"

namespace quic {
namespace {

TEST(DecodersRandomInputTest, ParseUnprotectAndParametersNeverOverread) {
  std::mt19937 rng(12345);
  auto keys = DeriveInitialKeys(std::vector<std::byte>(8, std::byte{1}));
  ASSERT_TRUE(keys);
  for (int i = 0; i < 20000; ++i) {
    std::size_t size = rng() % 96;
    // Exactly sized heap buffers, so ASan sees any read one past the end.
    auto bytes = std::make_unique<std::byte[]>(size);
    for (std::size_t j = 0; j < size; ++j) bytes[j] = static_cast<std::byte>(rng());
    if (size > 0 && i % 2 == 0)
      bytes[0] = (bytes[0] & std::byte{0xcf}) | std::byte{0xc0};  // long header, Initial
    if (size > 4 && i % 4 == 0) {
      bytes[1] = bytes[2] = bytes[3] = std::byte{0};
      bytes[4] = std::byte{1};  // version 1
    }
    std::span<std::byte> data(bytes.get(), size);
    auto packets = ParseDatagram(data, rng() % 21);
    for (const ParsedPacket& p : packets.View()) {
      ASSERT_LE(p.offset + p.length, size);
      if (p.type == PacketType::kInitial) {
        auto packet = data.subspan(p.offset, p.length);
        (void)UnprotectPacket(packet, p.pn_offset, keys->read, std::nullopt);
      }
      (void)NegotiatedVersions(p);
    }
    (void)TransportParameters::Decode(data, ParameterSender::kServer);
  }
}

}  // namespace
}  // namespace quic
