// The time from a cancel to the return of the call it cancels, for a blocked stream open (its
// context cancelled), read (CancelRead) and write (CancelWrite): best, median and worst of N,
// beside the 1 ms goal. The connection runs over a loopback socket with the plaintext stand-in
// of TLS, against the test tools' echo peer.
//
//   quic_cancel_bench [--n N]
//
// Each call is left blocked for a moment before its cancel, so its thread is asleep when the
// cancel comes, as an application's would be.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "connection/connection_driver.h"
#include "quic/test_tools/fake_dial.h"
#include "quic/test_tools/plaintext_echo_server.h"

namespace {

using namespace std::chrono_literals;
using base::Context;
using quic::Options;
using quic::Stream;
using quic::internal::ConnectionDriver;
using quic::testing::DialFake;
using quic::testing::Dialled;
using quic::testing::PlaintextEchoServer;
using SteadyClock = std::chrono::steady_clock;

constexpr double kGoalMs = 1.0;
// How long a call stays blocked before its cancel.
constexpr auto kAsleep = 2ms;
// Streams a connection to the echo peer serves here: what it echoes of the writes must fit the
// connection's receive window.
constexpr int kStreamsPerConnection = 5;

bool WaitUntil(const std::function<bool()>& cond) {
  const auto until = SteadyClock::now() + 10s;
  while (!cond()) {
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(20us);
  }
  return true;
}

// One trial: `call` runs on a thread of its own until `blocked` holds, then `cancel` runs; the
// result is the time from just before the cancel to the moment the call returned.
double Trial(const std::function<bool()>& blocked, const std::function<void()>& call,
             const std::function<void()>& cancel) {
  std::atomic<SteadyClock::rep> returned{0};
  std::thread t([&] {
    call();
    returned.store(SteadyClock::now().time_since_epoch().count());
  });
  if (!WaitUntil(blocked)) {
    std::fprintf(stderr, "quic_cancel: the call never blocked\n");
    std::exit(1);
  }
  std::this_thread::sleep_for(kAsleep);
  const auto start = SteadyClock::now();
  cancel();
  t.join();
  const SteadyClock::time_point end{SteadyClock::duration(returned.load())};
  return std::chrono::duration<double, std::milli>(end - start).count();
}

Dialled Dial(const PlaintextEchoServer& server, const Options& options = {},
             std::uint64_t max_streams = 10) {
  auto d = DialFake(server, options, Context::Background(), max_streams);
  if (!d) {
    std::fprintf(stderr, "quic_cancel: dial: %s\n", d.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*d);
}

// An open at the peer's stream limit, its context cancelled.
std::vector<double> Opens(int n) {
  PlaintextEchoServer server;
  Dialled d = Dial(server, {}, 1);
  auto held = *d.conn->OpenStreamSync(Context::Background());
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto ctx = Context::WithCancel(Context::Background());
    out.push_back(Trial([&] { return ConnectionDriver::ConnectionWaiters(*d.conn) == 1; },
                        [&] { (void)d.conn->OpenStreamSync(ctx); }, [&] { ctx->Cancel(); }));
  }
  return out;
}

// A read of a stream without data, cancelled.
std::vector<double> Reads(int n) {
  std::vector<double> out;
  while (static_cast<int>(out.size()) < n) {
    PlaintextEchoServer server;
    Dialled d = Dial(server);
    for (int i = 0; i < kStreamsPerConnection && static_cast<int>(out.size()) < n; ++i) {
      std::shared_ptr<Stream> s = *d.conn->OpenStreamSync(Context::Background());
      out.push_back(Trial([&] { return ConnectionDriver::StreamBlocked(*s); },
                          [&] {
                            std::array<std::byte, 16> buf;
                            (void)s->Read(buf);
                          },
                          [&] { s->CancelRead(0); }));
    }
  }
  return out;
}

// A write past the peer's credit with the send buffer full, cancelled.
std::vector<double> Writes(int n) {
  Options small;
  small.stream_send_buffer = 64 * 1024;
  small.initial_stream_receive_window = 5 << 20;
  small.initial_connection_receive_window = 24 << 20;
  small.max_connection_receive_window = 24 << 20;
  const std::vector<std::byte> lots(8 << 20, std::byte{1});
  std::vector<double> out;
  while (static_cast<int>(out.size()) < n) {
    PlaintextEchoServer server;
    Dialled d = Dial(server, small);
    for (int i = 0; i < kStreamsPerConnection && static_cast<int>(out.size()) < n; ++i) {
      std::shared_ptr<Stream> s = *d.conn->OpenStreamSync(Context::Background());
      out.push_back(Trial([&] { return ConnectionDriver::StreamBlocked(*s); },
                          [&] { (void)s->Write(lots); }, [&] { s->CancelWrite(0); }));
    }
  }
  return out;
}

void PrintRow(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const auto within = std::count_if(ms.begin(), ms.end(), [](double v) { return v <= kGoalMs; });
  std::printf(
      "  %-6s best %7.3f ms  median %7.3f ms  worst %7.3f ms  %3zu of %zu within %.0f ms (goal: "
      "the median, %s)\n",
      name, ms.front(), median, ms.back(), static_cast<std::size_t>(within), ms.size(), kGoalMs,
      median <= kGoalMs ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  int n = 50;
  if (argc == 3 && std::string_view(argv[1]) == "--n") n = std::atoi(argv[2]);
  if ((argc != 1 && argc != 3) || n < 1) {
    std::fprintf(stderr, "usage: quic_cancel_bench [--n N]\n");
    return 2;
  }
  std::printf("quic_cancel: time from the cancel to the blocked call's return, %d of each\n", n);
  PrintRow("open", Opens(n));
  PrintRow("read", Reads(n));
  PrintRow("write", Writes(n));
  return 0;
}
