#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "pkg/conn.h"

namespace fuzz {

// A connection whose peer sends the fuzzer's bytes, in reads of at most `chunk` bytes, then ends
// its data; what is written to it is kept, so a target can look at the answers.
class FakeConn final : public tunnelcore::Conn {
 public:
  FakeConn(std::span<const std::uint8_t> input, std::size_t chunk) : input_(input), chunk_(chunk) {}

  tunnelcore::IoResult Read(std::span<std::byte> buffer) override {
    if (buffer.empty()) return tunnelcore::IoResult::Done(0);
    if (closed_) return tunnelcore::IoResult::Failed(tunnelcore::ClosedConn());
    if (offset_ == input_.size()) return tunnelcore::IoResult::Failed(tunnelcore::EndOfData());
    const std::size_t n = std::min({buffer.size(), chunk_, input_.size() - offset_});
    std::memcpy(buffer.data(), input_.data() + offset_, n);
    offset_ += n;
    return tunnelcore::IoResult::Done(n);
  }
  tunnelcore::IoResult Write(std::span<const std::byte> data) override {
    if (closed_ || write_closed_) return tunnelcore::IoResult::Failed(tunnelcore::ClosedConn());
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    return tunnelcore::IoResult::Done(data.size());
  }
  tunnelcore::Status CloseWrite() override {
    write_closed_ = true;
    return tunnelcore::Ok();
  }
  void Close() override { closed_ = true; }
  void SetReadDeadline(tunnelcore::Clock::time_point) override {}
  void SetWriteDeadline(tunnelcore::Clock::time_point) override {}

  std::string written;

 private:
  std::span<const std::uint8_t> input_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
  bool closed_ = false;
  bool write_closed_ = false;
};

// The first input byte picks the read size (1 to 256), so reads split at every place.
inline std::size_t ChunkOf(const std::uint8_t*& data, std::size_t& size) {
  if (size == 0) return 1;
  const std::size_t chunk = std::size_t{data[0]} + 1;
  ++data;
  --size;
  return chunk;
}

}  // namespace fuzz
