#include "http_response_relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "sdk2/proxy/http_request.h"

namespace tunnelcore::proxy {
namespace {

namespace http = boost::beast::http;
using Parser = http::response_parser<http::buffer_body>;

constexpr std::size_t kChunk = 32 * 1024;

std::string_view Sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Bytes read from the origin and not yet parsed, refilled on demand.
struct Source {
  Reader& reader;
  std::string pending;
  bool ended = false;

  // Reads more; false at the end of data, an error for anything else.
  Result<bool> Fill() {
    std::array<std::byte, kChunk> chunk;
    IoResult r = reader.Read(chunk);
    if (r.count > 0) {
      pending.append(reinterpret_cast<const char*>(chunk.data()), r.count);
      return true;
    }
    if (r.error && r.error->OwnKind() == Error::Kind::kEndOfData) {
      ended = true;
      return false;
    }
    return std::unexpected(r.error.value_or(Error("read returned nothing")));
  }
};

// The header names listed in the response's Connection fields, in canonical form.
std::vector<std::string> ConnectionOptions(const http::response<http::buffer_body>& res) {
  std::vector<std::string> names;
  for (const auto& field : res) {
    if (CanonicalHeaderKey(Sv(field.name_string())) != "Connection") continue;
    std::string_view rest = Sv(field.value());
    while (!rest.empty()) {
      auto comma = std::min(rest.find(','), rest.size());
      std::string_view token = rest.substr(0, comma);
      rest.remove_prefix(std::min(comma + 1, rest.size()));
      token = base::TrimAscii(token);
      if (token.empty()) continue;
      names.push_back(CanonicalHeaderKey(token));
    }
  }
  return names;
}

Status ReadResponseHead(Source& src, Parser& parser) {
  while (!parser.is_header_done()) {
    if (!src.pending.empty()) {
      boost::beast::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(src.pending), ec);
      src.pending.erase(0, used);
      if (parser.is_header_done()) break;
      if (ec && ec != http::error::need_more) return Fail(ec.message());
      if (!ec && used > 0) continue;
    }
    auto more = src.Fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(UnexpectedEnd());
  }
  return Ok();
}

}  // namespace

Status RelayHttpResponse(Reader& origin, Writer& client, bool head_request) {
  Source src{origin, {}, false};
  std::optional<Parser> parser;
  for (;;) {
    parser.emplace();
    parser->body_limit(boost::none);
    parser->skip(head_request);
    if (auto st = ReadResponseHead(src, *parser); !st) return st;
    unsigned status = parser->get().result_int();
    if (status / 100 != 1 || status == 101) break;
    // An interim answer: its head is all there is; the real response follows.
  }

  const auto& res = parser->get();
  // The origin's connection options speak of its connection to us, not of the client's: the
  // client's ends with this response, and the head says so, or a client told "keep-alive" would
  // send its next request into a closed connection.
  const std::vector<std::string> options = ConnectionOptions(res);
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.result_int(), Sv(res.reason()));
  for (const auto& field : res) {
    std::string name = CanonicalHeaderKey(Sv(field.name_string()));
    if (name == "Transfer-Encoding" || name == "Connection" || name == "Keep-Alive") continue;
    if (std::find(options.begin(), options.end(), name) != options.end()) continue;
    head += fmt::format("{}: {}\r\n", name, Sv(field.value()));
  }
  head += "Connection: close\r\n\r\n";
  if (auto st = WriteAll(client, AsBytes(head)); !st) return st;

  std::array<char, kChunk> out;
  while (!parser->is_done()) {
    auto& body = parser->get().body();
    body.data = out.data();
    body.size = out.size();
    bool progressed = false;
    if (!src.pending.empty()) {
      boost::beast::error_code ec;
      std::size_t used = parser->put(boost::asio::buffer(src.pending), ec);
      src.pending.erase(0, used);
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (ec) return Fail(ec.message());
      std::size_t produced = out.size() - body.size;
      if (produced > 0) {
        if (auto st = WriteAll(client, std::as_bytes(std::span(out.data(), produced))); !st) {
          return st;
        }
      }
      progressed = used > 0 || produced > 0;
    }
    if (parser->is_done() || (progressed && !src.pending.empty())) continue;
    auto more = src.Fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      boost::beast::error_code ec;
      parser->put_eof(ec);
      if (ec) return Fail(ec.message());
      break;
    }
  }
  return Ok();
}

}  // namespace tunnelcore::proxy
