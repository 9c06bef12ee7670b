/*
 * Opens a TCP connection to a SOCKS5 proxy and asks it to connect to a target, without
 * authentication. The greeting and the CONNECT request go out in a single write. The function then
 * reads the method choice, the reply header, and the bound address that follows it. The connection
 * it returns has the whole reply consumed, so its next bytes come from the target. Every failure
 * is prefixed with the proxy and target it concerns.
 */
#include "socks5_dialer.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <vector>

namespace tunnelcore::proxy {
namespace {

constexpr auto kDialLimit = Clock::duration::zero();

// Turns a nonzero reply status into readable text. An unlisted code is shown as its number.
std::string ReplyText(unsigned code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return fmt::format("unknown code: {}", code);
  }
}

}  // namespace

Result<std::shared_ptr<TcpConn>> DialSocks5(const std::string& proxy_host, std::uint16_t proxy_port,
                                            const std::string& host, std::uint16_t port) {
  const std::string what = fmt::format(
      "socks connect tcp {}->{}", JoinHostPort(proxy_host, proxy_port), JoinHostPort(host, port));
  auto conn = DialTcp(proxy_host, proxy_port, kDialLimit);
  if (!conn) return WrapFail(what + ": ", conn.error());

  // The greeting bytes 05 01 00 offer only the no-authentication method. The request bytes 05 01
  // 00 give the version, the CONNECT command and the reserved byte.
  std::vector<std::uint8_t> request = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00};
  std::array<std::uint8_t, 16> addr{};
  if (inet_pton(AF_INET, host.c_str(), addr.data()) == 1) {
    request.push_back(0x01);
    request.insert(request.end(), addr.begin(), addr.begin() + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), addr.data()) == 1) {
    request.push_back(0x04);
    request.insert(request.end(), addr.begin(), addr.end());
  } else {
    // The name's length has to fit in the single length byte.
    if (host.empty() || host.size() > 255) return Fail(what + ": FQDN too long");
    request.push_back(0x03);
    request.push_back(static_cast<std::uint8_t>(host.size()));
    request.insert(request.end(), host.begin(), host.end());
  }
  // The port goes in network order, so 443 becomes 0x01 0xBB.
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xFF));
  // Greeting and request in one write: the server reads them in turn.
  if (auto st = WriteAll(**conn, std::as_bytes(std::span(request))); !st) {
    return WrapFail(what + ": ", st.error());
  }
  std::array<std::byte, 4> head{};
  std::array<std::byte, 2> method{};
  if (auto st = ReadFull(**conn, method); !st) return WrapFail(what + ": ", st.error());
  // The proxy must reply with version 5 and method 0. Any other method, including the
  // no-acceptable-method answer, is refused.
  if (method[0] != std::byte{5} || method[1] != std::byte{0}) {
    return Fail(what + ": no acceptable authentication methods");
  }
  // The four bytes are the version, the status, the reserved byte and the bound address type.
  if (auto st = ReadFull(**conn, head); !st) return WrapFail(what + ": ", st.error());
  if (head[1] != std::byte{0}) {
    return Fail(what + ": " + ReplyText(std::to_integer<unsigned>(head[1])));
  }
  std::size_t rest = 0;
  // Counts the bound address bytes plus 2 port bytes still to drain. A name needs its length byte
  // read first, so a 9-character name leaves 9 + 2 = 11 bytes.
  switch (std::to_integer<unsigned>(head[3])) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3: {
      std::array<std::byte, 1> len{};
      if (auto st = ReadFull(**conn, len); !st) return WrapFail(what + ": ", st.error());
      rest = std::to_integer<std::size_t>(len[0]) + 2;
      break;
    }
    default:
      return Fail(what + ": unknown address type");
  }
  // 257 bytes fit the longest possible name, 255 bytes, plus the port.
  std::array<std::byte, 257> bound{};
  if (auto st = ReadFull(**conn, std::span(bound).first(rest)); !st) {
    return WrapFail(what + ": ", st.error());
  }
  return *conn;
}

}  // namespace tunnelcore::proxy
