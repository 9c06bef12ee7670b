/*
 * Runs the HTTP/1.1 WebSocket upgrade over a connection that is already open. The client sends a
 * GET with a random key, parses the reply with Beast through ReadHttpHeader, and checks the 101
 * status, the Upgrade and Connection tokens, the accept value, and that no extension or
 * subprotocol was chosen. The server parses the request, gathers its headers into a map with
 * lowercased names, checks it, and answers 400 or 101. Both sides share AcceptKey and Base64, and
 * both hand back bytes read past the header so no early frame is lost.
 */
#include "pkg/websocket/handshake.h"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <sstream>

#include "base/ascii.h"
#include "http_reader.h"

namespace tunnelcore::websocket {
namespace {

namespace http = boost::beast::http;

// The fixed value the WebSocket handshake appends to the client's key before hashing.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// True when the comma-separated header value holds the token (case-insensitive).
std::string_view Sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Both strings are lowercased, the value is split on commas, and each part is trimmed; for
// example, "keep-alive, Upgrade" matches "upgrade" on its second part. The start <= size test
// still checks the empty last part after a trailing comma, and also the single empty part of an
// empty value.
bool HasToken(boost::beast::string_view value, std::string_view token) {
  const std::string v = base::AsciiLower(Sv(value));
  const std::string t = base::AsciiLower(token);
  std::size_t start = 0;
  while (start <= v.size()) {
    std::size_t end = v.find(',', start);
    if (end == std::string::npos) end = v.size();
    std::string_view part(v.data() + start, end - start);
    if (base::TrimAscii(part) == t) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Standard padded base64, with 3 bytes becoming 4 characters: a 16-byte nonce gives 5 full groups
// plus 2 characters and "==" (24 characters), and a 20-byte digest gives 6 groups plus 3
// characters and "=" (28 characters).
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    // The third character exists only when 2 bytes are left over; otherwise it is padding.
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// SHA-1 of the key plus kGuid gives 20 bytes, which become 28 base64 characters; the server sends
// this value and the client recomputes it to compare.
std::string AcceptKey(const std::string& key) {
  const std::string input = key + std::string(kGuid);
  std::array<unsigned char, 20> digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA1, input.data(), input.size(), digest.data());
  return Base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<std::string> ClientHandshake(Conn& conn, const std::string& host, const std::string& path) {
  std::array<unsigned char, 16> nonce{};
  // 16 bytes from GnuTLS's nonce generator become the 24-character key.
  gnutls_rnd(GNUTLS_RND_NONCE, nonce.data(), nonce.size());
  const std::string key =
      Base64(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));

  // 11 is Beast's code for HTTP/1.1.
  http::request<http::empty_body> req{http::verb::get, path, 11};
  req.set(http::field::host, host);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  std::ostringstream os;
  os << req;
  if (auto st = WriteAll(conn, AsBytes(os.str())); !st) return std::unexpected(st.error());

  http::response_parser<http::empty_body> parser;
  // rest holds bytes read past the response header, which may already include frames from the
  // server, so they are returned rather than dropped.
  auto rest = ReadHttpHeader(conn, parser);
  if (!rest) return WrapFail("websocket: reading the handshake response: ", rest.error());
  const auto& res = parser.get();
  if (res.result() != http::status::switching_protocols) {
    return Failf("websocket: bad handshake: {} {}", res.result_int(), std::string(res.reason()));
  }
  if (!HasToken(res[http::field::upgrade], "websocket") ||
      !HasToken(res[http::field::connection], "upgrade")) {
    return Fail("websocket: bad handshake: no upgrade to websocket");
  }
  // The expected value comes from the key this call just sent.
  if (res[http::field::sec_websocket_accept] != AcceptKey(key)) {
    return Fail("websocket: bad handshake: wrong Sec-WebSocket-Accept");
  }
  // No extension or subprotocol was offered, so any choice the server makes is refused.
  if (!res[http::field::sec_websocket_extensions].empty() ||
      !res[http::field::sec_websocket_protocol].empty()) {
    return Fail(
        "websocket: bad handshake: server chose an extension or subprotocol we did not offer");
  }
  return std::move(*rest);
}

Result<UpgradeRequest> ServerHandshake(Conn& conn) {
  http::request_parser<http::empty_body> parser;
  auto rest = ReadHttpHeader(conn, parser);
  if (!rest) return WrapFail("websocket: reading the upgrade request: ", rest.error());
  const auto& req = parser.get();
  UpgradeRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  // Header names are lowercased, and repeated names are joined with ", " into one entry; for
  // example, Connection lines "keep-alive" and "Upgrade" become "keep-alive, Upgrade".
  for (const auto& field : req) {
    std::string name = base::AsciiLower(Sv(field.name_string()));
    auto [it, fresh] = out.headers.emplace(name, std::string(field.value()));
    if (!fresh) it->second += ", " + std::string(field.value());
  }
  out.prefetched = std::move(*rest);

  const std::string key(req[http::field::sec_websocket_key]);
  std::string problem;
  if (req.method() != http::verb::get)
    problem = "method is not GET";
  else if (!HasToken(req[http::field::upgrade], "websocket"))
    problem = "no Upgrade: websocket";
  else if (!HasToken(req[http::field::connection], "upgrade"))
    problem = "no Connection: upgrade";
  else if (req[http::field::sec_websocket_version] != "13")
    problem = "version is not 13";
  else if (key.empty())
    problem = "no Sec-WebSocket-Key";
  // Only the first failed check is named, and the 400 reply is sent without checking whether its
  // write succeeded.
  if (!problem.empty()) {
    (void)WriteAll(conn, AsBytes("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                                 "Connection: close\r\n\r\n"));
    return Failf("websocket: bad upgrade request: {}", problem);
  }
  // The reply names no extension or subprotocol.
  const std::string answer = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      AcceptKey(key));
  if (auto st = WriteAll(conn, AsBytes(answer)); !st) return std::unexpected(st.error());
  // out carries prefetched bytes, so frames the client sent right after its request are not lost.
  return out;
}

}  // namespace tunnelcore::websocket
