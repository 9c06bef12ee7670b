// The SOCKS5 side of the local proxy on arbitrary client bytes, read in pieces of every size:
// greeting, method list, request and target address, through to the reply. The tunnel refuses
// every connect, so nothing leaves the process. Every answer the proxy writes must be one of the
// replies it knows, written once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "check.h"
#include "fake_conn.h"
#include "sdk2/proxy/proxy.h"
#include "sdk2/tunnel/tunnel.h"

namespace {

class RefusingTunnel final : public tunnelcore::tunnel::Tunnel {
 public:
  tunnelcore::Result<tunnelcore::tunnel::StreamHandle> Connect(tunnelcore::protocol::AddressType,
                                                               const std::string&,
                                                               std::uint32_t) override {
    return tunnelcore::Fail("connect refused by the node");
  }
  tunnelcore::Status Forward(std::shared_ptr<tunnelcore::Conn>,
                             tunnelcore::tunnel::StreamHandle) override {
    return tunnelcore::Ok();
  }
  nlohmann::json GetStats() override { return {}; }
  std::string GetType() override { return "refusing"; }
  tunnelcore::Status Start() override { return tunnelcore::Ok(); }
  void Stop() override {}
};

tunnelcore::proxy::LocalProxy& Proxy() {
  static auto* proxy = [] {
    tunnelcore::tunnel::SetGlobalTunnel(std::make_shared<RefusingTunnel>());
    tunnelcore::proxy::ProxyOptions options;
    options.port = 0;
    options.limiter = tunnelcore::proxy::NewTunnelLimiter(64);
    return new tunnelcore::proxy::LocalProxy(options);
  }();
  return *proxy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t chunk = fuzz::ChunkOf(data, size);
  // The first byte chose SOCKS5; the rest is what the client sent after it.
  std::vector<std::uint8_t> input(size + 1);
  input[0] = 0x05;
  for (std::size_t i = 0; i < size; ++i) input[i + 1] = data[i];
  auto conn = std::make_shared<fuzz::FakeConn>(input, chunk);
  Proxy().handleConn(conn);
  const std::string& out = conn->written;
  // Method selection first, then at most one reply: 4 bytes for a failure, 10 for success or
  // UDP ASSOCIATE.
  if (!out.empty()) {
    FUZZ_CHECK(out.size() >= 2 && out[0] == 0x05 && out[1] == 0x00);
    const std::size_t reply = out.size() - 2;
    FUZZ_CHECK(reply == 0 || reply == 4 || reply == 10);
    if (reply > 0) FUZZ_CHECK(out[2] == 0x05);
  }
  return 0;
}
