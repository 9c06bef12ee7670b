#pragma once

// Many relays through the local proxy at once, as a browser opens them: each connection asks for
// an echo server through SOCKS5 or HTTP CONNECT, sends its own bytes, and must read exactly them
// back. For the tests and the benchmark of the proxy under load.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcp.h"
#include "sdk2/proxy/testing/socks5_request.h"

namespace tunnelcore::proxy::testing {

enum class ProxyFace { kSocks5, kHttpConnect };

inline const char* FaceName(ProxyFace face) {
  return face == ProxyFace::kSocks5 ? "SOCKS5" : "HTTP CONNECT";
}

struct ParallelRelays {
  std::size_t started = 0;
  std::size_t completed = 0;  // every byte came back, in order
  // The others, by what went wrong ("answer 05 01", "answer HTTP/1.1 502", "short: ...").
  std::map<std::string, std::size_t> failures;
  double seconds = 0;  // from the first dial until the last relay ended

  std::string FailureText() const {
    std::string out;
    for (const auto& [what, n] : failures) out += fmt::format("{} x{}; ", n, what);
    return out;
  }
};

// The byte at `offset` of relay `index`: relays that crossed or shifted show.
inline std::byte RelayByte(std::size_t index, std::size_t offset) {
  return static_cast<std::byte>((index * 131 + offset * 7 + offset / 251) & 0xFF);
}

namespace detail {

inline std::string AnswerText(std::span<const std::byte> bytes) {
  std::string out;
  for (std::byte b : bytes) out += fmt::format("{:02x} ", std::to_integer<unsigned>(b));
  if (!out.empty()) out.pop_back();
  return out;
}

// The proxy's answer to the request; empty when the relay may start.
inline std::string Ask(Conn& conn, ProxyFace face, std::uint16_t echo_port) {
  if (face == ProxyFace::kSocks5) {
    const auto request = Socks5ConnectLoopback(echo_port);
    if (!WriteAll(conn, std::as_bytes(std::span(request)))) return "request not sent";
    std::array<std::byte, 12> answer;
    // Method selection, then the reply's first four bytes tell whether more follow.
    if (!ReadFull(conn, std::span(answer).first(6))) return "no answer";
    if (answer[3] != std::byte{0x00})
      return "answer " + AnswerText(std::span(answer).subspan(2, 2));
    if (!ReadFull(conn, std::span(answer).subspan(6))) return "short success answer";
    return {};
  }
  const std::string target = fmt::format("127.0.0.1:{}", echo_port);
  const std::string request =
      fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", target, target);
  if (!WriteAll(conn, AsBytes(request))) return "request not sent";
  constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\n\r\n";
  std::string answer(12, '\0');
  if (!ReadFull(conn, AsWritableBytes(answer))) return "no answer";
  if (answer != kOk.substr(0, 12)) return "answer " + answer;
  std::string rest(kOk.size() - 12, '\0');
  if (!ReadFull(conn, AsWritableBytes(rest)) || rest != kOk.substr(12)) return "bad 200 answer";
  return {};
}

// Sends the relay's bytes on a thread of its own and reads them back here; empty when all came
// back in order.
inline std::string Echo(const std::shared_ptr<TcpConn>& conn, std::size_t index,
                        std::size_t bytes) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::thread writer([&] {
    std::vector<std::byte> chunk(kChunk);
    for (std::size_t sent = 0; sent < bytes;) {
      const std::size_t n = std::min(kChunk, bytes - sent);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = RelayByte(index, sent + i);
      if (!WriteAll(*conn, std::span(chunk).first(n))) return;
      sent += n;
    }
    (void)conn->CloseWrite();
  });
  std::vector<std::byte> buf(kChunk);
  std::size_t got = 0;
  std::string fault;
  for (;;) {
    IoResult r = conn->Read(buf);
    for (std::size_t i = 0; i < r.count && fault.empty(); ++i) {
      if (got + i >= bytes || buf[i] != RelayByte(index, got + i)) {
        fault = fmt::format("wrong byte at {}", got + i);
      }
    }
    got += r.count;
    if (r.error || !fault.empty()) break;
  }
  conn->Close();
  writer.join();
  if (!fault.empty()) return fault;
  if (got != bytes) return got < bytes ? "short" : "long";
  return {};
}

}  // namespace detail

// `count` relays of `bytes` each way, all started at once; each gives up after `limit`.
inline ParallelRelays RunParallelRelays(std::uint16_t proxy_port, std::uint16_t echo_port,
                                        ProxyFace face, std::size_t count, std::size_t bytes,
                                        Clock::duration limit) {
  ParallelRelays out;
  out.started = count;
  std::mutex mu;
  std::latch go(static_cast<std::ptrdiff_t>(count) + 1);
  std::vector<std::thread> relays;
  relays.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    relays.emplace_back([&, i] {
      go.arrive_and_wait();
      std::string fault;
      auto conn = DialTcp("127.0.0.1", proxy_port, std::chrono::seconds(10));
      if (!conn) {
        fault = "dial: " + conn.error().Text();
      } else {
        (*conn)->SetReadDeadline(Clock::now() + limit);
        (*conn)->SetWriteDeadline(Clock::now() + limit);
        fault = detail::Ask(**conn, face, echo_port);
        if (fault.empty()) {
          fault = detail::Echo(*conn, i, bytes);
        } else {
          (*conn)->Close();
        }
      }
      std::lock_guard lock(mu);
      if (fault.empty()) {
        ++out.completed;
      } else {
        ++out.failures[fault];
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go.arrive_and_wait();
  for (auto& t : relays) t.join();
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

}  // namespace tunnelcore::proxy::testing
