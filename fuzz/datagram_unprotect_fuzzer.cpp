// Whole-datagram unprotection as a client does it: split the datagram, then remove header
// protection from and decrypt each Initial packet with one fixed Initial key set (that of the
// sample connection of RFC 9001 Appendix A, so the seed from that appendix decrypts), then read
// the frames of what decrypts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "check.h"
#include "crypto/initial_keys.h"
#include "crypto/packet_protector.h"
#include "frame/frame.h"
#include "packet/header.h"
#include "wire/cursor.h"

namespace {

quic::InitialKeys& Keys() {
  static constexpr auto kDcid =
      quic::wire::ByteArray({0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08});
  static quic::InitialKeys keys = *quic::DeriveInitialKeys(kDcid);
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quic::InitialKeys& keys = Keys();
  // Unprotection works in place; an exactly sized copy lets ASan see any read past the end.
  auto input = quic::wire::AsBytes({data, size});
  std::vector<std::byte> datagram(input.begin(), input.end());
  auto packets = quic::ParseDatagram(datagram, 8);
  for (const quic::ParsedPacket& p : packets.View()) {
    if (p.type != quic::PacketType::kInitial) continue;
    std::span<std::byte> packet(datagram.data() + p.offset, p.length);
    std::vector<std::byte> copy(packet.begin(), packet.end());
    auto result = quic::UnprotectPacket(copy, p.pn_offset, keys.read, std::nullopt);
    if (!result) continue;
    const quic::UnprotectedHeader& h = result->header;
    FUZZ_CHECK(h.pn_length >= 1 && h.pn_length <= 4);
    FUZZ_CHECK(h.header_length == p.pn_offset + h.pn_length);
    FUZZ_CHECK(result->payload.data() == copy.data() + h.header_length);
    FUZZ_CHECK(h.header_length + result->payload.size() + 16 == copy.size());
    // What decrypts goes on to the frame decoder, as it would in the connection.
    quic::wire::Reader reader(result->payload);
    while (!reader.Empty() && quic::frame::Parse(reader)) {
    }
  }
  return 0;
}
