#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "quic/congestion_controller.h"
#include "quic/datagram_socket.h"
#include "quic/options.h"
#include "quic/stream.h"

namespace quic {

namespace internal {
class ConnectionDriver;
}

struct RttStatistics {
  std::chrono::nanoseconds smoothed{0};
  std::chrono::nanoseconds min{0};
  std::chrono::nanoseconds latest{0};
};
// Called on the connection's thread after every RTT update; it must not block.
using RttTracer = std::function<void(const RttStatistics&)>;

// A client QUIC connection whose handshake has completed. Thread-safe. Destroying it closes the
// connection (application code 0) if it is still open.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a bidirectional stream, waiting while the peer's stream limit is reached; fails with
  // the context's error when it ends first, or with the connection's error.
  base::Result<std::shared_ptr<Stream>> OpenStreamSync(const base::ContextPtr& ctx);
  // Closes with an application error code and reason; idempotent.
  void CloseWithError(std::uint64_t code, const std::string& reason);
  // Replaces the congestion controller of the live connection; bytes in flight carry over.
  void SetCongestionController(std::unique_ptr<CongestionController> controller);
  RttStatistics Rtt() const;
  void SetRttTracer(RttTracer tracer);
  UdpAddress RemoteAddress() const;
  // Fires when the connection ends; Err() then says why.
  const base::Signal& Done() const;
  std::optional<base::Error> Err() const;

 private:
  friend class internal::ConnectionDriver;
  explicit Connection(std::shared_ptr<internal::ConnectionDriver> driver);
  std::shared_ptr<internal::ConnectionDriver> driver_;
};

// Dials over the caller's datagram socket, which must outlive the connection. Returns once the
// handshake has completed; fails when the context ends or the handshake timeout passes.
base::Result<std::unique_ptr<Connection>> Dial(std::shared_ptr<DatagramSocket> socket,
                                               const UdpAddress& remote, const Options& options,
                                               const base::ContextPtr& ctx);
// Dials over a UDP socket of its own, bound to the wildcard address of the remote's family.
base::Result<std::unique_ptr<Connection>> Dial(const UdpAddress& remote, const Options& options,
                                               const base::ContextPtr& ctx);

}  // namespace quic
