/*
 * Bytes already held in buf_ are handed out first and in order, and only then are reads passed to
 * the connection, so nothing collected before the handler started is lost or reordered.
 */
#include "sdk2/proxy/conn_reader.h"

#include <algorithm>
#include <cstring>

namespace tunnelcore::proxy {

IoResult ConnReader::Read(std::span<std::byte> buffer) {
  if (buffer.empty()) return IoResult::Done(0);
  {
    std::lock_guard lock(mu_);
    if (offset_ < buf_.size()) {
      std::size_t n = std::min(buffer.size(), buf_.size() - offset_);
      std::memcpy(buffer.data(), buf_.data() + offset_, n);
      offset_ += n;
      // Once the held bytes are used up, their memory is released and later reads go straight to
      // the connection.
      if (offset_ == buf_.size()) {
        buf_.clear();
        buf_.shrink_to_fit();
        offset_ = 0;
      }
      return IoResult::Done(n);
    }
  }
  return conn_->Read(buffer);
}

// Returns null while held bytes remain, so the bare connection is given out only when reading it
// directly skips nothing.
std::shared_ptr<Conn> ConnReader::Drained() {
  std::lock_guard lock(mu_);
  return offset_ < buf_.size() ? nullptr : conn_;
}

}  // namespace tunnelcore::proxy
