// The header parser and the coalesced-datagram splitter on arbitrary datagrams. The first input
// byte picks the length of our connection IDs (short headers do not carry it).

#include <cstddef>
#include <cstdint>
#include <span>

#include "check.h"
#include "packet/header.h"
#include "wire/cursor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t short_dcid_length = data[0] % 21;
  auto datagram = quic::wire::AsBytes({data + 1, size - 1});

  auto first = quic::ParsePacket(datagram, short_dcid_length);
  auto packets = quic::ParseDatagram(datagram, short_dcid_length);
  FUZZ_CHECK(packets.count <= quic::kMaxCoalescedPackets);
  // The splitter starts with the same parse, so the two agree on the first packet.
  FUZZ_CHECK(first.has_value() == (packets.count > 0));

  std::size_t end = 0;
  for (const quic::ParsedPacket& p : packets.View()) {
    FUZZ_CHECK(p.offset >= end);
    FUZZ_CHECK(p.length > 0 && p.offset + p.length <= datagram.size());
    end = p.offset + p.length;
    bool numbered =
        p.type != quic::PacketType::kRetry && p.type != quic::PacketType::kVersionNegotiation;
    if (numbered) FUZZ_CHECK(p.pn_offset > 0 && p.pn_offset < p.length);  // within the packet
    FUZZ_CHECK(p.dcid.size() <= 20 && p.scid.size() <= 20);
    if (p.type == quic::PacketType::kVersionNegotiation) {
      FUZZ_CHECK(quic::NegotiatedVersions(p).size() * 4 == p.versions.size());
    }
  }
  FUZZ_CHECK(end + packets.dropped_bytes <= datagram.size());
  return 0;
}
