// The tunnel's message framing (length-prefixed messages on a stream) on arbitrary bytes from a
// node, read in pieces of every size. A message read is never over the limit, and written again
// it reads back the same.

#include <cstddef>
#include <cstdint>

#include "check.h"
#include "fake_conn.h"
#include "internal/protocol/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t chunk = fuzz::ChunkOf(data, size);
  fuzz::FakeConn conn(std::span(data, size), chunk);
  for (int i = 0; i < 16; ++i) {
    auto message = tunnelcore::protocol::ReadMessage(conn);
    if (!message) break;
    FUZZ_CHECK(message->size() <= size);
    fuzz::FakeConn sink({}, 1);
    FUZZ_CHECK(tunnelcore::protocol::WriteMessage(sink, *message).has_value());
    const std::string framed = sink.written;
    fuzz::FakeConn back(
        std::span(reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size()),
        framed.size());
    auto again = tunnelcore::protocol::ReadMessage(back);
    FUZZ_CHECK(again && *again == *message);
  }
  return 0;
}
