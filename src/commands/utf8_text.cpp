/*
 * Measures how far the bytes stay well-formed UTF-8 by walking one sequence at a time and stopping
 * at the start of the first ill-formed one.
 */
#include "utf8_text.h"

#include "base/utf8.h"

namespace desktop {

std::size_t Utf8ValidPrefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const base::Utf8Sequence sequence = base::NextUtf8Sequence(bytes, i);
    if (!sequence.well_formed) return i;
    i += sequence.length;
  }
  return i;
}

}  // namespace desktop
