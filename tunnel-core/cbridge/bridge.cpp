#include "cbridge/bridge.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "cbridge/units_bridge.h"
#include "sdk2/rule_bridge.h"
#include "sdk2/sdk2.h"

namespace {

using tunnelcore::event::EventListener;

std::string Copy(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// A NUL-terminated copy from the C allocator; the process ends when none can be had.
char* CDup(const std::string& text) {
  char* block = static_cast<char*>(std::malloc(text.size() + 1));
  if (block == nullptr) std::abort();
  std::memcpy(block, text.data(), text.size());
  block[text.size()] = '\0';
  return block;
}

struct FreeBlock {
  void operator()(char* block) const { std::free(block); }
};
using Block = std::unique_ptr<char, FreeBlock>;

// The copies are freed even when the host's callback ends its own thread.
template <typename Trigger>
void Deliver(Trigger trigger, const std::string& type, const std::string& data) {
  const Block type_block(CDup(type));
  const Block data_block(CDup(data));
  trigger(type_block.get(), data_block.get());
}

class ffiEventListener final : public EventListener {
 public:
  void OnEvent(const std::string& type, const std::string& data) override {
    Deliver(trigger_event_callback, type, data);
  }
};

class unitsFfiEventListener final : public tunnelcore::units::event::EventListener {
 public:
  void OnUnitsEvent(const std::string& type, const std::string& data) override {
    Deliver(trigger_units_event_callback, type, data);
  }
};

// No C++ exception may cross into the host. Not noexcept: the unwind of a thread the host ends
// inside a callback must pass through (under noexcept it would terminate the process).
// The forced unwind's handler binds no object; UndefinedBehaviorSanitizer would take that for a
// null reference.
template <typename F, typename Fallback>
__attribute__((no_sanitize("null"))) auto Guard(F&& body, Fallback&& on_failure)
    -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tunnel core: %s\n", e.what());
  } catch (abi::__forced_unwind&) {
    // The host is ending this thread (pthread_exit, cancellation) from inside a callback: let it
    // end; swallowing the unwind aborts the process.
    throw;
  } catch (...) {
    std::fprintf(stderr, "tunnel core: unknown failure\n");
  }
  return on_failure();
}

template <typename F>
void GuardVoid(F&& body) {
  Guard(
      [&] {
        body();
        return 0;
      },
      [] { return 0; });
}

}  // namespace

extern "C" {

void SetEventCallback(EventCallback callback) {
  GuardVoid([&] {
    set_event_callback(callback);
    tunnelcore::sdk2::SetEventListener(std::make_shared<ffiEventListener>());
  });
}

void Init(void) {
  GuardVoid([] { tunnelcore::sdk2::Init(); });
}

void EnableRule(void* rule_text, int length) {
  GuardVoid([&] {
    if (length < 0) {
      tunnelcore::sdk2::RefuseRuleText("invalid rule text length: " + std::to_string(length));
      return;
    }
    std::string text;
    if (length > 0 && rule_text != nullptr)
      text.assign(static_cast<const char*>(rule_text), length);
    tunnelcore::sdk2::EnableRule(text);
  });
}

void DisableRule(void) {
  GuardVoid([] { tunnelcore::sdk2::DisableRule(); });
}

int StartTunnel(char* servers, char* token) {
  return Guard(
      [&] {
        const std::string s = Copy(servers);
        const std::string t = Copy(token);
        return tunnelcore::sdk2::StartTunnel(s, t).has_value() ? 0 : 1;
      },
      [] { return 1; });
}

void StopTunnel(void) {
  GuardVoid([] { tunnelcore::sdk2::StopTunnel(); });
}

long long GetUploadSpeed(void) { return tunnelcore::sdk2::GetUploadSpeed(); }
long long GetDownloadSpeed(void) { return tunnelcore::sdk2::GetDownloadSpeed(); }

void SetUnitsEventCallback(EventCallback callback) {
  GuardVoid([&] {
    set_units_event_callback(callback);
    tunnelcore::cbridge::RegisterUnitsListener(std::make_shared<unitsFfiEventListener>());
  });
}

char* NodeSpeedTest(char* nodes_json) {
  return Guard([&] { return CDup(tunnelcore::cbridge::NodeSpeedTestText(Copy(nodes_json))); },
               [] { return CDup(""); });
}

char* NetReachTest(char* nodes_json) {
  return Guard([&] { return CDup(tunnelcore::cbridge::NetReachTestText(Copy(nodes_json))); },
               [] { return CDup(""); });
}

}  // extern "C"
