/*
 * Parses the page's argument text while the parser callback records the keys of each open object,
 * so a key repeated within one object is caught. Invalid JSON is reported first, then a duplicate,
 * then a result that is not an object.
 */
#include "json_args.h"

#include <set>
#include <vector>

namespace shell {

std::expected<nlohmann::json, std::string> ParseArgs(std::string_view text) {
  using nlohmann::json;
  // A stack of key sets, one per open object, so {"a":1,"b":{"a":2}} is accepted.
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto check = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        // Only the first duplicate found is named in the error.
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  json args = json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (args.is_discarded()) {
    return std::unexpected(std::string("arguments are not valid JSON"));
  }
  if (!duplicate.empty()) {
    return std::unexpected("duplicate argument `" + duplicate + "`");
  }
  if (!args.is_object()) {
    return std::unexpected(std::string("arguments must be a JSON object"));
  }
  return args;
}

}  // namespace shell
