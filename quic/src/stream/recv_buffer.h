#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "stream/byte_ring.h"
#include "stream/interval_set.h"
#include "transport_error.h"

namespace quic {

// Reassembles one ordered byte stream (a stream's receiving side or a level's CRYPTO data) from
// frames arriving in any order, duplicated or overlapping. Storage never exceeds the bound the
// caller passes with each frame, so a peer cannot make it grow beyond the window it was given.
class RecvBuffer {
 public:
  // Takes data at offset. Data ending beyond max_end fails with limit_error (FLOW_CONTROL_ERROR
  // for streams, CRYPTO_BUFFER_EXCEEDED for CRYPTO); data beyond a known final size, or a final
  // size that contradicts another or the data seen, is FINAL_SIZE_ERROR.
  std::expected<void, TransportError> Insert(std::uint64_t offset, std::span<const std::byte> data,
                                             bool fin, std::uint64_t max_end,
                                             TransportErrorCode limit_error);
  // A final size without data (RESET_STREAM), checked like a FIN.
  std::expected<void, TransportError> SetFinalSize(std::uint64_t final_size);

  // Copies in-order bytes from the read offset; returns how many.
  std::size_t Read(std::span<std::byte> out);
  // A read in two steps, so the bytes can be copied without the owner's lock: Lend lends up to
  // max in-order bytes from the read offset (their storage stays put until the lease goes),
  // Consume moves the read offset past the n of them that were taken. One lease at a time.
  // Consume returns false when the buffer was discarded in between (the discard has skipped
  // them already).
  ByteRing::Lease Lend(std::size_t max) const;
  bool Consume(std::size_t n);
  // Drops buffered bytes and ignores later data (after a reset or a local cancel).
  void Discard();

  std::size_t Readable() const;
  std::uint64_t ReadOffset() const { return read_offset_; }
  // The highest offset received so far (what flow control counts).
  std::uint64_t HighestOffset() const { return highest_; }
  std::optional<std::uint64_t> FinalSize() const { return final_size_; }
  // Every byte up to the final size has been read.
  bool Finished() const { return final_size_ && read_offset_ == *final_size_; }
  // Every byte up to the final size has arrived.
  bool AllReceived() const {
    return final_size_ && received_.ContiguousEnd(read_offset_) >= *final_size_;
  }

 private:
  ByteRing ring_;
  IntervalSet received_;
  std::uint64_t read_offset_ = 0;
  std::uint64_t highest_ = 0;
  std::optional<std::uint64_t> final_size_;
  bool discarded_ = false;
};

}  // namespace quic
