#include "wss_stream.h"

namespace tunnelcore::tunnel {

IoResult WssReader::Read(std::span<std::byte> buffer) {
  for (;;) {
    while (!r) {
      auto type = ws->NextMessage();
      if (!type) return IoResult::Failed(type.error());
      r = *type == websocket::MessageType::kBinary;
    }
    IoResult got = ws->ReadMessagePart(buffer);
    if (got.error && got.error->OwnKind() == Error::Kind::kEndOfData) {
      r = false;
      // The end of a message is no end of data: hand over what we got, or go on to the next.
      if (got.count > 0) return IoResult::Done(got.count);
      if (buffer.empty()) return IoResult::Done(0);
      continue;
    }
    if (got.count > 0 || got.error || buffer.empty()) return got;
  }
}

IoResult WssWriter::Write(std::span<const std::byte> data) {
  if (auto st = ws->WriteMessage(websocket::MessageType::kBinary, data); !st) {
    return IoResult::Failed(st.error());
  }
  return IoResult::Done(data.size());
}

}  // namespace tunnelcore::tunnel
