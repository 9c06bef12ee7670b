/*
 * Implements Connector with Boost.Asio. Each probe races an asynchronous TCP connect against a
 * steady timer on the caller's io_context, and reports the connect latency in milliseconds, or
 * nullopt on error, time-out or a time-out of zero. Whichever handler runs first calls Finish,
 * which closes both the timer and the socket so the other handler ends without reporting. Cancel
 * drops the callback before closing. Both handlers hold a shared_ptr to the probe, keeping it
 * alive until they have run even when the caller drops its handle.
 */
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "cloudflare_ip/connector.h"

namespace cloudflare_ip {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Long enough for any real probe, short enough that the timer's arithmetic cannot overflow.
constexpr std::uint64_t kLongestTimeoutMs = std::uint64_t{1} << 40;

// Must be owned by a shared_ptr before Start runs, because Start calls shared_from_this.
class AsioProbe final : public PendingProbe, public std::enable_shared_from_this<AsioProbe> {
 public:
  AsioProbe(asio::io_context& io, Connector::Done done)
      : socket_(io), timer_(io), done_(std::move(done)) {}

  void Start(const tcp::endpoint& endpoint, std::uint64_t timeout_ms) {
    // A huge timeout_ms is clamped to kLongestTimeoutMs.
    timer_.expires_after(std::chrono::milliseconds(std::min(timeout_ms, kLongestTimeoutMs)));
    started_ = std::chrono::steady_clock::now();
    // Latency is measured from just before the connect is issued, truncated to whole milliseconds.
    socket_.async_connect(endpoint, [self = shared_from_this()](const auto& ec) {
      if (ec) return self->Finish(std::nullopt);
      const auto elapsed = std::chrono::steady_clock::now() - self->started_;
      self->Finish(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    });
    timer_.async_wait([self = shared_from_this()](const auto& ec) {
      if (!ec) self->Finish(std::nullopt);
    });
  }

  void Cancel() override {
    done_ = nullptr;
    Close();
  }

 private:
  // An empty done_ marks the probe as finished. The callback is moved out and cleared before it is
  // invoked, so later handlers see nothing to call and the callback itself may start or cancel
  // probes.
  void Finish(std::optional<std::uint64_t> latency) {
    if (!done_) return;
    Close();
    auto done = std::move(done_);
    done_ = nullptr;
    done(latency);
  }
  void Close() {
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Connector::Done done_;
  std::chrono::steady_clock::time_point started_;
};

class AsioConnector final : public Connector {
 public:
  explicit AsioConnector(asio::io_context& io) : io_(io) {}

  std::shared_ptr<PendingProbe> Start(const tcp::endpoint& endpoint, std::uint64_t timeout_ms,
                                      Done done) override {
    // The failure is posted rather than reported inline, so done never runs inside Start. Failed's
    // Cancel sets the shared flag, and the posted handler then skips the callback.
    if (timeout_ms == 0) {
      auto cancelled = std::make_shared<bool>(false);
      asio::post(io_, [done = std::move(done), cancelled] {
        if (!*cancelled) done(std::nullopt);
      });
      struct Failed final : PendingProbe {
        std::shared_ptr<bool> cancelled;
        void Cancel() override { *cancelled = true; }
      };
      auto p = std::make_shared<Failed>();
      p->cancelled = std::move(cancelled);
      return p;
    }
    auto probe = std::make_shared<AsioProbe>(io_, std::move(done));
    probe->Start(endpoint, timeout_ms);
    return probe;
  }

 private:
  asio::io_context& io_;
};

}  // namespace

std::shared_ptr<Connector> MakeAsioConnector(asio::io_context& io) {
  return std::make_shared<AsioConnector>(io);
}

}  // namespace cloudflare_ip
