/*
 * Adapts a live quic::Connection to congestion::ControllerSlot, mapping its remote address family
 * to a RemoteAddressKind and passing controller installs to the connection. It holds only a
 * reference, so the connection must outlive it.
 */
#include "quic_controller_slot.h"

#include <sys/socket.h>

namespace tunnelcore::tunnel {

congestion::RemoteAddressKind QuicControllerSlot::RemoteKind() const {
  const auto family = conn_.RemoteAddress().storage.ss_family;
  // IPv4 and IPv6 both count as kUdp; any other family is kOther.
  return family == AF_INET || family == AF_INET6 ? congestion::RemoteAddressKind::kUdp
                                                 : congestion::RemoteAddressKind::kOther;
}

void QuicControllerSlot::SetCongestionController(
    std::unique_ptr<quic::CongestionController> controller) {
  conn_.SetCongestionController(std::move(controller));
}

}  // namespace tunnelcore::tunnel
