/*
 * Reads and writes the current user's proxy settings. get_system_proxy reads ProxyEnable,
 * ProxyServer and ProxyOverride from the Internet Settings key and turns the server text into host
 * and port with ParseProxyServer. set_system_proxy builds a per-connection option list, which
 * holds flags, server and bypass when enabling or flags alone when disabling. apply() passes that
 * list to WinINet and then sends the change and refresh notices. Text crosses the system boundary
 * as UTF-16 through ToUtf16 and FromUtf16.
 */
#include "backend.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sysproxy/sysproxy.h"
#include "utils/proxy_address.h"
#include "utils/utf16.h"

namespace sysproxy {
namespace {

constexpr const WCHAR* kInternetSettingsKey =
    SYSPROXY_W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
// A value larger than this is no proxy setting we could use; it reads as missing.
constexpr DWORD kMaxValueBytes = 64 * 1024;

// Closes an opened key when the reader returns by any path. Copying is deleted so that each key is
// closed exactly once.
class KeyCloser {
 public:
  explicit KeyCloser(HKEY key) : key_(key) {}
  ~KeyCloser() { RegCloseKey(key_); }
  KeyCloser(const KeyCloser&) = delete;
  KeyCloser& operator=(const KeyCloser&) = delete;

 private:
  HKEY key_;
};

// Returns nullopt when the value is missing, is not REG_DWORD, or is not exactly four bytes. The
// caller then treats it as not enabled.
std::optional<DWORD> ReadDword(HKEY key, const WCHAR* name) {
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  LSTATUS status =
      RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
  if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value)) return std::nullopt;
  return value;
}

// The first query passes no buffer and only learns the type and the size in bytes.
std::optional<std::string> ReadText(HKEY key, const WCHAR* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  // The value may change between the two calls; a few rounds settle it.
  for (int round = 0; round < 3; ++round) {
    if (size > kMaxValueBytes) return std::nullopt;
    // One extra WCHAR, zeroed, guarantees a terminator even when the stored value has none. `got`
    // offers only the other slots. For example, size 10 gives 6 WCHARs with got = 10.
    std::vector<WCHAR> buffer(size / sizeof(WCHAR) + 1, 0);
    DWORD got = static_cast<DWORD>((buffer.size() - 1) * sizeof(WCHAR));
    LSTATUS status =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &got);
    // On ERROR_MORE_DATA, `got` holds the size now needed, and the next round allocates that much.
    if (status == ERROR_MORE_DATA) {
      size = got;
      continue;
    }
    if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    // The length is capped below the spare slot. A stored terminator is dropped by FromUtf16,
    // which stops at the first zero: "ab\0" with got = 6 gives "ab".
    std::u16string_view text(reinterpret_cast<const char16_t*>(buffer.data()),
                             std::min<std::size_t>(got / sizeof(WCHAR), buffer.size() - 1));
    return FromUtf16(text);
  }
  // Still too small after three rounds; the value reads as missing.
  return std::nullopt;
}

// The system wants the texts as its own wide characters; char16_t and WCHAR have one layout.
LPWSTR Wide(std::u16string& text) { return reinterpret_cast<LPWSTR>(text.data()); }

}  // namespace

// The order matters. The options are written first, then PROXY_SETTINGS_CHANGED announces them,
// then REFRESH reloads them. The null handle addresses the global settings rather than one
// session.
std::expected<void, Error> apply(INTERNET_PER_CONN_OPTION_LISTW& list) {
  struct Step {
    DWORD option;
    LPVOID buffer;
    DWORD length;
  };
  const std::array<Step, 3> steps{{
      {INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list)},
      {INTERNET_OPTION_PROXY_SETTINGS_CHANGED, nullptr, 0},
      {INTERNET_OPTION_REFRESH, nullptr, 0},
  }};
  for (const Step& step : steps) {
    if (!InternetSetOptionW(nullptr, step.option, step.buffer, step.length)) {
      DWORD code = GetLastError();
      // A false return with a last error of 0 counts as success, and the loop goes on to the next
      // call.
      if (code != 0) return std::unexpected(Error::SystemCall(code, LastErrorDetail()));
    }
  }
  return {};
}

std::expected<void, Error> set_global_proxy(const std::string& server, const std::string& bypass) {
  // The options point into these strings' buffers, so both must outlive the apply() call below.
  std::u16string server16 = ToUtf16(server);
  std::u16string bypass16 = ToUtf16(bypass);
  std::array<INTERNET_PER_CONN_OPTIONW, 3> options{};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[0].Value.dwValue = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[1].Value.pszValue = Wide(server16);
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[2].Value.pszValue = Wide(bypass16);
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof(list);
  // A null connection name selects the default connection's settings.
  list.pszConnection = nullptr;
  list.dwOptionCount = static_cast<DWORD>(options.size());
  list.dwOptionError = 0;
  list.pOptions = options.data();
  return apply(list);
}

std::expected<void, Error> unset_proxy() {
  INTERNET_PER_CONN_OPTIONW flags{};
  flags.dwOption = INTERNET_PER_CONN_FLAGS;
  flags.Value.dwValue = PROXY_TYPE_DIRECT;
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof(list);
  list.pszConnection = nullptr;
  list.dwOptionCount = 1;
  list.dwOptionError = 0;
  list.pOptions = &flags;
  return apply(list);
}

std::expected<Sysproxy, Error> Sysproxy::get_system_proxy() {
  HKEY key = nullptr;
  // KEY_READ is enough because this path only reads; a failed open becomes an Io error carrying
  // the registry status.
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettingsKey, 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS)
    return std::unexpected(Error::Io(static_cast<std::uint32_t>(status)));
  KeyCloser closer(key);

  Sysproxy proxy;
  // Only a DWORD equal to 1 means enabled. A missing value, a wrong type or any other number reads
  // as disabled.
  proxy.enable = ReadDword(key, SYSPROXY_W("ProxyEnable")) == DWORD{1};
  // A missing or empty server leaves host and port as a default-constructed Sysproxy holds them.
  if (auto server = ReadText(key, SYSPROXY_W("ProxyServer")); server && !server->empty()) {
    ProxyAddress address = ParseProxyServer(*server);
    proxy.host = std::move(address.host);
    proxy.port = address.port;
  }
  proxy.bypass = ReadText(key, SYSPROXY_W("ProxyOverride")).value_or("");
  return proxy;
}

std::expected<void, Error> Sysproxy::set_system_proxy() const {
  if (!enable) return unset_proxy();
  return set_global_proxy(host + ":" + std::to_string(port), bypass);
}

}  // namespace sysproxy

#ifdef _WIN32
namespace sysproxy {
// WinINet writes the registry synchronously; nothing is left to flush.
void FlushWrites() {}
std::string LastErrorDetail() { return {}; }
}  // namespace sysproxy
#endif
