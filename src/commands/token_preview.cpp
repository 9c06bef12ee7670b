/*
 * Builds the log form of the account token: it cuts the token to at most ten bytes, then steps the
 * cut back off any UTF-8 continuation bytes.
 */
#include "token_preview.h"

#include <algorithm>

namespace desktop {
namespace {

constexpr std::size_t kPreviewBytes = 10;

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string TokenPreview(std::string_view token) {
  if (token.empty()) return "空";
  std::size_t cut = std::min(kPreviewBytes, token.size());
  while (cut > 0 && cut < token.size() && IsContinuationByte(token[cut])) --cut;
  return std::string(token.substr(0, cut)) + "...";
}

}  // namespace desktop
