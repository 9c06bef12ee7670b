/*
 * Provides a stream handler that writes every received chunk back on the same stream and finishes
 * the stream once the peer finishes.
 */
#include "testnode/quic_node.h"

namespace testnode {
namespace {

class EchoHandler final : public QuicStreamHandler {
 public:
  void OnData(QuicNodeStream& stream, std::span<const std::byte> data, bool fin) override {
    if (!data.empty()) stream.Write(data);
    if (fin) stream.Finish();
  }
};

}  // namespace

std::unique_ptr<QuicStreamHandler> NewQuicEchoHandler() { return std::make_unique<EchoHandler>(); }

}  // namespace testnode
