#include "app_hooks/second_instance.h"

#include <fmt/format.h>

#include <cctype>

#include "base/ascii.h"

namespace desktop {
namespace {

// A text in the usual debug form: quoted, with quotes, backslashes and controls escaped.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

nlohmann::ordered_json ToJson(const Payload& payload) {
  nlohmann::ordered_json json;
  json["args"] = payload.args;
  json["cwd"] = payload.cwd;
  return json;
}

std::string SecondInstanceLine(std::string_view product, const std::vector<std::string>& args,
                               std::string_view cwd) {
  std::string list = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) list += ", ";
    list += Quoted(args[i]);
  }
  list += "]";
  return fmt::format("实例{}, {}, {}\n", product, list, cwd);
}

std::vector<std::string> ProtocolArguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    if (arg.size() >= kDeepLinkPrefix.size() && arg.starts_with(kDeepLinkPrefix)) {
      out.push_back(arg);
    }
  }
  return out;
}

std::vector<std::string> DeepLinkArguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    const std::size_t colon = arg.find(':');
    // The first colon must sit right after the seven scheme letters, so "ostrand:x" passes even
    // without "//", while "ostrandx:y" and arguments with no colon (npos) are skipped.
    if (colon != kDeepLinkScheme.size()) continue;
    if (base::AsciiEqualFold(std::string_view(arg).substr(0, colon), kDeepLinkScheme)) {
      out.push_back(arg);
    }
  }
  return out;
}

void emit_deep_links(AppHandle& app, const std::vector<std::string>& args) {
  std::vector<std::string> links = DeepLinkArguments(args);
  // Nothing is emitted when no argument is a link; otherwise the payload is a JSON array of the
  // links.
  if (!links.empty())
    app.Emit("deep-link://new-url",
             nlohmann::json(links).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void on_second_instance(WindowOps& window, AppHandle& app, std::string_view product,
                        const std::vector<std::string>& args, const std::string& cwd,
                        std::ostream& out) {
  // Flushed so the line is written out before any event is sent.
  out << SecondInstanceLine(product, args, cwd) << std::flush;
  if (window.Exists(kMainWindow)) {
    (void)window.Show();
    (void)window.Unminimise();
    (void)window.SetFocus();
    // Links are sent only when the window exists, but "single-instance" below is sent either way.
    for (const auto& link : ProtocolArguments(args)) {
      app.Emit("protocol-received",
               nlohmann::json(link).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  // ordered_json keeps "args" before "cwd", giving for example {"args":["a"],"cwd":"/tmp"}.
  app.Emit("single-instance",
           ToJson(Payload{args, cwd})
               .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace desktop
