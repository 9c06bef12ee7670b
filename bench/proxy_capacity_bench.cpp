// How long a new SOCKS5 CONNECT and a new HTTP CONNECT wait for their answer from the local
// proxy while 1,000 relays are held open and 2,000 connections sit idle (never sending a byte),
// or 2,000 connections stopped halfway through their request (the SOCKS5 version byte, a
// greeting without its request, part of an HTTP request head, in turn), beside the same answers
// on an idle proxy. Prints the times, their ratio and the process's threads; asserts nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "sdk2/proxy/http_proxy.h"
#include "sdk2/proxy/proxy.h"
#include "sdk2/proxy/testing/loopback_tunnel.h"
#include "sdk2/proxy/testing/socks5_request.h"

namespace {

using namespace tunnelcore;
using Millis = std::chrono::duration<double, std::milli>;

constexpr std::size_t kIdle = 2000;
constexpr std::size_t kRelays = 1000;
constexpr int kSamples = 21;
constexpr double kGoalMs = 100;

// What a connection that stopped halfway has sent, one kind after the other.
const std::string_view kHalfSent[] = {std::string_view("\x05", 1),
                                      std::string_view("\x05\x01\x00", 3),
                                      "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0"};

std::string ProcStatus(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return line.substr(key.size() + 1);
  }
  return "?";
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string Socks5Connect(std::uint16_t port) {
  const auto bytes = tunnelcore::proxy::testing::Socks5ConnectLoopback(port);
  return std::string(bytes.begin(), bytes.end());
}

// A plain socket for the connections the benchmark only holds: one descriptor each (a TcpConn
// takes three), so 3,000 of them and the proxy's side fit the descriptor limit.
int DialRaw(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::fprintf(stderr, "dial: %s\n", std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// A relay through the proxy held open on a plain socket: SOCKS5 CONNECT, answer read.
int HoldRelay(std::uint16_t proxy_port, std::uint16_t echo_port) {
  const int fd = DialRaw(proxy_port);
  const std::string request = Socks5Connect(echo_port);
  char answer[12];
  std::size_t got = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    std::exit(1);
  }
  while (got < sizeof answer) {
    const ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
    if (n <= 0) std::exit(1);
    got += static_cast<std::size_t>(n);
  }
  return fd;
}

std::shared_ptr<TcpConn> Dial(std::uint16_t port) {
  auto c = DialTcp("127.0.0.1", port, std::chrono::seconds(10));
  if (!c) {
    std::fprintf(stderr, "dial: %s\n", c.error().Text().c_str());
    std::exit(1);
  }
  return *c;
}

std::string HttpConnect(std::uint16_t port) {
  const std::string target = "127.0.0.1:" + std::to_string(port);
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

// Opens a connection, sends the request and waits for the whole answer; the time until then.
double AnswerMs(std::uint16_t proxy_port, const std::string& request, std::size_t answer_size) {
  const auto start = std::chrono::steady_clock::now();
  auto c = Dial(proxy_port);
  std::string answer(answer_size, '\0');
  c->SetReadDeadline(Clock::now() + std::chrono::seconds(60));
  if (!WriteAll(*c, AsBytes(request)) || !ReadFull(*c, AsWritableBytes(answer))) {
    std::fprintf(stderr, "no answer from the proxy\n");
    std::exit(1);
  }
  const double ms = Millis(std::chrono::steady_clock::now() - start).count();
  c->Close();
  return ms;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Times {
  double socks5_ms;
  double http_ms;
};

Times Measure(std::uint16_t proxy_port, std::uint16_t echo_port, int samples) {
  std::vector<double> socks5;
  std::vector<double> http;
  for (int i = 0; i < samples; ++i) {
    socks5.push_back(AnswerMs(proxy_port, Socks5Connect(echo_port), 12));
    http.push_back(AnswerMs(proxy_port, HttpConnect(echo_port), proxy::kHttpOk.size()));
  }
  return {Median(socks5), Median(http)};
}

void PrintRow(const char* what, double loaded_ms, double idle_ms) {
  std::printf("  %-15s %8.2f ms loaded  %8.2f ms idle  ratio %6.2f  (goal < %.0f ms: %s)\n", what,
              loaded_ms, idle_ms, loaded_ms / idle_ms, kGoalMs,
              loaded_ms < kGoalMs ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  // Fewer samples for a proxy whose answers take seconds under load.
  int samples = kSamples;
  if (argc == 3 && std::string_view(argv[1]) == "--samples") samples = std::atoi(argv[2]);
  if ((argc != 1 && argc != 3) || samples < 1) {
    std::fprintf(stderr, "usage: proxy_capacity_bench [--samples N]\n");
    return 2;
  }
  RaiseOpenFileLimit();
  proxy::testing::EchoServer echo;
  tunnel::SetGlobalTunnel(std::make_shared<proxy::testing::LoopbackTunnel>(echo.Port()));
  proxy::ProxyOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  // Direct relays: the tunnel's own limiter of 64 is not what is measured here.
  options.route = [](const std::string&) {
    return proxy::RouteDecision{"DIRECT", "Type=Bench, Payload=, Adapter=DIRECT", true};
  };
  auto lp = std::make_shared<proxy::LocalProxy>(options);
  if (!lp->Start()) return 1;
  const std::uint16_t port = lp->Port();

  const Times idle = Measure(port, echo.Port(), samples);

  std::vector<int> relays;
  relays.reserve(kRelays);
  for (std::size_t i = 0; i < kRelays; ++i) relays.push_back(HoldRelay(port, echo.Port()));
  std::vector<int> held;
  held.reserve(kIdle);
  for (std::size_t i = 0; i < kIdle; ++i) held.push_back(DialRaw(port));
  const Times silent = Measure(port, echo.Port(), samples);
  const std::string silent_threads = ProcStatus("Threads:");
  for (int fd : held) ::close(fd);
  held.clear();

  for (std::size_t i = 0; i < kIdle; ++i) {
    const int fd = DialRaw(port);
    const std::string_view bytes = kHalfSent[i % std::size(kHalfSent)];
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
      std::exit(1);
    }
    held.push_back(fd);
  }
  const Times half = Measure(port, echo.Port(), samples);
  const std::string half_threads = ProcStatus("Threads:");

  std::printf(
      "proxy_capacity: answer time, median of %d, with %zu relays held open, beside an idle "
      "proxy; load %s\n",
      samples, kRelays, LoadAverage().c_str());
  std::printf(" and %zu idle connections (threads: %s)\n", kIdle, silent_threads.c_str());
  PrintRow("SOCKS5 CONNECT:", silent.socks5_ms, idle.socks5_ms);
  PrintRow("HTTP CONNECT:", silent.http_ms, idle.http_ms);
  std::printf(" and %zu connections stopped halfway through their request (threads: %s)\n", kIdle,
              half_threads.c_str());
  PrintRow("SOCKS5 CONNECT:", half.socks5_ms, idle.socks5_ms);
  PrintRow("HTTP CONNECT:", half.http_ms, idle.http_ms);
  for (int fd : relays) ::close(fd);
  for (int fd : held) ::close(fd);
  lp->Close();
  tunnel::SetGlobalTunnel(nullptr);
  return 0;
}
