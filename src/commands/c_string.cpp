/*
 * Copies text for the core only when it holds no zero byte, and otherwise reports the byte's
 * position; CStringFailure adds the command failure prefix.
 */
#include "c_string.h"

#include <fmt/format.h>

namespace desktop {

std::expected<std::string, std::string> MakeCString(std::string_view text) {
  if (const std::size_t zero = text.find('\0'); zero != std::string_view::npos)
    return std::unexpected(fmt::format("nul byte found in provided data at position: {}", zero));
  return std::string(text);
}

std::string CStringFailure(const std::string& description) {
  return "CString 创建失败: " + description;
}

}  // namespace desktop
