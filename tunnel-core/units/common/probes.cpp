#include "units/common/probes.h"

#include "units/common/ws_handshake.h"

namespace tunnelcore::units {
namespace {

class CoreProbes final : public Probes {
 public:
  Result<std::unique_ptr<QuicConnection>> QuicDial(std::shared_ptr<quic::DatagramSocket>,
                                                   const quic::UdpAddress&,
                                                   const QuicDialOptions&) override {
    // The QUIC client transport joins here.
    return Fail("quic: client transport not available");
  }
  Status WsHandshake(const std::string& url, const std::string& server_name,
                     std::chrono::milliseconds timeout) override {
    return WssHandshake(url, server_name, /*ca_pem=*/"", timeout);
  }
};

}  // namespace

Probes& DefaultProbes() {
  static CoreProbes probes;
  return probes;
}

}  // namespace tunnelcore::units
