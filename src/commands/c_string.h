#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace desktop {

// A copy of `text` to hand to the core as a NUL-terminated string. A zero byte inside would cut
// the text short where the core reads it, so it is refused: "nul byte found in provided data at
// position: " and its zero-based byte position.
std::expected<std::string, std::string> MakeCString(std::string_view text);

// "CString 创建失败: " and the refusal's description: the failure text of a command.
std::string CStringFailure(const std::string& description);

}  // namespace desktop
