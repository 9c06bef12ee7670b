// The frame decoder on arbitrary packet payloads. Every frame that parses must encode to
// EncodedSize bytes, and those bytes must parse back, whole, to a frame that encodes the same:
// the input itself may use longer varints than the encoder writes, so bytes are compared after
// one encoding.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "check.h"
#include "frame/frame.h"

namespace {

std::vector<std::byte> Encode(const quic::frame::Frame& frame) {
  std::size_t size = quic::frame::EncodedSize(frame);
  // One byte spare: an encoder writing past its own size would set the flag or show in the size.
  std::vector<std::byte> out(size + 1);
  quic::wire::Writer writer(out);
  quic::frame::Write(writer, frame);
  FUZZ_CHECK(writer.Ok());
  FUZZ_CHECK(writer.Size() == size);
  out.resize(size);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exactly sized copy so ASan sees any read past the end.
  std::vector<std::byte> payload(size);
  if (size > 0) std::memcpy(payload.data(), data, size);
  quic::wire::Reader reader(payload);
  while (!reader.Empty()) {
    std::size_t before = reader.Position();
    auto frame = quic::frame::Parse(reader);
    if (!frame) break;
    FUZZ_CHECK(reader.Position() > before);
    (void)quic::frame::IsAckEliciting(*frame);
    (void)quic::frame::AllowedInLongHeaderPacket(*frame);
    if (auto* ack = std::get_if<quic::frame::Ack>(&*frame)) {
      std::uint64_t previous = ack->largest;
      bool first = true;
      ack->ForEachRange([&](quic::frame::AckRange r) {
        FUZZ_CHECK(r.smallest <= r.largest);
        if (!first) FUZZ_CHECK(r.largest + 1 < previous);
        previous = r.smallest;
        first = false;
      });
      FUZZ_CHECK(previous == ack->Smallest());
    }

    std::vector<std::byte> encoded = Encode(*frame);
    quic::wire::Reader again(encoded);
    auto reparsed = quic::frame::Parse(again);
    FUZZ_CHECK(reparsed.has_value());
    FUZZ_CHECK(again.Empty());
    FUZZ_CHECK(reparsed->index() == frame->index());
    FUZZ_CHECK(Encode(*reparsed) == encoded);
  }
  return 0;
}
