/*
 * Runs the node speed and reachability diagnostics through one shared path, RunTest. That path
 * registers the units event callback on the first use and copies the JSON into a C string. It then
 * calls the chosen core function through a member pointer, copies the reply, hands it back to the
 * core's release function, and returns the text. It fails only on four conditions: a zero byte in
 * the input, a null reply, or a reply that is not UTF-8. Every other reply, empty or not, is
 * returned as text.
 */
#include "commands/diagnostics_commands.h"

#include <cstring>

#include "c_string.h"
#include "commands/core_events.h"
#include "commands/core_functions.h"
#include "commands/state.h"
#include "desktop/log.h"
#include "utf8_text.h"

namespace desktop {
namespace {

using TestFunction = char* (*)(char*);

// The flag is read and set under its lock, so concurrent first calls register exactly once. It is
// never reset, so later calls return at once.
void RegisterOnce(const CoreFunctions& core) {
  auto registered = UNITS_INIT_CALLED.Lock();
  if (*registered) return;
  DLOG_INFO(log::kApp, "初始化 Units 事件回调函数...");
  core.set_units_event_callback(&units_event_callback);
  *registered = true;
  DLOG_INFO(log::kApp, "Units 事件回调函数初始化完成");
}

CommandResult RunTest(const std::string& json_str, std::string_view name,
                      TestFunction CoreFunctions::*function) {
  const auto core = Core();
  RegisterOnce(*core);
  DLOG_INFO(log::kApp, "{} 接收到的 JSON 字符串: {}", name, json_str);
  DLOG_INFO(log::kApp, "JSON 字符串长度: {} 字节", json_str.size());
  auto input = MakeCString(json_str);
  if (!input) return std::unexpected(CStringFailure(input.error()));
  DLOG_INFO(log::kApp, "正在调用 {} C 函数...", name);
  // The member pointer selects which diagnostic is called. Both commands share every other step.
  char* reply = ((*core).*function)(input->data());
  DLOG_INFO(log::kApp, "{} C 函数调用完成，返回指针: {}", name, fmt::ptr(reply));
  // A null reply is reported without calling release_reply.
  if (reply == nullptr) {
    const std::string text = fmt::format("{} 返回空指针", name);
    DLOG_ERROR(log::kApp, "{}", text);
    return std::unexpected(text);
  }
  // The reply is copied before it is released, because release frees the memory. Validation
  // happens after the release, so even a non-UTF-8 reply is released exactly once.
  std::string text(reply, std::strlen(reply));
  core->release_reply(reply);
  if (!IsUtf8(text)) {
    DLOG_ERROR(log::kApp, "无法解析 {} 返回结果: {}", name,
               fmt::format("invalid utf-8 sequence from index {}", Utf8ValidPrefix(text)));
    return std::unexpected(fmt::format("无法解析 {} 返回结果", name));
  }
  DLOG_INFO(log::kApp, "{} 返回结果: {}", name, text);
  return text;
}

}  // namespace

CommandResult node_speed_test(const std::string& json_str) {
  return RunTest(json_str, "NodeSpeedTest", &CoreFunctions::node_speed_test);
}

CommandResult net_reach_test(const std::string& json_str) {
  return RunTest(json_str, "NetReachTest", &CoreFunctions::net_reach_test);
}

}  // namespace desktop
