// The WebSocket frame decoder on arbitrary bytes from a node, read in pieces of every size:
// headers alone, then whole messages through the reader (control frames answered, closes
// parsed, fragments joined), as the tunnel reads its download. A decoded header never claims
// more bytes than it took, and no message read is larger than its limit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "check.h"
#include "fake_conn.h"
#include "pkg/websocket/frame.h"
#include "pkg/websocket/websocket.h"

namespace ws = tunnelcore::websocket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t chunk = fuzz::ChunkOf(data, size);
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = std::byte{data[i]};
  auto decoded = ws::DecodeFrameHeader(bytes);
  if (decoded && *decoded) {
    const ws::DecodedHeader& h = **decoded;
    FUZZ_CHECK(h.size >= 2 && h.size <= ws::kMaxHeaderSize && h.size <= bytes.size());
    std::array<std::byte, ws::kMaxHeaderSize> again{};
    const std::size_t n = ws::EncodeFrameHeader(h.header, again);
    auto redecoded = ws::DecodeFrameHeader(std::span(again).first(n));
    FUZZ_CHECK(redecoded && *redecoded);
    FUZZ_CHECK((*redecoded)->header.length == h.header.length);
    FUZZ_CHECK((*redecoded)->header.opcode == h.header.opcode);
  }

  constexpr std::size_t kLimit = 64 * 1024;
  auto conn = std::make_shared<fuzz::FakeConn>(std::span(data, size), chunk);
  ws::WebSocket socket(conn, ws::Role::kClient);
  for (int i = 0; i < 64; ++i) {
    auto message = socket.ReadMessage(kLimit);
    if (!message) break;
    FUZZ_CHECK(message->second.size() <= kLimit);
  }
  return 0;
}
