#pragma once

#include <string>
#include <string_view>

namespace desktop {

// How the account token appears in the log: "空" when empty, else at most its first 10 bytes,
// cut back so no character is split, and "...".
std::string TokenPreview(std::string_view token);

}  // namespace desktop
