#pragma once

#include <cstddef>
#include <span>

namespace tunnelcore::proxy {

// Tells, from the bytes a local connection has sent so far, whether its request is whole: the
// SOCKS5 greeting and request (with the CONNECT target), or an HTTP request head. Fed the whole
// head after each read; holds only how far an HTTP head was already searched. It reads no
// socket, so the waiting for these bytes can happen in one poll loop for all connections.
class RequestHeadScanner {
 public:
  struct Progress {
    // SOCKS5: greeting and method list are in, so the method selection is due.
    bool greeted = false;
    // The request is whole, or it can no longer become a valid one: either way its handler can
    // now read what it needs without waiting, and answers it.
    bool complete = false;
  };

  Progress Scan(std::span<const std::byte> head);

 private:
  Progress ScanSocks5(std::span<const std::byte> head) const;
  bool ScanHttp(std::span<const std::byte> head);

  std::size_t searched_ = 0;
};

}  // namespace tunnelcore::proxy
