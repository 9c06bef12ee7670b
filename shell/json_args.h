#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace shell {

// The page's argument text as a JSON object. A key given twice in one object, or anything but
// an object, is refused, so no two readers can see different values for one argument.
std::expected<nlohmann::json, std::string> ParseArgs(std::string_view text);

}  // namespace shell
