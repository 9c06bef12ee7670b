#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app_hooks/window_hooks.h"
#include "desktop/app_handle.h"

namespace desktop {

inline constexpr std::string_view kDeepLinkPrefix = "ostrand://";
inline constexpr std::string_view kDeepLinkScheme = "ostrand";

// The payload of "single-instance", keys in this order.
struct Payload {
  std::vector<std::string> args;
  std::string cwd;
};
nlohmann::ordered_json ToJson(const Payload& payload);

// "实例" + product + ", " + the arguments as a bracketed list of quoted texts + ", " + cwd + "\n".
std::string SecondInstanceLine(std::string_view product, const std::vector<std::string>& args,
                               std::string_view cwd);

// Arguments that begin byte-wise with "ostrand://" (the exact prefix counts).
std::vector<std::string> ProtocolArguments(const std::vector<std::string>& args);
// Arguments whose URL scheme is "ostrand" in any letter case (what the deep-link plugin takes).
std::vector<std::string> DeepLinkArguments(const std::vector<std::string>& args);

// The deep-link plugin's part of a second start: "deep-link://new-url" with the links, when any.
void emit_deep_links(AppHandle& app, const std::vector<std::string>& args);

// A second start handed over `args` and `cwd`: the standard-output line, the window brought
// forward, "protocol-received" per link (only when the window exists), then "single-instance".
void on_second_instance(WindowOps& window, AppHandle& app, std::string_view product,
                        const std::vector<std::string>& args, const std::string& cwd,
                        std::ostream& out);

}  // namespace desktop
