#pragma once

#include <string_view>

namespace cf_proxy {

// The standard reason phrase of a status code, or "Unknown" for a code without one.
std::string_view ReasonPhrase(int status);

}  // namespace cf_proxy
