#pragma once

// The stand-in's seam for tests: which settings store it writes to, a record of every system call
// it received, and faults. Production never calls these; it uses the user's default store.
#ifndef _WIN32

#include <cstdint>
#include <string>
#include <vector>

namespace sysproxy::standin {

enum class Function { RegOpenKeyExW, RegQueryValueExW, RegCloseKey, InternetSetOptionW };

struct OptionRecord {
  std::uint32_t option = 0;
  std::uint32_t value = 0;  // INTERNET_PER_CONN_FLAGS
  std::string text;         // server and bypass texts, UTF-8
  bool text_null = false;
};

struct CallRecord {
  Function function{};
  std::string name;          // sub key or value name
  std::uint32_t option = 0;  // InternetSetOptionW's option, RegOpenKeyExW's access mask
  bool handle_null = true;   // InternetSetOptionW's internet handle
  bool buffer_null = true;
  std::uint32_t buffer_length = 0;
  // The option list of INTERNET_OPTION_PER_CONNECTION_OPTION.
  std::uint32_t list_size = 0;
  bool connection_null = true;
  std::uint32_t option_count = 0;
  std::uint32_t option_error = 0;
  std::vector<OptionRecord> options;
  // A fault made this call fail with this last error.
  bool failed = false;
  std::uint32_t last_error = 0;
};

// Uses this GSettings backend (a GSettingsBackend*, e.g. g_memory_settings_backend_new()) from
// now on; nullptr returns to the default store. The stand-in keeps its own reference.
void UseSettingsBackend(void* gsettings_backend);

std::vector<CallRecord> Calls();
void ClearCalls();

// The nth call of `function` from now on (1 = the next) fails without effect and leaves
// `last_error` as the thread's last error (0 included).
void FailCall(Function function, int nth, std::uint32_t last_error);
void ClearFaults();

}  // namespace sysproxy::standin

#endif
