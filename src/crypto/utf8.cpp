/*
 * Reports the first UTF-8 problem in the bytes by walking one sequence at a time. A sequence cut
 * off by the end of the text gets the "incomplete" message. Any other ill-formed sequence gets the
 * message with its length. Both messages give the byte index where the sequence starts.
 */
#include "crypto/utf8.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace crypto {

std::optional<std::string> Utf8Error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const base::Utf8Sequence sequence = base::NextUtf8Sequence(bytes, i);
    // Truncation is tested first, so "ok\xe4\xb8" reads as incomplete at index 2 rather than as
    // ill-formed.
    if (sequence.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (!sequence.well_formed) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", sequence.length, i);
    }
    i += sequence.length;
  }
  return std::nullopt;
}

}  // namespace crypto
