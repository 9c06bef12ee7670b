#include "cf_proxy/relay.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "cf_proxy/testing/http_test_server.h"
#include "desktop/testing/log_capture.h"
#include "testing/test_ca.h"

namespace cf_proxy {
namespace {

using edge_testing::CannedResponse;
using edge_testing::HttpTestServer;
using edge_testing::RecordedRequest;
using namespace std::chrono_literals;

constexpr char kHost[] = "api.edge-test.example";

CannedResponse Route(const RecordedRequest& req) {
  const std::string& t = req.target;
  // For example, "/status/404" answers status 404 with the body "status body"; the text after
  // "/status/" must be a number, or stoi throws.
  if (t.starts_with("/status/")) return {std::stoi(t.substr(8)), {}, "status body"};
  if (t == "/gbk") return {200, {{"Content-Type", "text/plain; charset=GBK"}}, "\xc4\xe3\xba\xc3"};
  // The bytes before "ok" must not appear in the answer, as the expected "ok" in the decoding test
  // shows.
  if (t == "/bom") return {200, {{"Content-Type", "text/plain; charset=gbk"}}, "\xef\xbb\xbfok"};
  // The literal is split because "\xffb" would be read as a single hex escape.
  if (t == "/invalid")
    return {200,
            {},
            "a\xff"
            "b"};
  if (t == "/empty") return {200, {}, ""};
  if (t == "/order") return {200, {}, R"({"z":1,"a":2})"};
  if (t == "/hang") return {200, {}, "", true};
  // Each answer points to the next number, for example "/loop/3" redirects to "/loop/4", so the
  // chain never ends and only the redirect limit stops it.
  if (t.starts_with("/loop/")) {
    return {302, {{"Location", "/loop/" + std::to_string(std::stoi(t.substr(6)) + 1)}}, ""};
  }
  if (t == "/see-other") return {303, {{"Location", "/landing"}}, ""};
  if (t == "/moved") return {301, {{"Location", "/landing"}}, ""};
  if (t == "/temporary") return {307, {{"Location", "/landing"}}, ""};
  // Whatever follows "/to/" becomes the Location, so a test can redirect to any absolute URL.
  if (t.starts_with("/to/")) return {302, {{"Location", t.substr(4)}}, ""};
  // The default echoes the method, for example "hello GET". A HEAD request gets the Content-Length
  // of this body but no body bytes.
  return {200, {{"Content-Type", "text/plain"}}, "hello " + req.method};
}

class RelayTest : public ::testing::Test {
 protected:
  RelayTest() : server_(HttpTestServer::Https({kHost, "localhost"}, Route)) {
    // Without this anchor, verification of the test server's certificate would fail.
    settings_.extra_root_pems = {testing_fixtures::SharedTestCa().CertPem()};
  }
  std::string Url(std::string_view path) const {
    return fmt::format("https://{}:{}{}", kHost, server_->Port(), path);
  }
  std::expected<std::string, std::string> Send(
      std::string url, std::string method, std::optional<std::string> body = std::nullopt,
      std::optional<std::map<std::string, std::string>> headers = std::nullopt) {
    return CfProxyRequest(
        {std::move(url), "127.0.0.1", std::move(method), std::move(body), std::move(headers)},
        settings_);
  }
  // On failure, records the error and returns a null JSON value, so the test goes on and reports
  // its remaining expectations.
  static nlohmann::json Parsed(const std::expected<std::string, std::string>& r) {
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? nlohmann::json::parse(*r) : nlohmann::json();
  }

  std::unique_ptr<HttpTestServer> server_;
  RelaySettings settings_;
};

TEST_F(RelayTest, StatusesAreAnswersWithTheirPhrases) {
  const std::pair<int, const char*> cases[] = {
      {200, "OK"}, {404, "Not Found"}, {500, "Internal Server Error"}, {599, "Unknown"}};
  for (const auto& [status, text] : cases) {
    auto r = Send(Url("/status/" + std::to_string(status)), "GET");
    ASSERT_TRUE(r.has_value()) << r.error();
    // The exact string also checks the member order and that the output is compact; 599 has no
    // standard phrase, so it becomes "Unknown".
    EXPECT_EQ(
        *r, fmt::format(R"({{"body":"status body","status":{},"statusText":"{}"}})", status, text));
  }
  // Only the override leads the name to this machine: the request went to our server.
  EXPECT_EQ(server_->Requests().back().Header("Host"),
            fmt::format("{}:{}", kHost, server_->Port()));
}

// Lower-case methods must arrive upper-cased. "patch" with an empty body must send an empty body,
// and a header with an empty value must arrive present but empty.
TEST_F(RelayTest, MethodsBodiesAndHeadersAsGiven) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
    const char* sent;
  };
  const Case cases[] = {
      {"get", std::nullopt, "GET"},  {"post", "{\"a\":1}", "POST"},      {"put", "x=1", "PUT"},
      {"delete", "gone", "DELETE"},  {"delete", std::nullopt, "DELETE"}, {"patch", "", "PATCH"},
      {"post", std::nullopt, "POST"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto answer = Parsed(
        Send(Url("/echo"), c.method, c.body,
             std::map<std::string, std::string>{{"X-Token", "secret-value"}, {"X-Empty", ""}}));
    EXPECT_EQ(answer["body"], std::string("hello ") + c.sent);
    const auto req = server_->Requests().back();
    EXPECT_EQ(req.method, c.sent);
    EXPECT_EQ(req.body, c.body.value_or(""));
    EXPECT_EQ(req.Header("X-Token"), "secret-value");
    EXPECT_EQ(req.Header("X-Empty"), "");
    EXPECT_EQ(req.Header("Accept"), "*/*");
    EXPECT_EQ(req.Header("Content-Type"), std::nullopt);
    EXPECT_EQ(req.Header("Expect"), std::nullopt);
    EXPECT_EQ(req.Header("User-Agent"), std::nullopt);
  }
  // A caller's own Accept and Content-Type are sent instead.
  Parsed(Send(Url("/echo"), "POST", "{}",
              std::map<std::string, std::string>{{"Accept", "application/json"},
                                                 {"Content-Type", "application/json"}}));
  const auto req = server_->Requests().back();
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
}

TEST_F(RelayTest, HeadDoesNotWaitForABody) {
  auto answer = Parsed(Send(Url("/echo"), "head"));
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["body"], "");
  EXPECT_EQ(server_->Requests().back().method, "HEAD");
}

// The logged length is the byte size of the expected decoded UTF-8 text, so it counts bytes after
// decoding, not bytes received.
TEST_F(RelayTest, BodiesDecodedByCharsetAndMembersInOrder) {
  const std::pair<const char*, const char*> cases[] = {{"/gbk", "你好"},
                                                       {"/bom", "ok"},
                                                       {"/invalid",
                                                        "a\xef\xbf\xbd"
                                                        "b"},
                                                       {"/empty", ""}};
  desktop::testing::LogCapture log;
  for (const auto& [path, text] : cases) {
    log.Clear();
    EXPECT_EQ(Parsed(Send(Url(path), "GET"))["body"], text) << path;
    EXPECT_EQ(log.Count("INFO", desktop::log::kCfProxy,
                        fmt::format("响应文本长度: {} 字节", std::string_view(text).size())),
              1u);
  }
  // The body is kept as a string rather than reparsed, so the members of the server's JSON keep
  // their order inside it.
  EXPECT_EQ(*Send(Url("/order"), "GET"),
            R"({"body":"{\"z\":1,\"a\":2}","status":200,"statusText":"OK"})");
}

TEST_F(RelayTest, LogLinesNameUrlAndMethodButNeverHeadersOrBody) {
  desktop::testing::LogCapture log;
  const std::string url = Url("/echo");
  Parsed(Send(url, "post", "body-secret",
              std::map<std::string, std::string>{{"X-Token", "tok-secret"}}));
  const auto info = [&](const std::string& m) {
    return log.Count("INFO", desktop::log::kCfProxy, m);
  };
  // The method is logged as the caller gave it, before it is upper-cased.
  EXPECT_EQ(info(fmt::format("开始cf_proxy_request，方法: post, URL: {}, cf-IP: 127.0.0.1", url)),
            1u);
  EXPECT_EQ(info(fmt::format("提取的域名: {}", kHost)), 1u);
  EXPECT_EQ(info(fmt::format("使用域名URL: {}", url)), 1u);
  EXPECT_EQ(info("客户端构建成功"), 1u);
  EXPECT_EQ(info("收到响应: 200"), 1u);
  // No line may contain the header value or the body, both of which contain "secret".
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST_F(RelayTest, FailuresCarryTheWordsThePageLooksFor) {
  auto other_name = HttpTestServer::Https({"other.example"}, Route);
  // The server is destroyed when the lambda returns, so nothing is listening on its port any more.
  const auto closed_port = [] {
    auto s = HttpTestServer::Http(Route);
    return s->Port();
  }();
  struct Case {
    const char* name;
    std::string url;
    std::string method;
    std::optional<std::map<std::string, std::string>> headers;
    const char* contains;
    const char* lacks;
  };
  const Case cases[] = {
      {"closed port",
       fmt::format("https://{}:{}/", kHost, closed_port),
       "GET",
       {},
       "connect error",
       "timeout"},
      {"certificate for another name",
       fmt::format("https://{}:{}/", kHost, other_name->Port()),
       "GET",
       {},
       "connect error",
       "timeout"},
      {"eleven redirects", Url("/loop/0"), "GET", {}, "too many redirects", "connect error"},
      {"https to http",
       Url("/to/http://" + std::string(kHost) + "/x"),
       "GET",
       {},
       "redirect from https to http refused",
       "connect error"},
      {"bad method", Url("/echo"), "GE T", {}, "invalid HTTP method", "connect error"},
      {"bad header name", Url("/echo"), "GET", std::map<std::string, std::string>{{"X Bad", "1"}},
       "invalid header", "connect error"},
      {"bad header value", Url("/echo"), "GET",
       std::map<std::string, std::string>{{"X-Bad", "a\r\nInjected: 1"}}, "invalid header",
       "connect error"},
      {"ftp",
       fmt::format("ftp://{}:{}/", kHost, server_->Port()),
       "GET",
       {},
       "unsupported",
       "connect error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server_->Requests().size();
    auto r = Send(c.url, c.method, std::nullopt, c.headers);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("请求失败: ")) << r.error();
    EXPECT_TRUE(r.error().ends_with(fmt::format(" (方法: {}, URL: {})", c.method, c.url)))
        << r.error();
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find(c.lacks), std::string::npos) << r.error();
    // Validation failures must happen before any connection, so the server's request count stays
    // the same.
    if (std::string_view(c.name).starts_with("bad")) {
      EXPECT_EQ(server_->Requests().size(), before) << "nothing may reach the server";
    }
  }
  // The redirect loop reaches the server once per hop, so a count of eleven or more shows it was
  // followed many times before it stopped.
  EXPECT_EQ(server_->Requests().size() >= 11, true);
  // These texts are no absolute URL with a host, so the early return yields the bare message
  // without the prefix or the method and URL.
  EXPECT_EQ(Send("file:///etc/hostname", "GET").error(), "无效的 URL");
  EXPECT_EQ(Send("api.edge-test.example/x", "GET").error(), "无效的 URL");
}

// The server reads the request but never answers, so no head arrives before the 500 ms deadline
// and the error is labelled as a timeout.
TEST_F(RelayTest, AStalledServerEndsInATimeout) {
  settings_.total_timeout = 500ms;
  auto r = Send(Url("/hang"), "GET");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("timeout"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("connect error"), std::string::npos) << r.error();
}

TEST_F(RelayTest, RedirectsRewriteMethodsAndDropCredentialsAcrossHosts) {
  struct Case {
    const char* path;
    const char* method;
    std::optional<std::string> body;
    const char* landed_method;
    bool body_kept;  // and with it the body's headers
  };
  // Each case traces the relay's method rewrite: 303 makes POST a GET but keeps HEAD, 301 changes
  // only POST, and 307 keeps POST with its body and Content-Type.
  const Case cases[] = {
      {"/see-other", "POST", "payload", "GET", false},
      {"/see-other", "HEAD", std::nullopt, "HEAD", true},
      {"/moved", "POST", "payload", "GET", false},
      {"/moved", "PUT", "payload", "PUT", true},
      {"/temporary", "POST", "payload", "POST", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.method);
    auto answer = Parsed(Send(Url(c.path), c.method, c.body,
                              std::map<std::string, std::string>{{"Content-Type", "text/plain"}}));
    EXPECT_EQ(answer["status"], 200);
    const auto landed = server_->Requests().back();
    EXPECT_EQ(landed.target, "/landing");
    EXPECT_EQ(landed.method, c.landed_method);
    EXPECT_EQ(landed.body, c.body_kept ? c.body.value_or("") : "");
    EXPECT_EQ(landed.Header("Content-Type").has_value(), c.body_kept);
  }

  const std::map<std::string, std::string> credentials{{"Authorization", "Bearer t"},
                                                       {"Cookie", "s=1"}};
  // The redirect stays on the same scheme, host and port, so the credentials are kept.
  Parsed(Send(Url("/to/" + Url("/landing")), "GET", std::nullopt, credentials));
  EXPECT_EQ(server_->Requests().back().Header("Authorization"), "Bearer t");
  // Another host: the name localhost, the same server.
  Parsed(Send(Url("/to/" + fmt::format("https://localhost:{}/landing", server_->Port())), "GET",
              std::nullopt, credentials));
  EXPECT_EQ(server_->Requests().back().Header("Host"),
            fmt::format("localhost:{}", server_->Port()));
  EXPECT_EQ(server_->Requests().back().Header("Authorization"), std::nullopt);
  EXPECT_EQ(server_->Requests().back().Header("Cookie"), std::nullopt);
}

TEST_F(RelayTest, ProxySettingsOfTheEnvironmentAreNotUsed) {
  auto proxy = HttpTestServer::Http(Route);
  const std::string address = fmt::format("http://127.0.0.1:{}", proxy->Port());
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    setenv(name, address.c_str(), 1);
  }
  auto r = Send(Url("/echo"), "GET");
  // The variables are removed before any expectation runs, so a failure cannot leave them set for
  // later tests.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    unsetenv(name);
  }
  EXPECT_EQ(Parsed(r)["status"], 200);
  // Connections counts accepted sockets, so zero proves the relay never even connected to the
  // proxy.
  EXPECT_EQ(proxy->Connections(), 0u);
}

}  // namespace
}  // namespace cf_proxy
