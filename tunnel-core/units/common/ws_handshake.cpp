/*
 * Checks that a wss URL answers a WebSocket upgrade. It dials TCP, runs TLS with the given server
 * name and CA roots, sends a GET upgrade with a random key, and reads the response head up to the
 * blank line. Success requires a 101 status line and an accept header equal to the value computed
 * from the key. One deadline, fixed from the timeout at the start, bounds the TLS handshake and
 * the request exchange, and the TCP connection is closed on every return after the dial.
 */
#include "units/common/ws_handshake.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "pkg/tcp.h"
#include "units/common/address.h"
#include "units/common/tls_client.h"

namespace tunnelcore::units {
namespace {

// Reading stops with an error once more than this is buffered without the blank line.
constexpr std::size_t kMaxResponseHead = 16 * 1024;

// Returns an empty string if GnuTLS cannot encode the data.
std::string Base64(const void* data, std::size_t size) {
  const gnutls_datum_t in{static_cast<unsigned char*>(const_cast<void*>(data)),
                          static_cast<unsigned>(size)};
  gnutls_datum_t out{};
  if (gnutls_base64_encode2(&in, &out) < 0) return {};
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The value of a header in a response head, or none.
std::optional<std::string> Header(const std::string& head, const std::string& name) {
  // The search runs on a lowercased copy, and the value is cut from the original at the same
  // offsets, since per-byte lowercasing keeps lengths. The CRLF at the start of the needle keeps a
  // name from matching the status line or inside another header.
  const std::string lower = Lower(head);
  const std::string needle = "\r\n" + Lower(name) + ":";
  auto at = lower.find(needle);
  if (at == std::string::npos) return std::nullopt;
  at += needle.size();
  // The head keeps the CRLF that ends its last header, so the end of a found header is always
  // present.
  const auto end = head.find("\r\n", at);
  std::string value = head.substr(at, end - at);
  value.erase(0, value.find_first_not_of(" \t"));
  // Leading and trailing blanks are trimmed; a value made only of blanks ends up empty.
  value.erase(value.find_last_not_of(" \t") + 1);
  return value;
}

}  // namespace

// Appends the fixed WebSocket GUID to the key, hashes the result with SHA-1, and base64-encodes
// the 20-byte digest, which is what the server must send back as its accept value.
std::string WebSocketAccept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, 20> digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA1, text.data(), text.size(), digest.data());
  return Base64(digest.data(), digest.size());
}

Status WssHandshake(const std::string& url, const std::string& server_name,
                    const std::string& ca_pem, std::chrono::milliseconds timeout) {
  constexpr std::string_view kScheme = "wss://";
  // Only wss is accepted here, although the error text names ws too.
  if (!url.starts_with(kScheme)) return Failf("malformed ws or wss URL: {}", url);
  std::string authority = url.substr(kScheme.size());
  std::string path = "/";
  // Everything from the first slash on, query included, is the request path; without a slash the
  // path is "/".
  if (auto slash = authority.find('/'); slash != std::string::npos) {
    path = authority.substr(slash);
    authority.erase(slash);
  }
  // The Host header keeps the authority as written, while the dial uses it with :443 added when no
  // port is given.
  auto host_port = SplitHostPort(WithDefaultPort(authority));
  if (!host_port) return std::unexpected(host_port.error());

  // The TCP dial gets its own full timeout, while the TLS handshake and the exchange share
  // whatever remains until this deadline.
  const auto deadline = Clock::now() + timeout;
  auto tcp = DialTcp(host_port->first, host_port->second, timeout);
  if (!tcp) return std::unexpected(tcp.error());
  // Closes the TCP connection on every return; the TLS client, declared later, is destroyed first.
  struct CloseOnExit {
    TcpConn& conn;
    ~CloseOnExit() { conn.Close(); }
  } close_tcp{**tcp};

  auto tls = TlsClient::Handshake(**tcp, TlsClient::Options{.server_name = server_name,
                                                            .alpn = {"http/1.1"},
                                                            .ca_pem = ca_pem,
                                                            .deadline = deadline});
  if (!tls) return std::unexpected(tls.error());

  std::array<unsigned char, 16> nonce{};
  // 16 random bytes encode as a 24-character base64 key.
  gnutls_rnd(GNUTLS_RND_NONCE, nonce.data(), nonce.size());
  const std::string key = Base64(nonce.data(), nonce.size());
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + authority +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  (*tcp)->SetReadDeadline(deadline);
  (*tcp)->SetWriteDeadline(deadline);
  if (auto written = (*tls)->Write(request); !written) return written;

  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // The size check runs before each read, so the head can reach the limit plus one chunk of up
    // to 16 KiB.
    if (head.size() > kMaxResponseHead) return Fail("websocket: response head too large");
    auto chunk = (*tls)->Read();
    if (!chunk) {
      if (chunk.error().IsEndOfData())
        return Fail("websocket: bad handshake", Error::Kind::kUnexpectedEnd);
      return std::unexpected(chunk.error());
    }
    head += *chunk;
  }
  // Cuts right after the last header's CRLF, dropping the blank line and any bytes that came after
  // it.
  head.erase(head.find("\r\n\r\n") + 2);
  const auto status_end = head.find("\r\n");
  const std::string status = head.substr(0, status_end);
  // Only a status line beginning exactly with HTTP/1.1 101 is accepted.
  if (!status.starts_with("HTTP/1.1 101")) return Fail("websocket: bad handshake (" + status + ")");
  const auto accept = Header(head, "Sec-WebSocket-Accept");
  if (!accept || *accept != WebSocketAccept(key))
    return Fail("websocket: bad handshake (accept key)");
  return Ok();
}

}  // namespace tunnelcore::units
