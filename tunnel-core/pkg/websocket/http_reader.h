#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <span>
#include <string>

#include "pkg/conn.h"

namespace tunnelcore::websocket {

// Feeds bytes from the stream to a Beast parser until the message header is complete and
// returns the bytes read beyond it. Header size is bounded by the parser's own limit (8 KiB).
template <typename Parser>
Result<std::string> ReadHttpHeader(Conn& conn, Parser& parser) {
  std::string buf;
  std::array<char, 4096> chunk;
  for (;;) {
    IoResult r = conn.Read(std::as_writable_bytes(std::span(chunk)));
    if (r.count > 0) {
      buf.append(chunk.data(), r.count);
      boost::beast::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(buf), ec);
      if (parser.is_header_done()) return buf.substr(used);
      if (ec && ec != boost::beast::http::error::need_more) {
        return Fail("malformed HTTP message: " + ec.message());
      }
      buf.erase(0, used);
      continue;
    }
    if (r.error) {
      if (r.error->IsEndOfData()) return std::unexpected(UnexpectedEnd());
      return std::unexpected(*r.error);
    }
  }
}

}  // namespace tunnelcore::websocket
