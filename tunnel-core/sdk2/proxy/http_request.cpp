/*
 * Reads one HTTP request from a Reader with Boost.Beast: ReadHttpRequest feeds bytes into a parser
 * until the whole message, body included, is done, then copies method, target, headers and body
 * and keeps any bytes past the request as rest. CanonicalHeaderKey and HasControlBreak are the
 * helpers the proxy uses to compare and vet header names and values.
 */
#include "sdk2/proxy/http_request.h"

#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>

#include "base/ascii.h"

namespace tunnelcore::proxy {
namespace {

namespace http = boost::beast::http;

constexpr std::size_t kReadBuffer = 4096;
// 1 MiB cap on the request head.
constexpr std::uint32_t kHeaderLimit = 1 << 20;

}  // namespace

// CR, LF or NUL; the explicit length keeps the NUL in the set.
bool HasControlBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// "x-forwarded-FOR" becomes "X-Forwarded-For": the first character and each one after '-' go upper
// case, all others lower.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? base::AsciiUpper(c) : base::AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

Result<HttpRequest> ReadHttpRequest(Reader& reader) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // plain request bodies are held whole, with no limit
  parser.eager(true);
  std::string pending;
  std::array<std::byte, kReadBuffer> chunk;
  for (;;) {
    if (!pending.empty()) {
      boost::beast::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (parser.is_done()) break;
      if (ec && ec != http::error::need_more) return Fail(ec.message());
      // Input was taken and bytes remain, so offer them again before reading more.
      if (!ec && used > 0 && !pending.empty()) continue;
    }
    IoResult r = reader.Read(chunk);
    if (r.count > 0) {
      pending.append(reinterpret_cast<const char*>(chunk.data()), r.count);
      continue;
    }
    if (r.error) {
      if (r.error->OwnKind() != Error::Kind::kEndOfData) return std::unexpected(*r.error);
      // Nothing at all is no request (the parser would take it for a complete, empty one).
      if (!parser.got_some() && pending.empty()) return std::unexpected(EndOfData());
      boost::beast::error_code ec;
      parser.put_eof(ec);
      if (ec) return Fail(ec.message());
      if (parser.is_done()) break;
      return std::unexpected(UnexpectedEnd());
    }
  }
  auto& msg = parser.get();
  HttpRequest out;
  out.method = std::string(msg.method_string());
  out.target = std::string(msg.target());
  for (const auto& field : msg) {
    std::string name(field.name_string());
    std::string value(field.value());
    if (HasControlBreak(name) || HasControlBreak(value)) {
      return Fail("malformed MIME header: control character in header");
    }
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  out.body = std::move(msg.body());
  // Bytes that followed the request, such as a CONNECT client's first data.
  out.rest.resize(pending.size());
  if (!pending.empty()) std::memcpy(out.rest.data(), pending.data(), pending.size());
  return out;
}

}  // namespace tunnelcore::proxy
