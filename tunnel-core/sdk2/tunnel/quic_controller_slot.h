#pragma once

#include <memory>

#include "extras/congestion-core/congestion/utils/utils.h"
#include "quic/connection.h"

namespace tunnelcore::tunnel {

// A live QUIC connection as the congestion controllers' install functions see it.
class QuicControllerSlot final : public congestion::ControllerSlot {
 public:
  explicit QuicControllerSlot(quic::Connection& conn) : conn_(conn) {}

  congestion::RemoteAddressKind RemoteKind() const override;
  void SetCongestionController(std::unique_ptr<quic::CongestionController> controller) override;

 private:
  quic::Connection& conn_;
};

}  // namespace tunnelcore::tunnel
