/*
 * Loads a rule file into the core, or clears the core's rules. ReadRuleFile resolves the path
 * inside the application data directory, bounds the size, reads the bytes and requires UTF-8.
 * enable_route_rule then makes a C-string copy and hands its pointer and length to the core.
 */
#include "commands/rule_commands.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "c_string.h"
#include "commands/core_functions.h"
#include "desktop/log.h"
#include "desktop/paths.h"
#include "utf8_text.h"

namespace desktop {
namespace {

// The core takes the text's length as a signed 32-bit count.
constexpr std::uintmax_t kMaxRuleBytes = INT_MAX;

std::string ReadFailure(const std::string& description) {
  return "读取规则文件失败: " + description;
}

std::expected<std::string, std::string> ReadRuleFile(const std::string& path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(ReadFailure(ec.message()));
  // The resolved path is the one read, so a link changed after the check cannot lead outside.
  const auto resolved = ResolveInside(absolute, AppDataDir());
  if (!resolved) return std::unexpected(ReadFailure("path outside the application data directory"));
  const auto size = std::filesystem::file_size(*resolved, ec);
  if (ec) return std::unexpected(ReadFailure(ec.message()));
  // Checking the size before opening keeps an oversized file from being read into memory at all.
  if (size > kMaxRuleBytes) return std::unexpected(ReadFailure("file too large"));
  std::ifstream in(*resolved, std::ios::binary);
  if (!in) return std::unexpected(ReadFailure(std::strerror(errno)));
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(ReadFailure(std::strerror(errno)));
  // The file may have grown since its size was taken.
  if (text.size() > kMaxRuleBytes) return std::unexpected(ReadFailure("file too large"));
  if (!IsUtf8(text)) return std::unexpected(ReadFailure("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

CommandResult enable_route_rule(const std::string& rule_path) {
  DLOG_INFO(log::kApp, "启用分流规则");
  // With an empty path the command succeeds with nothing read and the core untouched.
  if (rule_path.empty()) return nullptr;
  DLOG_INFO(log::kApp, "启用规则文件: {}", rule_path);
  auto text = ReadRuleFile(rule_path);
  if (!text) return std::unexpected(text.error());
  DLOG_INFO(log::kApp, "规则文件内容: {}", *text);
  // A zero byte inside the text makes MakeCString fail, so rule text reaches the core only when it
  // holds none.
  auto copy = MakeCString(*text);
  if (!copy) return std::unexpected(CStringFailure(copy.error()));
  // The int cast cannot overflow, because the text was limited to INT_MAX bytes while it was read.
  Core()->enable_rule(copy->data(), static_cast<int>(copy->size()));
  return nullptr;
}

CommandResult disable_route_rule() {
  DLOG_INFO(log::kApp, "停止分流规则");
  Core()->disable_rule();
  return nullptr;
}

}  // namespace desktop
