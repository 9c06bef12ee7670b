/*
 * Measures one QUIC upload. StartSinkNode starts a node whose streams discard what they receive.
 * QuicUpload dials that node, installs the chosen congestion controller through a ConnectionSlot,
 * and only then opens one stream. A writer thread then sends 64 KiB chunks until stopped.
 * Meanwhile the calling thread sleeps through the warm-up, samples the connection's RTT every 50
 * ms, and takes goodput from the node's count of stream bytes received.
 */
#include "quic_upload.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "extras/congestion-core/congestion/utils/utils.h"
#include "pkg/context.h"
#include "quic/connection.h"
#include "testing/test_ca.h"

namespace ccmatrix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Discards every chunk; received bytes are read from the node's statistics.
class Sink final : public testnode::QuicStreamHandler {
 public:
  void OnData(testnode::QuicNodeStream&, std::span<const std::byte>, bool) override {}
};

// Our connection as the install functions see it.
class ConnectionSlot final : public tunnelcore::congestion::ControllerSlot {
 public:
  // Holds only a reference, so the connection must outlive the slot; both live within one
  // QuicUpload call.
  explicit ConnectionSlot(quic::Connection& conn) : conn_(conn) {}
  tunnelcore::congestion::RemoteAddressKind RemoteKind() const override {
    // Dial only makes connections over UDP.
    return tunnelcore::congestion::RemoteAddressKind::kUdp;
  }
  void SetCongestionController(std::unique_ptr<quic::CongestionController> c) override {
    conn_.SetCongestionController(std::move(c));
  }

 private:
  quic::Connection& conn_;
};

}  // namespace

tunnelcore::Result<std::unique_ptr<testnode::QuicNode>> StartSinkNode(const std::string& ip) {
  auto pair = testing_fixtures::SharedTestCa().IssueLocalhost();
  testnode::QuicNodeOptions o;
  o.cert_pem = pair.cert_pem;
  o.key_pem = pair.key_pem;
  o.obfuscation_key.reset();
  o.ip = ip;
  // Large receive windows, so flow control at the node does not bound the upload.
  o.stream_window = 64u << 20;
  o.connection_window = 128u << 20;
  o.handler = [](const testnode::QuicStreamInfo&) { return std::make_unique<Sink>(); };
  return testnode::QuicNode::Start(std::move(o));
}

CellResult QuicUpload(testnode::QuicNode& node, const quic::UdpAddress& server,
                      Controller controller, std::uint64_t fixed_rate_bytes_per_second,
                      std::chrono::milliseconds warmup, std::chrono::milliseconds measure) {
  CellResult r;
  quic::Options o;
  o.alpn = {"h3"};
  o.server_name = "localhost";
  o.extra_trust_anchor_pems = {testing_fixtures::SharedTestCa().CertPem()};
  o.handshake_timeout = 10s;
  // Enough for twice the largest bandwidth-delay product of the matrix and its queue, so the
  // controller, not the buffer, limits the upload.
  o.stream_send_buffer = 32u << 20;
  // One 15-second deadline covers both the dial and the opening of the stream.
  auto ctx = tunnelcore::Context::WithTimeout(tunnelcore::Context::Background(), 15s);
  auto conn = quic::Dial(server, o, ctx);
  if (!conn) {
    r.error = conn.error().Text();
    return r;
  }
  ConnectionSlot slot(**conn);
  if (controller == Controller::kBbr) {
    tunnelcore::congestion::bbr::BbrOptions b;
    b.debug.enabled = false;
    tunnelcore::congestion::UseBBR(slot, std::move(b));
  } else {
    tunnelcore::congestion::fixedrate::FixedRateOptions f;
    f.debug.enabled = false;
    // Only the fixed-rate install reports a failure, which ends the cell with its text.
    if (auto s = tunnelcore::congestion::UseFixedRate(slot, fixed_rate_bytes_per_second, f); !s) {
      r.error = s.error().Text();
      return r;
    }
  }
  auto stream = (*conn)->OpenStreamSync(ctx);
  if (!stream) {
    r.error = stream.error().Text();
    return r;
  }
  std::atomic<bool> stop{false};
  // Loops until stop is set or a Write fails.
  std::thread writer([&] {
    std::vector<std::byte> chunk(64 * 1024);
    while (!stop) {
      if (!(*stream)->Write(chunk).ok()) break;
    }
  });

  std::this_thread::sleep_for(warmup);
  // Bytes that arrived during the warm-up are subtracted from the final count.
  const std::uint64_t start_bytes = node.Stats().stream_bytes_received;
  const auto start = Clock::now();
  double rtt_sum = 0;
  int rtt_n = 0;
  double min_rtt = 0;
  while (Clock::now() - start < measure) {
    std::this_thread::sleep_for(50ms);
    const quic::RttStatistics s = (*conn)->Rtt();
    // Samples are skipped until a smoothed RTT exists; min_rtt keeps the latest reported minimum,
    // not the least of the samples.
    if (s.smoothed.count() > 0) {
      rtt_sum += std::chrono::duration<double, std::milli>(s.smoothed).count();
      ++rtt_n;
      min_rtt = std::chrono::duration<double, std::milli>(s.min).count();
    }
  }
  // The true elapsed time, which can exceed measure by up to one 50 ms sleep. For example,
  // 2,500,000 bytes in 2.0 s gives 10 Mbit/s.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uint64_t bytes = node.Stats().stream_bytes_received - start_bytes;
  // Read before CloseWithError, so only an error from the measured period fails the cell.
  const auto err = (*conn)->Err();
  stop = true;
  (*conn)->CloseWithError(0, "done");
  writer.join();
  if (err) {
    r.error = err->Text();
    return r;
  }
  r.ok = true;
  r.goodput_bits_per_second = static_cast<double>(bytes) * 8 / seconds;
  r.rtt_ms = rtt_n ? rtt_sum / rtt_n : 0;
  r.min_rtt_ms = min_rtt;
  return r;
}

}  // namespace ccmatrix
