/*
 * Turns a comma-separated list of server entries into one running tunnel. Each entry is parsed as
 * a URI, its scheme picks the QUIC or WSS maker of a TunnelFactory, and the first tunnel that
 * starts is installed. For QUIC, query keys override a fixed set of defaults through small size
 * and integer parsers; a bad value is reported as a "debug" event and otherwise ignored. The
 * factory's still_wanted hook is polled between steps, so a stop from elsewhere ends the loop.
 */
#include "sdk2/tunnel/tunnel_manager.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <thread>

#include "base/ascii.h"
#include "base/utf8.h"
#include "extras/congestion-core/congestion/utils/utils.h"
#include "pkg/logger/logger.h"
#include "sdk2/tunnel/event/event.h"

namespace tunnelcore::tunnel {
namespace {

// uriparser marks an absent component with null ends, which comes back here as an empty string.
std::string Range(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return std::string(r.first, r.afterLast);
}

// The entry with any query removed, for texts that a user or a log may see: the query can hold
// the obfuscation key.
std::string WithoutQuery(const std::string& entry) {
  auto q = entry.find('?');
  return q == std::string::npos ? entry : entry.substr(0, q);
}

bool IsAllDigits(std::string_view s) {
  // Rejects empty text and any sign, so from_chars below never sees a '+' or '-'.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> ParseUint64(std::string_view s) {
  if (!IsAllDigits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports result_out_of_range past 2^64-1, so "18446744073709551616" gives nullopt
  // rather than a wrapped value.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Signed decimal with an optional sign; the error text follows the usual number parser's.
Result<std::int64_t> ParseInt64(const std::string& s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!IsAllDigits(digits)) return Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", s);
  auto magnitude = ParseUint64(digits);
  // A negative value may reach 2^63 in magnitude and a positive one only 2^63-1, which is exactly
  // the int64 range.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (!magnitude || *magnitude > limit) {
    return Failf("strconv.ParseInt: parsing \"{}\": value out of range", s);
  }
  // For "-9223372036854775808" the unsigned negation wraps to 2^63, and the conversion, modular
  // since C++20, yields the int64 minimum.
  return negative ? static_cast<std::int64_t>(0 - *magnitude)
                  : static_cast<std::int64_t>(*magnitude);
}

// First value of each key of a query; keys with empty values count as absent.
std::map<std::string, std::string> FirstValues(const std::string& query) {
  std::map<std::string, std::string> values;
  if (query.empty()) return values;
  UriQueryListA* list = nullptr;
  int count = 0;
  // Percent escapes are decoded and URI_TRUE turns '+' into a space, so "1+GB" arrives as "1 GB".
  // A query that fails to dissect yields no keys and leaves every default.
  if (uriDissectQueryMallocExA(&list, &count, query.data(), query.data() + query.size(), URI_TRUE,
                               URI_BR_DONT_TOUCH) != URI_SUCCESS) {
    return values;
  }
  for (UriQueryListA* item = list; item != nullptr; item = item->next) {
    if (item->key == nullptr) continue;
    // try_emplace keeps only the first occurrence of a repeated key; a key with no value is stored
    // as empty text.
    values.try_emplace(item->key, item->value != nullptr ? item->value : "");
  }
  uriFreeQueryListA(list);
  return values;
}

void Debug(std::string_view text) { event::TriggerEvent("debug", text); }

bool StillWanted(const TunnelFactory& factory) {
  return !factory.still_wanted || factory.still_wanted();
}

// Overwrites field only with a value that parseSize accepts. A missing or empty key is silent, and
// a bad one logs and keeps the default. taken_format gets the raw text and the byte count, so
// "16mb" logs 16777216.
void ApplyWindow(const std::map<std::string, std::string>& query, const char* key,
                 const char* taken_format, std::uint64_t& field) {
  auto it = query.find(key);
  if (it == query.end() || it->second.empty()) return;
  auto size = parseSize(it->second);
  if (!size) {
    Debug(fmt::format("解析{}失败: {}", key, size.error().Text()));
    return;
  }
  field = *size;
  Debug(fmt::format(fmt::runtime(taken_format), it->second, *size));
}

}  // namespace

// Trims Unicode spaces and upper-cases first, so " 8mb\t" and "8MB" read alike. Inner spaces stay
// and make the number invalid, as in "1 GB".
Result<std::uint64_t> parseSize(std::string_view text) {
  if (text.empty()) return Fail("empty size string");
  const std::string s = base::AsciiUpper(base::TrimUnicodeSpace(text));
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"KB", 1024}, {"MB", 1024 * 1024}, {"GB", 1024 * 1024 * 1024}};
  for (const auto& [unit, factor] : kUnits) {
    // The three suffixes cannot overlap, so at most one matches. "10B" matches none and falls to
    // the plain-number path, which rejects it.
    if (s.size() >= unit.size() && s.ends_with(unit)) {
      std::string number = s.substr(0, s.size() - unit.size());
      auto n = ParseUint64(number);
      // Checks against max/factor before multiplying. For KB that bound is 18014398509481983, so
      // "18014398509481984KB" is refused instead of wrapping.
      if (!n || *n > std::numeric_limits<std::uint64_t>::max() / factor) {
        return Failf("invalid number in size: {}", number);
      }
      return *n * factor;
    }
  }
  auto n = ParseUint64(s);
  if (!n) return Failf("invalid size format: {} (supported units:  KB, MB, GB)", s);
  return *n;
}

Result<ServerUrl> ParseServerUrl(const std::string& entry) {
  UriUriA uri;
  const char* error_pos = nullptr;
  // The error offset counts from the start of entry, or is 0 without a position. The message
  // quotes the entry without its query.
  if (uriParseSingleUriA(&uri, entry.c_str(), &error_pos) != URI_SUCCESS) {
    std::size_t offset =
        error_pos != nullptr ? static_cast<std::size_t>(error_pos - entry.c_str()) : 0;
    return Failf("parse \"{}\": invalid character at offset {}", WithoutQuery(entry), offset);
  }
  ServerUrl url;
  url.scheme = base::AsciiLower(Range(uri.scheme));
  std::string host = Range(uri.hostText);
  if (uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr)
    host = "[" + host + "]";
  // The port is kept only with a host. User info, path and fragment are dropped, and the query
  // stays undecoded until FirstValues.
  if (!host.empty() && uri.portText.first != nullptr) host += ":" + Range(uri.portText);
  url.host = host;
  url.query = Range(uri.query);
  uriFreeUriMembersA(&uri);
  return url;
}

QuicTunnelV2Config QuicConfigFromUrl(const ServerUrl& url, const std::string& token) {
  QuicTunnelV2Config config = DefaultQuicTunnelV2Config();
  config.Server = url.host;
  config.Token = token;
  config.Debug = true;
  logger::StdPrintln("运行平台: linux");
  config.InitialStreamReceiveWindow = 8u << 20;
  config.MaxStreamReceiveWindow = 8u << 20;
  config.InitialConnectionReceiveWindow = 20u << 20;
  config.MaxConnectionReceiveWindow = 20u << 20;
  config.MaxIncomingStreams = 100;
  config.BufferSize = "32KB";

  const auto query = FirstValues(url.query);
  if (query.empty()) return config;
  auto value = [&](const char* key) -> std::optional<std::string> {
    auto it = query.find(key);
    if (it == query.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  if (auto v = value("obfuscation")) {
    config.ObfuscationKey = *v;
    Debug("启用流量混淆");
  }
  if (auto v = value("congestion")) {
    config.CongestionControl = *v;
    Debug("拥塞控制: " + *v);
  }
  // "-5" and "abc" fail ParseUint64 and leave SendBps untouched. The test expects 2^40 bps to pass
  // and one more to be refused.
  if (auto v = value("bandwidth")) {
    // A rate beyond what the fixed-rate controller can use is refused like one that does not
    // parse, so BBR runs.
    if (auto bps = ParseUint64(*v); bps && congestion::IsAcceptedFixedRate(*bps)) {
      config.SendBps = *bps;
      Debug("FixedRate带宽限制: " + *v + " bps");
    }
  }
  ApplyWindow(query, "stream_init_window", "流初始窗口: {} ({} bytes)",
              config.InitialStreamReceiveWindow);
  ApplyWindow(query, "stream_max_window", "流最大窗口: {} ({} bytes)",
              config.MaxStreamReceiveWindow);
  ApplyWindow(query, "conn_init_window", "连接初始窗口: {} ({} bytes)",
              config.InitialConnectionReceiveWindow);
  ApplyWindow(query, "conn_max_window", "连接最大窗口: {} ({} bytes)",
              config.MaxConnectionReceiveWindow);
  if (auto v = value("max_incoming_streams")) {
    // Goes through the signed parser, so a leading sign is accepted and a failure logs that
    // parser's own message.
    if (auto n = ParseInt64(*v)) {
      config.MaxIncomingStreams = *n;
      Debug("最大并发流: " + *v);
    } else {
      Debug("解析max_incoming_streams失败: " + n.error().Text());
    }
  }
  if (auto v = value("buffer_size")) {
    // An exact, case-sensitive match: "16kb" or "64KB" leave the default of "32KB".
    if (*v == "16KB" || *v == "32KB") {
      config.BufferSize = *v;
      Debug("缓冲区大小: " + *v);
    } else {
      Debug(fmt::format("无效的buffer_size: {} (支持: 16KB, 32KB)", *v));
    }
  }
  return config;
}

Status TunnelCreate(std::string_view servers, std::string_view token) {
  return TunnelCreate(servers, token, DefaultTunnelFactory());
}

// Tries entries in order, and an entry without "://" is treated as wss. A parse error, a missing
// host or an unknown scheme ends the whole call with an error. A failed start moves on to the next
// entry after a one-second pause. If every entry fails to start, the call still returns success
// with no tunnel installed.
Status TunnelCreate(std::string_view servers, std::string_view token,
                    const TunnelFactory& factory) {
  const std::string token_text(token);
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = servers.find(',', start);
    std::string entry(servers.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!StillWanted(factory)) return Fail(kStartStopped);
    if (entry.find("://") == std::string::npos) entry = "wss://" + entry;

    auto url = ParseServerUrl(entry);
    if (!url) {
      Debug("invalid server URL: " + WithoutQuery(entry));
      return WrapFail("invalid server URL: ", url.error());
    }
    if (url->host.empty()) {
      Debug("invalid server URL: missing host");
      return Fail("invalid server URL: missing host");
    }

    Result<std::shared_ptr<Tunnel>> tunnel = nullptr;
    if (url->scheme == "quic") {
      Debug("Start QUIC V2 Tunnel");
      tunnel = factory.make_quic(QuicConfigFromUrl(*url, token_text));
    } else if (url->scheme == "wss" || url->scheme == "ws") {
      Debug("Start WSS Tunnel");
      tunnel = factory.make_wss(url->host, token_text, url->scheme);
    } else {
      Debug("unsupported protocol: " + url->scheme);
      return Failf("unsupported protocol: {} (supported: quic, wss, ws)", url->scheme);
    }

    // A maker error is handled like a failed start, with the same events, stop, pause and move to
    // the next entry.
    Status started = tunnel ? (*tunnel)->Start() : Status(std::unexpected(tunnel.error()));
    if (started) {
      // A stop that came while this server started: the tunnel goes at once, and the start
      // reports the failure that it is for the host.
      bool installed = StillWanted(factory);
      // The install hook may refuse the tunnel; without a hook, the tunnel goes into the global
      // slot.
      if (installed && factory.install) {
        installed = factory.install(*tunnel);
      } else if (installed) {
        SetGlobalTunnel(*tunnel);
      }
      if (!installed) {
        (*tunnel)->Stop();
        event::TriggerEvent("tunnel_conned_failed", url->host + "," + kStartStopped);
        return Fail(kStartStopped);
      }
      event::TriggerEvent("tunnel_conned_success", url->host);
      Debug("Start Tunnel Success");
      return Ok();
    }
    event::TriggerEvent("tunnel_conned_failed", url->host + "," + started.error().Text());
    event::TriggerEvent("tunnel_retry", "Start Tunnel Failed, Retry");
    if (factory.stop_running) {
      // Without a factory hook, TunnelStop stops and clears whatever the global slot holds.
      factory.stop_running();
    } else {
      TunnelStop();
    }
    // Stopped meanwhile (the stop may have cut this server's start short): no pause, no further
    // server.
    if (!StillWanted(factory)) return Fail(kStartStopped);
    factory.sleep(std::chrono::seconds(1));

    // The last entry has been tried and has failed; its pause has already run.
    if (comma == std::string_view::npos) return Ok();
    start = comma + 1;
  }
}

}  // namespace tunnelcore::tunnel
