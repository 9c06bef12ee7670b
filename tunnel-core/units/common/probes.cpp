/*
 * Real network probes for the diagnostics. QuicDial runs a QUIC handshake over a given datagram
 * socket, and WsHandshake dials a WebSocket and closes it at once. Both pass along the extra PEM
 * roots given at construction. The QUIC connection is adapted to the QuicConnection interface,
 * which turns a deadline into a context, and DefaultProbes hands out one shared instance built
 * with no extra roots.
 */
#include "units/common/probes.h"

#include "pkg/context.h"
#include "pkg/tls/tls_context.h"
#include "pkg/websocket/dialer.h"
#include "quic/connection.h"

namespace tunnelcore::units {
namespace {

class TransportConnection final : public QuicConnection {
 public:
  explicit TransportConnection(std::unique_ptr<quic::Connection> conn) : conn_(std::move(conn)) {}
  Result<std::shared_ptr<Conn>> OpenStreamSync(Clock::time_point deadline) override {
    // The deadline becomes a context derived from the background context, so opening the stream
    // gives up at that time point.
    auto stream = conn_->OpenStreamSync(Context::WithDeadline(Context::Background(), deadline));
    if (!stream) return std::unexpected(stream.error());
    return std::shared_ptr<Conn>(std::move(*stream));
  }
  void CloseWithError(std::uint64_t code, const std::string& reason) override {
    conn_->CloseWithError(code, reason);
  }

 private:
  std::unique_ptr<quic::Connection> conn_;
};

}  // namespace

TransportProbes::TransportProbes(std::vector<std::string> extra_root_pems)
    : extra_root_pems_(std::move(extra_root_pems)) {}

Result<std::unique_ptr<QuicConnection>> TransportProbes::QuicDial(
    std::shared_ptr<quic::DatagramSocket> socket, const quic::UdpAddress& remote,
    const QuicDialOptions& options) {
  quic::Options quic_options;
  quic_options.alpn = options.alpn;
  quic_options.server_name = options.server_name;
  quic_options.extra_trust_anchor_pems = extra_root_pems_;
  quic_options.idle_timeout = options.idle_timeout;
  quic_options.keep_alive_period = options.keep_alive;
  quic_options.handshake_timeout = options.handshake_timeout;
  auto conn = quic::Dial(std::move(socket), remote, quic_options, Context::Background());
  if (!conn) return std::unexpected(conn.error());
  if (options.on_metrics) {
    // The handshake's own sample, then every later update.
    const auto to_seconds = [](std::chrono::nanoseconds d) {
      return std::chrono::duration<double>(d).count();
    };
    // The smoothed RTT is reported in seconds, so 25 ms becomes 0.025. The tracer lambda holds its
    // own copy of the hook, so it stays usable after options is gone.
    options.on_metrics(to_seconds((*conn)->Rtt().smoothed));
    (*conn)->SetRttTracer([hook = options.on_metrics, to_seconds](const quic::RttStatistics& rtt) {
      hook(to_seconds(rtt.smoothed));
    });
  }
  return std::make_unique<TransportConnection>(std::move(*conn));
}

Status TransportProbes::WsHandshake(const std::string& url, const std::string& server_name,
                                    std::chrono::milliseconds timeout) {
  auto tls = TlsClientContext::Make(TlsClientConfig{
      .server_name = server_name, .alpn = {"http/1.1"}, .extra_root_pems = extra_root_pems_});
  if (!tls) return std::unexpected(tls.error());
  websocket::DialOptions dial;
  dial.timeout = timeout;
  dial.tls = *tls;
  dial.proxy = websocket::ProxyEnv{};  // always direct
  auto ws = websocket::Dial(url, dial);
  if (!ws) return std::unexpected(ws.error());
  (*ws)->Close();  // no close message
  return Ok();
}

Probes& DefaultProbes() {
  // A function-local static: it is built on first use with no extra roots and shared by every
  // caller afterwards.
  static TransportProbes probes;
  return probes;
}

}  // namespace tunnelcore::units
