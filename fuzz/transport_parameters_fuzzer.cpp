// The transport parameters decoder; what decodes must survive encode and decode unchanged. The
// first input byte picks the sender, since some parameters may only come from a server.

#include <cstddef>
#include <cstdint>
#include <span>

#include "check.h"
#include "packet/transport_parameters.h"
#include "wire/cursor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto sender = data[0] & 1 ? quic::ParameterSender::kServer : quic::ParameterSender::kClient;
  auto decoded =
      quic::TransportParameters::Decode(quic::wire::AsBytes({data + 1, size - 1}), sender);
  if (!decoded) return 0;
  auto encoded = decoded->Encode();
  auto again = quic::TransportParameters::Decode(encoded, sender);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *decoded);
  FUZZ_CHECK(again->Encode() == encoded);
  return 0;
}
