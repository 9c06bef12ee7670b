/*
 * Relays one HTTP request through libcurl to a given edge address and wraps the final response as
 * a JSON answer of body, status and status text. CfProxyRequest checks the URL, method and
 * headers, then loops over hops: Perform runs one exchange with redirects off, pinning the
 * original host name to cf_ip and filling an Exchange through the OnHeader and OnBody callbacks.
 * Redirects are followed here, not by curl, so each hop can rewrite the method, drop headers and
 * keep the one deadline. Settings live in a function-local static guarded by settings_mutex and
 * are read as a copy. GlobalInit runs before the first handle is created.
 */
#include "cf_proxy/relay.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/ascii.h"
#include "cf_proxy/charset.h"
#include "cf_proxy/reason_phrase.h"
#include "cf_proxy/url.h"
#include "desktop/log.h"

namespace cf_proxy {
namespace {

using desktop::log::kCfProxy;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::mutex settings_mutex;
// Every read or write of the returned object must hold settings_mutex; CurrentRelaySettings and
// SetRelaySettings do.
RelaySettings& Settings() {
  static RelaySettings settings;
  return settings;
}

// curl_global_init is not thread-safe, so call_once makes the first caller run it and any
// concurrent caller wait until it has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The tchar set of the HTTP token grammar: ASCII letters, digits and these fifteen symbols. Method
// names and header names must consist only of these characters.
bool IsTchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
// An empty string is not a token, so an empty method or header name fails validation.
bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTchar); }

// Only the header names are lower-cased, so lower_name must already be lower case, or it never
// matches.
bool HasHeader(const Headers& headers, std::string_view lower_name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return base::AsciiLower(h.first) == lower_name; });
}
// Removes every header whose name matches any of the lower-case names, including duplicates; the
// order of the remaining headers is kept.
void DropHeaders(Headers& headers, std::initializer_list<std::string_view> lower_names) {
  std::erase_if(headers, [&](const auto& h) {
    const std::string l = base::AsciiLower(h.first);
    return std::find(lower_names.begin(), lower_names.end(), l) != lower_names.end();
  });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append returns the list head, which is a new node when the list was empty. The old
// head is released before the new one is adopted so that reset cannot free the list. If the append
// fails, the list is left unchanged and the line is lost.
void Append(SlistPtr& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown != nullptr) {
    (void)list.release();
    list.reset(grown);
  }
}

// A private file holding the system's trust store followed by the extra anchors. curl's GnuTLS
// backend takes anchors only from files, so the bundle is written once per set of anchors.
std::expected<std::string, std::string> TrustBundleFile(CURL* handle,
                                                        const std::vector<std::string>& extra) {
  // The cache is shared by all threads. Its path is reused only while the same anchors are
  // requested in the same order; any other set writes a new file.
  static std::mutex mutex;
  static std::vector<std::string> written_for;
  static std::string path;
  std::lock_guard lock(mutex);
  if (!path.empty() && written_for == extra) return path;

  std::string bundle;
  char* default_path = nullptr;
  // Reads the handle's built-in CA file so that the bundle adds anchors rather than replacing the
  // system store. If there is no default file, the bundle holds only the extra anchors.
  if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &default_path) == CURLE_OK && default_path) {
    std::ifstream in(default_path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    bundle = s.str();
  }
  for (const auto& pem : extra) bundle += "\n" + pem + "\n";

  const char* tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/relay-anchors-XXXXXX";
  // mkstemp replaces the XXXXXX with a unique suffix in place and creates the file readable only
  // by its owner.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return std::unexpected(std::string("cannot write the trust anchors"));
  // Only a full write counts; a short write is reported as the same error as a failed create.
  const bool ok = ::write(fd, bundle.data(), bundle.size()) == static_cast<ssize_t>(bundle.size());
  ::close(fd);
  if (!ok) return std::unexpected(std::string("cannot write the trust anchors"));
  // The previous bundle is deleted only after the new one is written, so a failure above leaves
  // the cached path valid. Handles still holding the old path already loaded it during their own
  // perform.
  if (!path.empty()) ::unlink(path.c_str());
  path = name;
  written_for = extra;
  return path;
}

// One request/response exchange, without following redirects.
struct Exchange {
  // The response head: the final (non-1xx) status and its Content-Type.
  bool got_head = false;
  // The status of the most recent status line, which is an interim 1xx status until the final one
  // arrives.
  int status = 0;
  std::string content_type;
  std::string body;
  // Set by OnBody when the limit stopped the transfer, so that Perform can replace curl's generic
  // write error.
  bool body_too_large = false;
  std::size_t max_body = 0;
  CURLcode code = CURLE_OK;
  std::string error;
  // Set whenever curl reports a Location target, already resolved against the hop's URL. It is
  // followed only for the five redirect statuses.
  std::optional<std::string> redirect_url;
};

// curl calls this once per header line of every response head, including interim 1xx heads, with
// the line break still attached. Returning anything other than size * n aborts the transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // A new status line begins a new head, so the Content-Type of an earlier interim head is
  // dropped. The three characters after the first space become the status, for example "HTTP/1.1
  // 404 Not Found" gives 404. A line with no space gives 0.
  if (line.starts_with("HTTP/")) {
    ex->content_type.clear();
    const auto sp = line.find(' ');
    ex->status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    // A blank line ends a head. Only a head with a status of at least 200 counts as final: for a
    // 100 Continue followed by a 200, got_head stays false after the first head and becomes true
    // after the second.
    if (ex->status >= 200) ex->got_head = true;
  } else if (const auto colon = line.find(':');
             colon != std::string_view::npos &&
             base::AsciiLower(line.substr(0, colon)) == "content-type") {
    // The line still ends in its line break.
    ex->content_type = base::TrimAscii(line.substr(colon + 1), " \t\r\n");
  }
  return size * n;
}

// Returning 0 makes curl stop the transfer with a write error. For example, with max_body 10 and 8
// bytes held, a 4-byte chunk is refused and nothing of it is kept.
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->body.size() + size * n > ex->max_body) {
    ex->body_too_large = true;
    return 0;
  }
  ex->body.append(data, size * n);
  return size * n;
}

// The state carried from one redirect hop to the next; CfProxyRequest rewrites its members between
// hops.
struct Hop {
  Url url;
  std::string method;  // upper case
  std::optional<std::string> body;
  Headers headers;
};

// Runs one exchange for hop. The address override applies only while the hop's host equals
// original's host, so a redirect to another host resolves normally. The result reports transport
// failure through code and error, and a response through got_head and the other fields.
Exchange Perform(const Hop& hop, const Url& original, const std::string& cf_ip,
                 const RelaySettings& settings, Clock::time_point deadline) {
  Exchange ex;
  ex.max_body = settings.max_body_bytes;
  CurlPtr handle(curl_easy_init());
  if (!handle) {
    ex.code = CURLE_FAILED_INIT;
    ex.error = "failed to create an HTTP client";
    return ex;
  }
  CURL* h = handle.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url_text = hop.url.Serialize();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  // PATH_AS_IS sends the serialized path unchanged, without curl removing dot segments.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Direct connections only: the system proxy may be our own tunnel listener, which would
  // resolve the name itself and never reach the edge address.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // NOPROXY "*" also overrides the proxy environment variables, which the proxy test checks.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

  SlistPtr resolve;
  const auto port = hop.url.EffectivePort();
  if (hop.url.host == original.host && port && !hop.url.host.starts_with('[')) {
    const std::string address = cf_ip.find(':') != std::string::npos ? "[" + cf_ip + "]" : cf_ip;
    Append(resolve, fmt::format("{}:{}:{}", hop.url.host, *port, address));
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  }

  // With no extra anchors, curl keeps its own default trust store.
  if (!settings.extra_root_pems.empty()) {
    auto bundle = TrustBundleFile(h, settings.extra_root_pems);
    if (!bundle) {
      ex.code = CURLE_SSL_CACERT_BADFILE;
      ex.error = bundle.error();
      return ex;
    }
    curl_easy_setopt(h, CURLOPT_CAINFO, bundle->c_str());
  }

  // All hops share one deadline, so each later hop gets only the time that is left. A deadline
  // already past still gives 1 ms, because a timeout of 0 would mean no limit to curl.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const long total_ms = std::max<long>(1, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   std::min<long>(total_ms, static_cast<long>(settings.connect_timeout.count())));

  // NOBODY makes curl send HEAD and not wait for a body, even though the response declares a
  // Content-Length.
  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.body) {
    // The explicit size keeps binary and empty bodies exact. curl does not copy POSTFIELDS, so hop
    // must outlive the perform below, which it does. CUSTOMREQUEST then replaces the POST verb
    // that POSTFIELDS selects.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  SlistPtr header_list;
  for (const auto& [name, value] : hop.headers) {
    // "Name;" is curl's form for sending a header with an empty value; "Name: " with nothing after
    // it would drop the header.
    Append(header_list, value.empty() ? name + ";" : name + ": " + value);
  }
  if (!HasHeader(hop.headers, "accept")) Append(header_list, "Accept: */*");
  // curl would add a form type for the body and an Expect for large bodies; the caller's
  // headers are all that is sent.
  if (!HasHeader(hop.headers, "content-type")) Append(header_list, "Content-Type:");
  if (!HasHeader(hop.headers, "expect")) Append(header_list, "Expect:");
  // header_list must stay alive until the perform finishes; it is freed when the function returns.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  ex.code = curl_easy_perform(h);
  if (ex.code != CURLE_OK) {
    // errbuf holds curl's detailed message when one was written; otherwise the generic text for
    // the code is used.
    ex.error = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(ex.code);
    if (ex.body_too_large) {
      ex.error = fmt::format("response body larger than {} bytes", settings.max_body_bytes);
    }
  }
  char* redirect = nullptr;
  // Read even when the perform failed, so a redirect whose head arrived is still seen.
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
    ex.redirect_url = redirect;
  }
  return ex;
}

// Every transport failure other than a timeout is labelled a connect error, including TLS
// verification failures such as a certificate for another name.
std::string TransportDetail(const Exchange& ex) {
  if (ex.code == CURLE_OPERATION_TIMEDOUT) return "timeout: " + ex.error;
  return "connect error: " + ex.error;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Returns a copy, so the caller holds a snapshot that a later SetRelaySettings cannot change
// mid-request.
RelaySettings CurrentRelaySettings() {
  std::lock_guard lock(settings_mutex);
  return Settings();
}

void SetRelaySettings(RelaySettings settings) {
  std::lock_guard lock(settings_mutex);
  Settings() = std::move(settings);
}

// ordered_json keeps the members in insertion order: body, status, statusText. The dump is
// compact, leaves non-ASCII characters unescaped, and replaces invalid UTF-8 with U+FFFD instead
// of throwing.
std::string CfProxyResponse(std::string_view body, int status) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["body"] = std::string(body);
  answer["status"] = status;
  answer["statusText"] = std::string(ReasonPhrase(status));
  return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<std::string, std::string> CfProxyRequest(const RelayRequest& request,
                                                       const RelaySettings& settings) {
  DLOG_INFO(kCfProxy, "开始cf_proxy_request，方法: {}, URL: {}, cf-IP: {}", request.method,
            request.url, request.cf_ip);
  // An unparsable URL, or one with no host such as a file URL, fails here without the "请求失败"
  // prefix or an error log line.
  auto domain = extract_domain(request.url);
  if (!domain) return std::unexpected(std::string("无效的 URL"));
  DLOG_INFO(kCfProxy, "提取的域名: {}", *domain);
  DLOG_INFO(kCfProxy, "使用域名URL: {}", request.url);

  const auto fail = [&](std::string_view detail) {
    std::string text =
        fmt::format("请求失败: {} (方法: {}, URL: {})", detail, request.method, request.url);
    DLOG_ERROR(kCfProxy, "{}", text);
    return std::unexpected(std::move(text));
  };

  GlobalInit();
  {
    // Only checks that a handle can be created; the probe is freed at the end of the block, and
    // each hop creates its own handle.
    CurlPtr probe(curl_easy_init());
    if (!probe) {
      const std::string text = "failed to create an HTTP client";
      DLOG_ERROR(kCfProxy, "构建客户端失败: {}", text);
      return std::unexpected(text);
    }
  }
  DLOG_INFO(kCfProxy, "客户端构建成功");

  // ParseUrl succeeds here, because extract_domain already parsed the same text and found a host.
  // The method is upper-cased in ASCII only, so "post" becomes "POST".
  Hop hop{*ParseUrl(request.url), request.method, request.body, {}};
  std::transform(hop.method.begin(), hop.method.end(), hop.method.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  if (!IsToken(hop.method)) return fail("invalid HTTP method");
  if (request.headers) {
    for (const auto& [name, value] : *request.headers) {
      if (!IsToken(name)) return fail("invalid header name");
      // The length of 3 keeps the NUL in the set, so CR, LF and NUL are all refused; any of them
      // could split or end the header line curl writes.
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return fail("invalid header value");
      }
      hop.headers.emplace_back(name, value);
    }
  }
  // Checked after method and headers, so a bad method on an ftp URL reports the method.
  if (hop.url.scheme != "http" && hop.url.scheme != "https") {
    return fail(fmt::format("unsupported URL scheme \"{}\"", hop.url.scheme));
  }

  const Url original = hop.url;
  const auto deadline = Clock::now() + settings.total_timeout;
  // The redirects counter counts redirects already followed: with max_redirects N, the response
  // that would make the N+1th redirect fails instead.
  for (int redirects = 0;; ++redirects) {
    Exchange ex = Perform(hop, original, request.cf_ip, settings, deadline);
    // No final head means the exchange failed before any response, so the transport error is
    // reported.
    if (!ex.got_head) return fail(TransportDetail(ex));

    // A redirect status without a Location is not followed and is returned as the answer.
    if (IsRedirect(ex.status) && ex.redirect_url) {
      if (redirects >= settings.max_redirects) return fail("too many redirects");
      auto next = ParseUrl(*ex.redirect_url);
      if (!next) return fail("invalid redirect location");
      if (next->scheme != "http" && next->scheme != "https") {
        return fail(fmt::format("redirect to unsupported URL scheme \"{}\"", next->scheme));
      }
      if (hop.url.scheme == "https" && next->scheme != "https") {
        return fail("redirect from https to http refused");
      }
      // A 303 turns every method but HEAD into GET; a 301 or 302 does so only for POST. A 307 or
      // 308 keeps the method and body. The body's own headers are dropped along with the body.
      const bool to_get = (ex.status == 303 && hop.method != "HEAD") ||
                          ((ex.status == 301 || ex.status == 302) && hop.method == "POST");
      if (to_get) {
        hop.method = "GET";
        hop.body.reset();
        DropHeaders(hop.headers,
                    {"content-type", "content-length", "content-encoding", "transfer-encoding"});
      }
      if (next->scheme != hop.url.scheme || next->host != hop.url.host ||
          next->EffectivePort() != hop.url.EffectivePort()) {
        DropHeaders(hop.headers, {"authorization", "cookie", "proxy-authorization"});
      }
      hop.url = std::move(*next);
      continue;
    }

    DLOG_INFO(kCfProxy, "收到响应: {}", ex.status);
    // The head arrived but the transfer failed later, for example on an oversized body or a
    // timeout while the body was read. This error carries no "请求失败" prefix.
    if (ex.code != CURLE_OK) {
      const std::string text =
          ex.code == CURLE_OPERATION_TIMEDOUT ? "timeout: " + ex.error : ex.error;
      DLOG_ERROR(kCfProxy, "获取响应文本失败: {}", text);
      return std::unexpected(text);
    }
    const std::string text = DecodeBody(ex.body, ex.content_type);
    DLOG_INFO(kCfProxy, "响应文本长度: {} 字节", text.size());
    return CfProxyResponse(text, ex.status);
  }
}

// Uses the shared settings at call time; CfProxyRequest takes explicit settings instead.
std::expected<std::string, std::string> cf_proxy_request(
    const std::string& url, const std::string& cf_ip, const std::string& method,
    const std::optional<std::string>& body,
    const std::optional<std::map<std::string, std::string>>& headers) {
  return CfProxyRequest(RelayRequest{url, cf_ip, method, body, headers}, CurrentRelaySettings());
}

}  // namespace cf_proxy
