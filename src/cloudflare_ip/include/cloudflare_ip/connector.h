#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace cloudflare_ip {

// One connect in flight. Cancel closes its socket at once; `done` is then never called.
class PendingProbe {
 public:
  virtual ~PendingProbe() = default;
  virtual void Cancel() = 0;
};

// Starts TCP connects with a deadline. Everything happens on the io_context the connector was
// made for, which runs on one thread: `done` is called there exactly once, unless the probe was
// cancelled, with the connect time in whole milliseconds (counted from the start of the connect)
// or nothing when the connect failed or ran out of time.
class Connector {
 public:
  using Done = std::function<void(std::optional<std::uint64_t> latency_ms)>;
  virtual ~Connector() = default;
  virtual std::shared_ptr<PendingProbe> Start(const boost::asio::ip::tcp::endpoint& endpoint,
                                              std::uint64_t timeout_ms, Done done) = 0;
};

// Real sockets. A time-out of 0 fails without connecting.
std::shared_ptr<Connector> MakeAsioConnector(boost::asio::io_context& io);

}  // namespace cloudflare_ip
