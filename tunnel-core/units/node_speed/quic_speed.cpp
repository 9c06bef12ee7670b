/*
 * Measures the QUIC round-trip time to each node. QuicSpeedTest runs TestOne for every node on a
 * shared worker pool and waits on a latch, keeping the results in input order. testSpeedByNode
 * dials with a metrics hook that feeds RttSamples, opens one stream and times one echo with
 * echoMessage. It reports the mean smoothed RTT, or the echo's own time when no sample arrived.
 * Each node emits an error event if it failed, followed by a node speed event carrying its JSON.
 */
#include "units/node_speed/quic_speed.h"

#include <fmt/format.h>

#include <cstdio>
#include <latch>
#include <mutex>

#include "internal/protocol/message.h"
#include "units/common/common.h"
#include "units/event/event.h"

namespace tunnelcore::units::node_speed {
namespace {

// Written by the connection's metrics callback on the transport's thread, read after the echo.
class RttSamples {
 public:
  // Converts seconds to milliseconds and keeps only positive values. The !(ms > 0) form also drops
  // NaN. For samples of 0.030, 0.0402469 and 0.0 s, only 30 and 40.2469 are kept.
  void Add(double smoothed_rtt_seconds) {
    const double ms = smoothed_rtt_seconds * 1000;
    if (!(ms > 0)) return;
    std::lock_guard lock(mu_);
    sum_ += ms;
    ++count_;
  }
  // Returns 0 when nothing was kept, which testSpeedByNode reads as "no samples".
  double Average() const {
    std::lock_guard lock(mu_);
    return count_ > 0 ? sum_ / static_cast<double>(count_) : 0;
  }

 private:
  mutable std::mutex mu_;
  double sum_ = 0;
  std::int64_t count_ = 0;
};

// On failure the time is forced to 0, and the error event fires before the result event.
NodeSpeedResult TestOne(const NodeInfo& node, Probes& probes) {
  auto [ms, error] = testSpeedByNode(node.WsUrl, DefaultObfuscationKey, probes);
  if (error) {
    event::TriggerEvent(event::kUnitsError,
                        fmt::format("Speed test failed[{}] err:{}", node.WsUrl, error->Text()));
    ms = 0;
  }
  NodeSpeedResult result = NewNodeSpeedResult(node.Param, node.WsUrl, error, ms);
  event::TriggerEvent(event::kNodeSpeedEvent, result.String());
  return result;
}

}  // namespace

// The function-local static is built once, on first use, and is shared by every QuicSpeedTest
// call.
pool::WorkerPool& Pool() {
  static pool::WorkerPool pool(kPoolWorkers);
  return pool;
}

std::optional<std::vector<NodeSpeedResult>> QuicSpeedTest(const std::vector<NodeInfo>& nodes,
                                                          Probes& probes) {
  // The vector is sized up front so that each task writes only its own slot i. This keeps the
  // output in input order whatever order the tasks finish in.
  std::vector<NodeSpeedResult> results(nodes.size());
  if (nodes.empty()) return results;
  std::latch done(static_cast<std::ptrdiff_t>(nodes.size()));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // The capture by reference of results, nodes, probes and done stays valid because done.wait()
    // blocks until every task has counted down.
    Pool().Submit([&, i] {
      // The pool swallows a task's exception; the caller must still be released.
      struct CountDown {
        std::latch& latch;
        ~CountDown() { latch.count_down(); }
      } count_down{done};
      results[i] = TestOne(nodes[i], probes);
    });
  }
  done.wait();
  return results;
}

std::pair<double, std::optional<Error>> testSpeedByNode(const std::string& address,
                                                        std::string_view key, Probes& probes) {
  auto samples = std::make_shared<RttSamples>();
  QuicDialOptions options = DiagnosticDialOptions(address, key);
  options.handshake_timeout = std::chrono::seconds(10);
  // The hook holds a share of samples, so they stay alive for as long as the connection keeps the
  // hook.
  options.on_metrics = [samples](double smoothed_rtt_seconds) {
    samples->Add(smoothed_rtt_seconds);
  };

  auto conn = QuicConnectWith(address, options, probes);  // createConn
  if (!conn) return {0, conn.error()};
  auto stream = (*conn)->OpenStreamSync(Clock::now() + kStreamOpenLimit);
  if (!stream) {
    (*conn)->CloseWithError(0, "bye");
    return {0, stream.error()};
  }

  // An echo failure is only logged. The result still comes from the RTT samples, and no error is
  // returned.
  auto [echo_ms, echo_error] = echoMessage(**stream);
  if (echo_error) {
    event::TriggerEvent(event::kUnitsDebug, "Failed to send EchoMessage : " + echo_error->Text());
    echo_ms = 0;
  }
  double result = samples->Average();
  // The fallback applies only when no positive sample arrived. For example, no samples and a 42 ms
  // echo give a result of 42.
  if (result == 0) {
    event::TriggerEvent(event::kUnitsDebug,
                        fmt::format("avgRtt = 0 msgRtt = {:f}", static_cast<double>(echo_ms)));
    result = static_cast<double>(echo_ms);
  }
  (*stream)->Close();
  (*conn)->CloseWithError(0, "bye");
  return {result, std::nullopt};
}

// The write deadline starts from the start time, and the read deadline is set again after the
// write. The elapsed time covers both, in whole milliseconds.
std::pair<std::int64_t, std::optional<Error>> echoMessage(Conn& stream) {
  socks5_protocol::EchoRequest request;
  request.set_message("TestEchoMessage");
  const std::string payload = request.SerializeAsString();

  const auto start = Clock::now();
  stream.SetWriteDeadline(start + kEchoReadLimit);
  if (auto written = protocol::WriteMessage(stream, payload); !written) {
    std::printf("Write error: %s\n", written.error().Text().c_str());
    std::fflush(stdout);
    return {0, written.error()};
  }
  stream.SetReadDeadline(Clock::now() + kEchoReadLimit);
  auto answer = protocol::ReadMessage(stream);
  if (!answer) return {0, answer.error()};
  socks5_protocol::EchoResponse response;
  if (!response.ParseFromString(*answer))
    return {0, Error("proto: cannot parse invalid wire-format data")};
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::printf("resp: %s, time: %lld\n", response.message().c_str(),
              static_cast<long long>(elapsed));
  std::fflush(stdout);
  return {elapsed, std::nullopt};
}

}  // namespace tunnelcore::units::node_speed
