#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace mmdbgen {

// The labels derived here rather than taken from a country source: PRIVATE for the private and
// unique-local networks, CLOUDFLARE for the edge's published IPv4 ranges. Inserted after the
// country data, so they win where they overlap it.
const std::vector<std::pair<std::string_view, std::string_view>>& DerivedLabels();

}  // namespace mmdbgen
