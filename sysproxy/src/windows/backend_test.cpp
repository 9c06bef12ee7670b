/*
 * Runs the Windows backend against standin functions. They record every call, readable through
 * standin::Calls, and map it onto a desktop proxy store held in the fixture's MemorySettings. The
 * tests check the exact InternetSetOptionW sequence and its option list, what the store holds
 * afterwards, and what get_system_proxy reads back. They also check how failures injected with
 * standin::FailCall, or a store that loses or refuses writes, come back as Error values.
 */
#include "windows/backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sysproxy/standin.h"
#include "sysproxy/sysproxy.h"
#include "sysproxy/testing/failing_settings.h"
#include "sysproxy/testing/memory_settings.h"

namespace sysproxy {
namespace {

using standin::CallRecord;
using standin::Function;

// Keeps only one function's records, in call order, so that tests can index them by position.
std::vector<CallRecord> CallsOf(Function function) {
  std::vector<CallRecord> out;
  for (auto& call : standin::Calls()) {
    if (call.function == function) out.push_back(call);
  }
  return out;
}

// settings_ is the store the backend's calls land in for the length of each test; tests set it and
// inspect it directly.
class BackendTest : public ::testing::Test {
 protected:
  testing::MemorySettings settings_;
};

TEST_F(BackendTest, TurningOnWritesFlagsServerAndBypassThenNotifiesTwice) {
  Sysproxy on{"127.0.0.1", "localhost;127.*", 1081, true};
  ASSERT_TRUE(on.set_system_proxy().has_value());

  auto calls = CallsOf(Function::InternetSetOptionW);
  ASSERT_EQ(calls.size(), 3u);
  const CallRecord& options = calls[0];
  // The first call carries the option list as option 75, with a 32-byte buffer matching the
  // static_assert on the list's size. The list's own dwSize is also 32, and it names no
  // connection.
  EXPECT_EQ(options.option, 75u);
  EXPECT_TRUE(options.handle_null);
  EXPECT_EQ(options.buffer_length, 32u);
  EXPECT_EQ(options.list_size, 32u);
  EXPECT_TRUE(options.connection_null);
  EXPECT_EQ(options.option_count, 3u);
  EXPECT_EQ(options.option_error, 0u);
  ASSERT_EQ(options.options.size(), 3u);
  // The options come in the order set_global_proxy filled them. The flags value 3 is what
  // DIRECT|PROXY yields here.
  EXPECT_EQ(options.options[0].option, 1u);
  EXPECT_EQ(options.options[0].value, 3u);
  EXPECT_EQ(options.options[1].option, 2u);
  EXPECT_EQ(options.options[1].text, "127.0.0.1:1081");
  EXPECT_EQ(options.options[2].option, 3u);
  EXPECT_EQ(options.options[2].text, "localhost;127.*");
  for (std::size_t i = 1; i < 3; ++i) {
    // The two notices follow with no buffer, 95 and then 37, which is the order apply() lists
    // them.
    EXPECT_EQ(calls[i].option, i == 1 ? 95u : 37u);
    EXPECT_TRUE(calls[i].buffer_null);
    EXPECT_EQ(calls[i].buffer_length, 0u);
    EXPECT_TRUE(calls[i].handle_null);
  }

  EXPECT_EQ(settings_.Mode(), "manual");
  EXPECT_EQ(settings_.Host("http"), "127.0.0.1");
  EXPECT_EQ(settings_.Port("http"), 1081);
  EXPECT_EQ(settings_.Host("https"), "127.0.0.1");
  EXPECT_EQ(settings_.Port("https"), 1081);
  EXPECT_EQ(settings_.IgnoreHosts(), (std::vector<std::string>{"localhost", "127.0.0.0/8"}));

  auto read = Sysproxy::get_system_proxy();
  ASSERT_TRUE(read.has_value());
  // Reading through the store gives back the same Sysproxy, so writing and reading are inverses
  // for this value.
  EXPECT_EQ(*read, on);
}

TEST_F(BackendTest, TurningOffWritesOnlyTheDirectFlagAndKeepsTheServer) {
  // The first write leaves a server stored, so the test can see that turning the proxy off keeps
  // it.
  ASSERT_TRUE((Sysproxy{"127.0.0.1", "localhost;127.*", 1081, true}).set_system_proxy());
  standin::ClearCalls();
  ASSERT_TRUE((Sysproxy{"", "", 0, false}).set_system_proxy());

  auto calls = CallsOf(Function::InternetSetOptionW);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].option_count, 1u);
  ASSERT_EQ(calls[0].options.size(), 1u);
  EXPECT_EQ(calls[0].options[0].option, 1u);
  // Value 1 alone is the DIRECT flag, written by unset_proxy.
  EXPECT_EQ(calls[0].options[0].value, 1u);
  EXPECT_EQ(calls[1].option, 95u);
  EXPECT_EQ(calls[2].option, 37u);

  EXPECT_EQ(settings_.Mode(), "none");
  EXPECT_EQ(settings_.Host("http"), "127.0.0.1");
  auto read = Sysproxy::get_system_proxy();
  ASSERT_TRUE(read.has_value());
  // The proxy is disabled, yet host and port still come from the kept server text.
  EXPECT_FALSE(read->enable);
  EXPECT_EQ(read->host, "127.0.0.1");
  EXPECT_EQ(read->port, 1081);
}

TEST_F(BackendTest, AFailedCallEndsTheSequenceWithItsLastError) {
  // nth selects which of the three calls fails, with last error 5. The mode is reset on each round
  // so that an earlier round's write cannot satisfy the mode check.
  for (int nth = 1; nth <= 3; ++nth) {
    SCOPED_TRACE(nth);
    settings_.SetMode("none");
    standin::ClearCalls();
    standin::FailCall(Function::InternetSetOptionW, nth, 5);
    auto result = (Sysproxy{"127.0.0.1", "localhost;127.*", 1081, true}).set_system_proxy();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Error::SystemCall(5));
    EXPECT_EQ(DebugForm(result.error()),
              "SystemCall(Error { code: 5, message: \"Access is denied.\" })");
    // Calls after the failing one are never made, so exactly nth are recorded.
    EXPECT_EQ(CallsOf(Function::InternetSetOptionW).size(), static_cast<std::size_t>(nth));
    // No rollback: what an earlier call wrote stays.
    EXPECT_EQ(settings_.Mode(), nth == 1 ? "none" : "manual");
  }
}

TEST_F(BackendTest, ALastErrorOfZeroCountsAsSuccess) {
  for (int nth = 1; nth <= 3; ++nth) {
    SCOPED_TRACE(nth);
    standin::ClearCalls();
    // A failing call with last error 0 is no error to apply(), so all three calls still happen.
    standin::FailCall(Function::InternetSetOptionW, nth, 0);
    EXPECT_TRUE((Sysproxy{"", "", 0, false}).set_system_proxy().has_value());
    EXPECT_EQ(CallsOf(Function::InternetSetOptionW).size(), 3u);
  }
}

TEST_F(BackendTest, ReadingOpensTheKeyForReadingAndAlwaysClosesIt) {
  auto read = Sysproxy::get_system_proxy();
  ASSERT_TRUE(read.has_value());
  auto opens = CallsOf(Function::RegOpenKeyExW);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].name, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
  // 0x20019 is the KEY_READ access mask that get_system_proxy passes.
  EXPECT_EQ(opens[0].option, 0x20019u);
  EXPECT_EQ(CallsOf(Function::RegCloseKey).size(), 1u);

  std::vector<std::string> names;
  for (auto& call : CallsOf(Function::RegQueryValueExW)) names.push_back(call.name);
  // ProxyEnable comes first and ProxyOverride last, matching get_system_proxy. ReadText queries
  // ProxyServer more than once, so only its presence is checked.
  EXPECT_EQ(names.front(), "ProxyEnable");
  EXPECT_NE(std::find(names.begin(), names.end(), "ProxyServer"), names.end());
  EXPECT_EQ(names.back(), "ProxyOverride");
}

TEST_F(BackendTest, FailingToOpenTheKeyIsAnIoError) {
  standin::FailCall(Function::RegOpenKeyExW, 1, 2);
  auto read = Sysproxy::get_system_proxy();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(DebugForm(read.error()),
            "Io(Os { code: 2, message: \"The system cannot find the file specified.\" })");
  // A key that failed to open is never closed, because KeyCloser is built only after success.
  EXPECT_TRUE(CallsOf(Function::RegCloseKey).empty());
}

TEST_F(BackendTest, ReadsTheDesktopSettingsInTheWindowsForms) {
  struct Case {
    const char* mode;
    const char* http;
    int http_port;
    const char* https;
    int https_port;
    const char* socks;
    Sysproxy expected;
  };
  // Case three has no http entry, so the first one (https) is taken. "auto" reads as disabled but
  // its host still shows. The IPv6 host comes back in brackets, which ParseProxyServer keeps
  // whole.
  const Case cases[] = {
      {"manual", "10.0.0.1", 3128, "10.0.0.1", 3128, "", {"10.0.0.1", "", 3128, true}},
      // http and https differ: the per-protocol list, whose http entry is read.
      {"manual", "10.0.0.1", 3128, "10.0.0.1", 3129, "", {"10.0.0.1", "", 3128, true}},
      {"manual", "", 0, "10.0.0.1", 3129, "10.0.0.2", {"10.0.0.1", "", 3129, true}},
      {"manual", "::1", 8080, "::1", 8080, "", {"[::1]", "", 8080, true}},
      {"auto", "h", 1, "h", 1, "", {"h", "", 1, false}},
      {"none", "", 0, "", 0, "", {"", "", 0, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + std::string(" ") + c.http + " " + c.https);
    settings_.SetMode(c.mode);
    settings_.SetHost("http", c.http, c.http_port);
    settings_.SetHost("https", c.https, c.https_port);
    settings_.SetHost("socks", c.socks, 1080);
    settings_.SetIgnoreHosts({});
    auto read = Sysproxy::get_system_proxy();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, c.expected);
  }
}

TEST_F(BackendTest, BypassListMapsTheLoopbackRange) {
  // The stored loopback range is read back as "127.*"; "::1" passes through unchanged.
  settings_.SetIgnoreHosts({"localhost", "127.0.0.0/8", "::1"});
  auto read = Sysproxy::get_system_proxy();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->bypass, "localhost;127.*;::1");
}

// Only the last of two entries for one protocol is in the store, and that is no lost write.
TEST_F(BackendTest, AServerListNamingAProtocolTwiceKeepsTheLast) {
  // set_global_proxy is called directly, since set_system_proxy only ever builds a single
  // "host:port".
  ASSERT_TRUE(set_global_proxy("http=10.0.0.1:3128;http=10.0.0.2:3129", "").has_value());
  EXPECT_EQ(settings_.Host("http"), "10.0.0.2");
  EXPECT_EQ(settings_.Port("http"), 3129);
}

// A store that does not keep what it is given (dconf without its service takes the write and
// drops it later) makes the first call fail with the reason; the change is not announced. Asking
// for a direct connection from a store that keeps nothing reads as direct, which is what was asked.
TEST(BackendFailingStoreTest, AWriteTheStoreDoesNotKeepIsASystemCallErrorWithItsReason) {
  using testing::FailingSettings;
  // `writes` chooses whether the store drops what it accepted or refuses it outright; `enable`
  // chooses between the on-write and the off-write.
  struct Case {
    FailingSettings::Writes writes;
    bool enable;
    const char* reason;  // empty: success
  };
  const Case cases[] = {
      {FailingSettings::Writes::Lost, true,
       "the settings store (OstrandFailingSettingsBackend) did not keep "
       "org.gnome.system.proxy.http host = '127.0.0.1'; it holds ''"},
      {FailingSettings::Writes::Refused, true,
       "the settings store (OstrandFailingSettingsBackend) refused "
       "org.gnome.system.proxy.http host = '127.0.0.1'"},
      {FailingSettings::Writes::Refused, false,
       "the settings store (OstrandFailingSettingsBackend) refused "
       "org.gnome.system.proxy mode = 'none'"},
      {FailingSettings::Writes::Lost, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    FailingSettings settings(c.writes);
    auto done = Sysproxy{"127.0.0.1", "localhost;127.*", 1081, c.enable}.set_system_proxy();
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(done.has_value());
      continue;
    }
    ASSERT_FALSE(done.has_value());
    // Code 29 carries the store's reason as detail, which apply() takes from LastErrorDetail().
    EXPECT_EQ(done.error(), Error::SystemCall(29, c.reason));
    EXPECT_EQ(DebugForm(done.error()),
              std::string("SystemCall(Error { code: 29, message: \"The system cannot write to the "
                          "specified device.\", detail: \"") +
                  c.reason + "\" })");
    // Only the options call is made; its failure stops apply() before either notice.
    EXPECT_EQ(CallsOf(Function::InternetSetOptionW).size(), 1u);
  }
}

}  // namespace
}  // namespace sysproxy
