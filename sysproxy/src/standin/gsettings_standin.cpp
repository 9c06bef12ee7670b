// The registry and WinINet calls of the backend, over the desktop's proxy settings (GSettings
// "org.gnome.system.proxy" with its "http", "https" and "socks" children), so the same backend
// code runs and takes effect here.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "sysproxy/standin.h"
#include "sysproxy/sysproxy.h"
#include "utils/proxy_address.h"
#include "utils/utf16.h"
#include "windows/win32.h"

// Defined so that a static instance can exist; its address is the only handle RegOpenKeyExW hands
// out and the only one the other registry calls accept.
struct HKEY__ {
  int unused;
};

namespace sysproxy::standin {
namespace {

constexpr std::string_view kSchema = "org.gnome.system.proxy";
constexpr std::u16string_view kStandinInternetSettingsKey =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// The record is for tests; a long-running process keeps only the latest calls.
constexpr std::size_t kMaxRecordedCalls = 1024;
// Whatever the settings hold, a value we hand out is cut at this many UTF-16 units.
constexpr std::size_t kMaxValueUnits = 16 * 1024;

HKEY__ internet_settings_key{0};
// Per thread, like the platform's last-error value, so a failure on one thread never changes what
// GetLastError returns on another.
thread_local DWORD last_error = 0;
// Detail of the last InternetSetOptionW failure on this thread; it stays until the next failure
// there.
thread_local std::string last_error_detail;

// An injected failure: the call to `function` that brings `remaining` to zero fails with `code`.
struct Fault {
  Function function;
  int remaining;
  std::uint32_t code;
};

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// The root proxy settings and its three children, made together by Open and dropped together when
// the backend changes.
struct Settings {
  GRef<GSettings> root, http, https, socks;
};

struct MainContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

// One process-wide instance; every entry point holds `mutex` for its whole body, so the members
// are read and written only under it.
class StandIn {
 public:
  static StandIn& Get() {
    static StandIn instance;
    return instance;
  }

  std::mutex mutex;
  GRef<GSettingsBackend> backend;
  std::optional<Settings> settings;
  // The default store's own events (a keyfile store reloads its file when it changes) are
  // dispatched here, under `mutex`, and never on the thread that runs the default main loop:
  // a reload there could replace the store's contents while a command's thread writes them,
  // and drop that write.
  std::unique_ptr<GMainContext, MainContextUnref> events{g_main_context_new()};
  std::deque<CallRecord> calls;
  std::vector<Fault> faults;

  // The settings, opened on first use; nothing when the schema is not installed.
  Settings* Open() {
    // When the settings are already open, pending store events are dispatched first without
    // blocking, so a reload of the store's file is applied under the lock before this caller reads
    // or writes.
    if (settings) {
      while (g_main_context_iteration(events.get(), FALSE)) {
      }
      return &*settings;
    }
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, kSchema.data(), TRUE) : nullptr;
    // A missing schema is not remembered, so later calls try again; callers report it as
    // ERROR_FILE_NOT_FOUND or ERROR_INTERNET_INTERNAL_ERROR.
    if (schema == nullptr) return nullptr;
    // The default store, made here on first use, watches its file from the context that is the
    // thread's default while it is made.
    g_main_context_push_thread_default(events.get());
    // A null backend makes GSettings use the default store.
    GSettings* root = g_settings_new_full(schema, backend.get(), nullptr);
    g_settings_schema_unref(schema);
    settings.emplace();
    settings->root.reset(root);
    settings->http.reset(g_settings_get_child(root, "http"));
    settings->https.reset(g_settings_get_child(root, "https"));
    settings->socks.reset(g_settings_get_child(root, "socks"));
    g_main_context_pop_thread_default(events.get());
    return &*settings;
  }

  // Records the call; true when a fault makes it fail (its code is in `record.last_error`).
  bool Record(CallRecord& record) {
    // Faults for this function are counted down in order until one reaches zero; only that one
    // fires and is removed. With FailCall(RegCloseKey, 2, 5), the first RegCloseKey takes the
    // count to 1 and passes, and the second takes it to 0 and fails with 5.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->function != record.function) continue;
      if (--it->remaining == 0) {
        record.failed = true;
        record.last_error = it->code;
        faults.erase(it);
        break;
      }
    }
    // Failed calls are recorded too; once the record is full, the oldest entry makes room.
    if (calls.size() == kMaxRecordedCalls) calls.pop_front();
    calls.push_back(record);
    return record.failed;
  }
};

// Null reads as empty; longer text is first cut at kMaxValueUnits code units.
std::string Utf8(const WCHAR* text) {
  if (text == nullptr) return {};
  std::u16string_view view(text);
  return FromUtf16(view.substr(0, std::min(view.size(), kMaxValueUnits)));
}

// Empty when the child has no host, whatever its port. A host containing ':' is bracketed so the
// port stays separable: "::1" with port 8080 gives "[::1]:8080".
std::string HostPort(GSettings* child) {
  gchar* host = g_settings_get_string(child, "host");
  std::string text = host ? host : "";
  g_free(host);
  if (text.empty()) return {};
  if (text.find(':') != std::string::npos) text = "[" + text + "]";
  return text + ":" + std::to_string(g_settings_get_int(child, "port"));
}

// Equal non-empty http and https give the bare "host:port". Otherwise each protocol with a host
// becomes "name=host:port", joined by ';' in http, https, socks order, as in
// "http=a:80;socks=b:1080". No host anywhere gives no value, which the query reports as missing.
std::optional<std::string> ProxyServer(Settings& s) {
  std::string http = HostPort(s.http.get());
  std::string https = HostPort(s.https.get());
  if (!http.empty() && http == https) return http;
  std::string joined;
  const std::pair<std::string_view, std::string> entries[] = {
      {"http", http}, {"https", https}, {"socks", HostPort(s.socks.get())}};
  for (const auto& [name, value] : entries) {
    if (value.empty()) continue;
    if (!joined.empty()) joined += ';';
    joined += std::string(name) + "=" + value;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::string ProxyOverride(Settings& s) {
  gchar** hosts = g_settings_get_strv(s.root.get(), "ignore-hosts");
  std::string joined;
  for (gchar** host = hosts; host && *host; ++host) {
    if (!joined.empty()) joined += ';';
    joined += std::string_view(*host) == "127.0.0.0/8" ? "127.*" : *host;
  }
  g_strfreev(hosts);
  return joined;
}

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantRef = std::unique_ptr<GVariant, VariantUnref>;

std::string Printed(GVariant* value) {
  gchar* text = g_variant_print(value, TRUE);
  std::string out = text;
  g_free(text);
  return out;
}

// Used only to name a setting in error details.
std::string SchemaId(GSettings* settings) {
  gchar* id = nullptr;
  g_object_get(settings, "schema-id", &id, nullptr);
  std::string out = id ? id : "";
  g_free(id);
  return out;
}

// The writes of one option list. A store may take a write in the API and still lose it: dconf
// hands it to its service over the session bus, and without a bus it drops the write later and
// reads what it held before. So every write is read back once the store has had its chance.
class Writes {
 public:
  explicit Writes(GSettingsBackend* own_backend) : own_backend_(own_backend) {}

  void Set(GSettings* settings, const char* key, GVariant* value) {
    // Sinking takes ownership of the floating values that the g_variant_new_* calls return and
    // keeps them alive for the read-back in Check.
    VariantRef wanted(g_variant_ref_sink(value));
    // Only the first refusal is kept; later writes still run.
    if (!g_settings_set_value(settings, key, wanted.get()) && !refused_) {
      refused_ = SchemaId(settings) + " " + key + " = " + Printed(wanted.get());
    }
    // A list may name a setting twice ("http=a;http=b"); the store keeps the last.
    auto same = std::find_if(written_.begin(), written_.end(), [&](const Written& w) {
      return w.settings == settings && w.key == key;
    });
    // Keeps only the last wanted value, so Check compares the store with the write the store
    // keeps.
    if (same != written_.end()) {
      same->value = std::move(wanted);
    } else {
      written_.push_back({settings, key, std::move(wanted)});
    }
  }
  void SetString(GSettings* settings, const char* key, const std::string& value) {
    Set(settings, key, g_variant_new_string(value.c_str()));
  }

  // Nothing when every write is in the store; else why not, naming the first lost setting.
  std::optional<std::string> Check() {
    if (written_.empty()) return std::nullopt;
    GSettingsBackend* backend = nullptr;
    // The backend of the first written object names the store in messages; g_object_get adds a
    // reference to it, which is dropped below.
    g_object_get(written_.front().settings, "backend", &backend, nullptr);
    const std::string store = backend ? G_OBJECT_TYPE_NAME(backend) : "unknown";
    // A refusal is reported without syncing or reading back.
    if (refused_) {
      if (backend) g_object_unref(backend);
      return "the settings store (" + store + ") refused " + *refused_;
    }
    // The default store is flushed with g_settings_sync, and an own backend through its class sync
    // hook when it has one, so the read-back sees what the store actually holds.
    if (own_backend_ == nullptr) {
      g_settings_sync();
    } else if (auto* klass = G_SETTINGS_BACKEND_GET_CLASS(own_backend_); klass->sync) {
      klass->sync(own_backend_);
    }
    if (backend) g_object_unref(backend);
    // The first value that differs from its write ends the check, and the message prints both
    // values.
    for (const Written& w : written_) {
      VariantRef held(g_settings_get_value(w.settings, w.key.c_str()));
      if (!g_variant_equal(held.get(), w.value.get())) {
        return "the settings store (" + store + ") did not keep " + SchemaId(w.settings) + " " +
               w.key + " = " + Printed(w.value.get()) + "; it holds " + Printed(held.get());
      }
    }
    return std::nullopt;
  }

 private:
  struct Written {
    GSettings* settings;
    std::string key;
    VariantRef value;
  };
  GSettingsBackend* own_backend_;
  std::vector<Written> written_;
  std::optional<std::string> refused_;
};

void WriteHost(Writes& writes, GSettings* child, const ProxyAddress& address) {
  std::string host = address.host;
  // Brackets are removed, the reverse of HostPort: "[::1]" is stored as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  writes.SetString(child, "host", host);
  writes.Set(child, "port", g_variant_new_int32(address.port));
}

void WriteServer(Writes& writes, Settings& s, std::string_view server) {
  // Without '=' the text is one address for both http and https; socks is left as it was.
  if (server.find('=') == std::string_view::npos) {
    ProxyAddress address = parse_proxy_address(server);
    WriteHost(writes, s.http.get(), address);
    WriteHost(writes, s.https.get(), address);
    return;
  }
  std::size_t start = 0;
  // "<=" lets an empty entry after a trailing ';' be visited once. Entries without '=' and unknown
  // names are skipped, and names must match exactly, case included: "http=a:1;socks=b:2" writes
  // http and socks and leaves https alone.
  while (start <= server.size()) {
    std::size_t end = server.find(';', start);
    std::string_view entry = server.substr(start, end - start);
    if (std::size_t eq = entry.find('='); eq != std::string_view::npos) {
      std::string_view protocol = entry.substr(0, eq);
      ProxyAddress address = parse_proxy_address(entry.substr(eq + 1));
      if (protocol == "http") WriteHost(writes, s.http.get(), address);
      if (protocol == "https") WriteHost(writes, s.https.get(), address);
      if (protocol == "socks") WriteHost(writes, s.socks.get(), address);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

void WriteBypass(Writes& writes, Settings& s, std::string_view bypass) {
  std::vector<std::string> hosts;
  std::size_t start = 0;
  while (start <= bypass.size()) {
    std::size_t end = bypass.find(';', start);
    const std::string entry(base::TrimAscii(bypass.substr(start, end - start), " "));
    if (!entry.empty()) hosts.push_back(entry == "127.*" ? "127.0.0.0/8" : entry);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::vector<const gchar*> strv;
  for (const auto& host : hosts) strv.push_back(host.c_str());
  writes.Set(s.root.get(), "ignore-hosts",
             g_variant_new_strv(strv.data(), static_cast<gssize>(strv.size())));
}

// Manual wins: PROXY_TYPE_PROXY together with PROXY_TYPE_AUTO_DETECT gives "manual", and
// PROXY_TYPE_DIRECT alone or no bit at all gives "none".
const char* ModeFor(DWORD flags) {
  if (flags & PROXY_TYPE_PROXY) return "manual";
  if (flags & (PROXY_TYPE_AUTO_PROXY_URL | PROXY_TYPE_AUTO_DETECT)) return "auto";
  return "none";
}

}  // namespace

void UseSettingsBackend(void* gsettings_backend) {
  StandIn& standin = StandIn::Get();
  std::lock_guard lock(standin.mutex);
  standin.settings.reset();
  standin.backend.reset(gsettings_backend ? G_SETTINGS_BACKEND(g_object_ref(gsettings_backend))
                                          : nullptr);
}

std::vector<CallRecord> Calls() {
  StandIn& standin = StandIn::Get();
  std::lock_guard lock(standin.mutex);
  return {standin.calls.begin(), standin.calls.end()};
}

void ClearCalls() {
  StandIn& standin = StandIn::Get();
  std::lock_guard lock(standin.mutex);
  standin.calls.clear();
}

// `nth` counts from now: 1 fails the next call to `function`.
void FailCall(Function function, int nth, std::uint32_t last_error) {
  StandIn& standin = StandIn::Get();
  std::lock_guard lock(standin.mutex);
  standin.faults.push_back({function, nth, last_error});
}

void ClearFaults() {
  StandIn& standin = StandIn::Get();
  std::lock_guard lock(standin.mutex);
  standin.faults.clear();
}

}  // namespace sysproxy::standin

namespace sysproxy {

std::string LastErrorDetail() { return standin::last_error_detail; }

void FlushWrites() {
  standin::StandIn& standin = standin::StandIn::Get();
  std::lock_guard lock(standin.mutex);
  // A backend of its own (tests) writes synchronously; the default store may queue writes.
  // Nothing was written before the settings were opened.
  if (!standin.backend && standin.settings) g_settings_sync();
}

}  // namespace sysproxy

using sysproxy::standin::CallRecord;
using sysproxy::standin::Function;
using sysproxy::standin::StandIn;

// Only the calling thread's value is read.
DWORD GetLastError() { return sysproxy::standin::last_error; }
void SetLastError(DWORD code) { sysproxy::standin::last_error = code; }

// Succeeds only for HKEY_CURRENT_USER with exactly the Internet Settings path, case included, and
// an installed schema; any other key or path gives ERROR_FILE_NOT_FOUND. The requested access is
// recorded but not checked.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired,
                      PHKEY phkResult) {
  StandIn& standin = StandIn::Get();
  std::lock_guard lock(standin.mutex);
  CallRecord record;
  record.function = Function::RegOpenKeyExW;
  record.name = sysproxy::standin::Utf8(lpSubKey);
  record.option = samDesired;
  // Injected faults come before the argument checks, and their code is returned directly, as
  // registry calls do, without touching the last error.
  if (standin.Record(record)) return static_cast<LSTATUS>(record.last_error);
  if (phkResult == nullptr || lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  if (hKey != HKEY_CURRENT_USER ||
      std::u16string_view(lpSubKey) != sysproxy::standin::kStandinInternetSettingsKey ||
      standin.Open() == nullptr) {
    return ERROR_FILE_NOT_FOUND;
  }
  *phkResult = &sysproxy::standin::internet_settings_key;
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
  StandIn& standin = StandIn::Get();
  std::lock_guard lock(standin.mutex);
  CallRecord record;
  record.function = Function::RegCloseKey;
  if (standin.Record(record)) return static_cast<LSTATUS>(record.last_error);
  // Nothing is released; only the static handle is accepted.
  return hKey == &sysproxy::standin::internet_settings_key ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD /*lpReserved*/, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData) {
  StandIn& standin = StandIn::Get();
  std::lock_guard lock(standin.mutex);
  std::string name = sysproxy::standin::Utf8(lpValueName);
  CallRecord record;
  record.function = Function::RegQueryValueExW;
  record.name = name;
  if (standin.Record(record)) return static_cast<LSTATUS>(record.last_error);
  if (hKey != &sysproxy::standin::internet_settings_key) return ERROR_INVALID_HANDLE;
  // A buffer without a size is invalid; a size without a buffer only asks for the length.
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  sysproxy::standin::Settings* s = standin.Open();
  if (s == nullptr) return ERROR_FILE_NOT_FOUND;

  DWORD type = REG_SZ;
  std::vector<BYTE> bytes;
  if (name == "ProxyEnable") {
    gchar* mode = g_settings_get_string(s->root.get(), "mode");
    // Only "manual" reads as 1; "auto" and "none" read as 0.
    DWORD value = std::string_view(mode ? mode : "") == "manual" ? 1 : 0;
    g_free(mode);
    type = REG_DWORD;
    bytes.resize(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
  } else {
    std::optional<std::string> text;
    if (name == "ProxyServer") text = sysproxy::standin::ProxyServer(*s);
    if (name == "ProxyOverride") text = sysproxy::standin::ProxyOverride(*s);
    // Any other value name, or a ProxyServer with no host set, is reported as missing.
    if (!text) return ERROR_FILE_NOT_FOUND;
    std::u16string wide = sysproxy::ToUtf16(*text);
    wide.resize(std::min(wide.size(), sysproxy::standin::kMaxValueUnits));
    // The count includes a terminating null unit: "a:1" is 3 units, which makes 8 bytes.
    bytes.resize((wide.size() + 1) * sizeof(WCHAR), 0);
    std::memcpy(bytes.data(), wide.data(), wide.size() * sizeof(WCHAR));
  }
  if (lpType != nullptr) *lpType = type;
  if (lpcbData == nullptr) return ERROR_SUCCESS;
  DWORD capacity = *lpcbData;
  *lpcbData = static_cast<DWORD>(bytes.size());
  if (lpData == nullptr) return ERROR_SUCCESS;
  // *lpcbData already holds the needed size, so the caller can allocate a larger buffer and call
  // again.
  if (capacity < bytes.size()) return ERROR_MORE_DATA;
  std::memcpy(lpData, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

BOOL InternetSetOptionW(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer,
                        DWORD dwBufferLength) {
  StandIn& standin = StandIn::Get();
  std::lock_guard lock(standin.mutex);
  CallRecord record;
  record.function = Function::InternetSetOptionW;
  record.option = dwOption;
  // The arguments are captured before the fault check and validation, so tests can also inspect
  // calls that are rejected.
  record.handle_null = hInternet == nullptr;
  record.buffer_null = lpBuffer == nullptr;
  record.buffer_length = dwBufferLength;
  const INTERNET_PER_CONN_OPTION_LISTW* list = nullptr;
  if (dwOption == INTERNET_OPTION_PER_CONNECTION_OPTION && lpBuffer != nullptr &&
      dwBufferLength >= sizeof(INTERNET_PER_CONN_OPTION_LISTW)) {
    list = static_cast<const INTERNET_PER_CONN_OPTION_LISTW*>(lpBuffer);
    record.list_size = list->dwSize;
    record.connection_null = list->pszConnection == nullptr;
    record.option_count = list->dwOptionCount;
    record.option_error = list->dwOptionError;
    // At most 16 options are copied; a longer list then fails the count check below.
    for (DWORD i = 0; list->pOptions != nullptr && i < list->dwOptionCount && i < 16; ++i) {
      const INTERNET_PER_CONN_OPTIONW& option = list->pOptions[i];
      sysproxy::standin::OptionRecord entry;
      entry.option = option.dwOption;
      if (option.dwOption == INTERNET_PER_CONN_FLAGS) {
        entry.value = option.Value.dwValue;
      } else {
        entry.text_null = option.Value.pszValue == nullptr;
        entry.text = sysproxy::standin::Utf8(option.Value.pszValue);
      }
      record.options.push_back(std::move(entry));
    }
  }
  // Sets this thread's last error and detail and returns FALSE; an injected fault leaves the
  // detail empty.
  auto fail = [](DWORD code, std::string detail = {}) {
    SetLastError(code);
    sysproxy::standin::last_error_detail = std::move(detail);
    return BOOL{0};
  };
  if (standin.Record(record)) return fail(record.last_error);

  switch (dwOption) {
    case INTERNET_OPTION_PER_CONNECTION_OPTION: {
      if (list == nullptr || list->dwSize != sizeof(INTERNET_PER_CONN_OPTION_LISTW) ||
          list->pOptions == nullptr || record.options.size() != list->dwOptionCount) {
        return fail(ERROR_INVALID_PARAMETER);
      }
      sysproxy::standin::Settings* s = standin.Open();
      if (s == nullptr) {
        return fail(ERROR_INTERNET_INTERNAL_ERROR,
                    "the settings schema org.gnome.system.proxy is not installed");
      }
      // The writes come from the copied options in `record`, not from the caller's buffer.
      sysproxy::standin::Writes writes(standin.backend.get());
      // Hosts before the mode, so nobody reads "manual" with the previous server.
      std::optional<DWORD> flags;
      // A later option of the same kind wins over an earlier one; other options, such as the
      // autoconfig URL, are recorded but not applied.
      for (const auto& option : record.options) {
        if (option.option == INTERNET_PER_CONN_PROXY_SERVER) {
          sysproxy::standin::WriteServer(writes, *s, option.text);
        } else if (option.option == INTERNET_PER_CONN_PROXY_BYPASS) {
          sysproxy::standin::WriteBypass(writes, *s, option.text);
        } else if (option.option == INTERNET_PER_CONN_FLAGS) {
          flags = option.value;
        }
      }
      if (flags) writes.SetString(s->root.get(), "mode", sysproxy::standin::ModeFor(*flags));
      // A write that the store refused or did not keep fails the call with ERROR_WRITE_FAULT and a
      // detail naming the setting; earlier writes stay.
      if (auto lost = writes.Check()) return fail(ERROR_WRITE_FAULT, std::move(*lost));
      return 1;
    }
    // Both notifications are accepted with no further work.
    case INTERNET_OPTION_PROXY_SETTINGS_CHANGED:
      return 1;
    case INTERNET_OPTION_REFRESH:
      return 1;
    // Any other option fails with the code that the error table describes as an invalid option
    // value.
    default:
      return fail(12009);  // ERROR_INTERNET_INVALID_OPTION
  }
}
