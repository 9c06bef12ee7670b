/*
 * Reads string arguments from the parsed argument object; each error text names the argument and
 * becomes the page's rejection.
 */
#include "plugin.h"

namespace shell {

std::expected<std::string, std::string> TextArg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) {
    return std::unexpected(std::string("missing required argument `") + key + "`");
  }
  if (!it->is_string()) {
    return std::unexpected(std::string("argument `") + key + "` must be a string");
  }
  return it->get<std::string>();
}

std::expected<std::string, std::string> OptionalTextArg(const nlohmann::json& args,
                                                        const char* key) {
  auto it = args.find(key);
  // Null counts as absent and gives the empty text; any other non-string is refused through
  // TextArg.
  if (it == args.end() || it->is_null()) {
    return std::string();
  }
  return TextArg(args, key);
}

}  // namespace shell
