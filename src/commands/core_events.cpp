#include "commands/core_events.h"

#include <cxxabi.h>

#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/authority.h"
#include "commands/state.h"
#include "utf8_text.h"

namespace desktop {
namespace {

thread_local ConnectAttemptMark* current_attempt = nullptr;

std::string Read(const char* text, const char* if_null, const char* if_not_utf8) {
  if (text == nullptr) return if_null;
  std::string_view bytes(text, std::strlen(text));
  if (!IsUtf8(bytes)) return if_not_utf8;
  return std::string(bytes);
}

std::string Tagged(const std::string& type, const std::string& data) {
  return "[" + type + "] " + data;
}

std::string JsonText(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The emit itself never fails; a handle that throws anyway gets the failure line, and nothing
// crosses back into the core. A thread being ended (pthread_exit, cancellation) is let end:
// swallowing its unwind aborts the process. The unwind's handler binds no object, which
// UndefinedBehaviorSanitizer would take for a null reference.
template <typename OnFailure>
__attribute__((no_sanitize("null"))) bool Emit(AppHandle& handle, std::string_view event,
                                               const std::string& text, OnFailure on_failure) {
  try {
    handle.Emit(event, JsonText(text));
    return true;
  } catch (const std::exception& e) {
    on_failure(e.what());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    on_failure("unknown error");
  }
  return false;
}

void ForwardConnected(const std::string& type, const std::string& data) {
  ConnectAttemptMark::RecordConnected();
  DLOG_INFO(log::kApp, "{}", Tagged(type, data));
  if (data.empty()) return;
  const std::string domain = ConnectedDomain(data);
  DLOG_INFO(log::kApp, "提取到连接域名: {}", domain);
  auto handle = APP_HANDLE.Lock();
  if (!*handle) {
    DLOG_ERROR(log::kApp, "AppHandle 尚未初始化");
    return;
  }
  if (Emit(**handle, "tunnel-connected", domain,
           [](const char* what) { DLOG_ERROR(log::kApp, "发送隧道连接事件失败: {}", what); })) {
    DLOG_INFO(log::kApp, "成功发送隧道连接事件: {}", domain);
  }
}

void ForwardLog(const std::string& type, const std::string& data) {
  const std::string text = Tagged(type, data);
  {
    auto handle = APP_HANDLE.Lock();
    if (*handle) {
      Emit(**handle, "all-logs", text,
           [](const char* what) { DLOG_ERROR(log::kApp, "发送日志事件失败: {}", what); });
    }
  }
  DLOG_AT_(EventLogLevel(type), log::kApp, "{}", text);
}

void ForwardUnits(const std::string& type, const std::string& data) {
  const std::string text = Tagged(type, data);
  {
    auto handle = APP_HANDLE.Lock();
    if (!*handle) {
      DLOG_ERROR(log::kApp, "AppHandle 尚未初始化（units 事件）");
    } else if (Emit(**handle, "units-event", text, [](const char* what) {
                 DLOG_ERROR(log::kApp, "发送 units 事件失败: {}", what);
               })) {
      DLOG_INFO(log::kApp, "成功发送 units 事件: {}", text);
    }
  }
  DLOG_AT_(EventLogLevel(type), log::kApp, "[UNITS]{}", text);
}

}  // namespace

log::Level EventLogLevel(std::string_view type) {
  if (type == "error" || type == "ERROR") return log::Level::Error;
  if (type == "warn" || type == "WARN" || type == "warning" || type == "WARNING")
    return log::Level::Warn;
  if (type == "debug" || type == "DEBUG") return log::Level::Debug;
  return log::Level::Info;
}

std::string ConnectedDomain(std::string_view data) {
  // A text without a host before its port stays whole.
  const std::string_view host = base::SplitHostAndPort(data).host;
  return std::string(host.empty() ? data : host);
}

ConnectAttemptMark::ConnectAttemptMark(std::function<void()> begun)
    : begun_(std::move(begun)), previous_(current_attempt) {
  current_attempt = this;
}
ConnectAttemptMark::~ConnectAttemptMark() { current_attempt = previous_; }

void ConnectAttemptMark::RecordBegun() {
  if (current_attempt == nullptr || !current_attempt->begun_) return;
  std::exchange(current_attempt->begun_, nullptr)();
}

void ConnectAttemptMark::RecordConnected() {
  if (current_attempt != nullptr) current_attempt->connected_ = true;
}

__attribute__((no_sanitize("null"))) void event_callback(char* event_type, char* data) {
  try {
    const std::string type = Read(event_type, "unknown", "invalid_tag");
    const std::string text = Read(data, "empty", "invalid_event");
    if (type == "tunnel_conned_success") {
      ForwardConnected(type, text);
    } else {
      if (type == "debug" && text == kStartBegunEvent) ConnectAttemptMark::RecordBegun();
      ForwardLog(type, text);
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: let it end
  } catch (...) {
    // Nothing may cross back into the core; the event is dropped.
  }
}

__attribute__((no_sanitize("null"))) void units_event_callback(char* event_type, char* data) {
  try {
    ForwardUnits(Read(event_type, "unknown", "invalid_tag"), Read(data, "empty", "invalid_event"));
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: let it end
  } catch (...) {
    // Nothing may cross back into the core; the event is dropped.
  }
}

}  // namespace desktop
