/*
 * Drives event_callback and units_event_callback with C strings shaped like the core's, and checks
 * two things: the page events recorded by a RecordingAppHandle, and the log lines seen by a
 * LogCapture. Cases cover several situations: null and non-UTF-8 input, host and port splitting,
 * case-sensitive level mapping, a missing handle, and a handle that only queues. Other cases cover
 * ConnectAttemptMark: a success or a start marker counts only on the thread that owns the attempt.
 * The last case has a handle that ends its thread mid-emit.
 */
#include "commands/core_events.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "commands/state.h"
#include "commands/testing/recording_app_handle.h"
#include "desktop/testing/log_capture.h"

namespace desktop {
namespace {

using testing::EmittedEvent;

// A null pointer stays null; anything else is a writable copy, as the core hands it over.
struct CText {
  // The null flag is kept apart from the text, so a null pointer can be told from an empty string.
  // The callbacks map these two inputs differently.
  explicit CText(const char* text) : null(text == nullptr), bytes(text ? text : "") {}
  // The pointer is non-const because the callbacks take char*. It points into this object's own
  // string, so the object must outlive the call.
  char* get() { return null ? nullptr : bytes.data(); }
  bool null;
  std::string bytes;
};

struct Line {
  std::string level;  // "ERROR", "INFO", ...
  std::string message;
  bool operator==(const Line&) const = default;
};

// Pairs each captured line with its message by index. The level is the text between a line's first
// '[' and the next ']'. For example, a line carrying "[ERROR]" before its message yields level
// "ERROR".
std::vector<Line> EventLines(const testing::LogCapture& log) {
  std::vector<Line> out;
  const auto lines = log.Lines();
  const auto messages = log.Messages();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto open = lines[i].find('[');
    const auto close = lines[i].find(']', open);
    out.push_back({lines[i].substr(open + 1, close - open - 1), messages[i]});
  }
  return out;
}

void PrintTo(const Line& line, std::ostream* os) { *os << line.level << " " << line.message; }

class CoreEventsTest : public ::testing::Test {
 protected:
  // Each test sees a fresh recording handle through the shared APP_HANDLE. TearDown clears it
  // again so later tests start without one.
  void SetUp() override { APP_HANDLE.Store(app_); }
  void TearDown() override { APP_HANDLE.Store(nullptr); }
  std::shared_ptr<testing::RecordingAppHandle> app_ =
      std::make_shared<testing::RecordingAppHandle>();
};

TEST_F(CoreEventsTest, GeneralEventsBecomePageEventsAndLogLines) {
  struct Case {
    const char* type;
    const char* data;
    std::vector<EmittedEvent> events;
    std::vector<Line> lines;
  };
  // Not valid UTF-8, so Read replaces the type with "invalid_tag" and the data with
  // "invalid_event", as the last case expects.
  const std::string bad = "\xff\xfe";
  // Cases with the ":443" data and the empty data reach ConnectedDomain and ForwardConnected. The
  // empty host keeps the whole ":443" text, and empty data logs the tagged line but emits nothing.
  // The debug-type cases expect no lines, because Debug-level lines do not appear in the capture.
  // "Error" maps to INFO because EventLogLevel compares case-sensitively.
  const Case cases[] = {
      {"tunnel_conned_success",
       "node-a:443",
       {{"tunnel-connected", "node-a"}},
       {{"INFO", "[tunnel_conned_success] node-a:443"},
        {"INFO", "提取到连接域名: node-a"},
        {"INFO", "成功发送隧道连接事件: node-a"}}},
      {"tunnel_conned_success",
       "node-a",
       {{"tunnel-connected", "node-a"}},
       {{"INFO", "[tunnel_conned_success] node-a"},
        {"INFO", "提取到连接域名: node-a"},
        {"INFO", "成功发送隧道连接事件: node-a"}}},
      {"tunnel_conned_success",
       ":443",
       {{"tunnel-connected", ":443"}},
       {{"INFO", "[tunnel_conned_success] :443"},
        {"INFO", "提取到连接域名: :443"},
        {"INFO", "成功发送隧道连接事件: :443"}}},
      {"tunnel_conned_success", "", {}, {{"INFO", "[tunnel_conned_success] "}}},
      {"tunnel_conned_success",
       "[::1]:443",
       {{"tunnel-connected", "[::1]"}},
       {{"INFO", "[tunnel_conned_success] [::1]:443"},
        {"INFO", "提取到连接域名: [::1]"},
        {"INFO", "成功发送隧道连接事件: [::1]"}}},
      {"tunnel_conned_success",
       nullptr,
       {{"tunnel-connected", "empty"}},
       {{"INFO", "[tunnel_conned_success] empty"},
        {"INFO", "提取到连接域名: empty"},
        {"INFO", "成功发送隧道连接事件: empty"}}},
      {"tunnel_conned_failed",
       "node-a:443,dial error",
       {{"all-logs", "[tunnel_conned_failed] node-a:443,dial error"}},
       {{"INFO", "[tunnel_conned_failed] node-a:443,dial error"}}},
      {"debug", "Init Api", {{"all-logs", "[debug] Init Api"}}, {}},
      {"DEBUG", "x", {{"all-logs", "[DEBUG] x"}}, {}},
      {"ERROR", "e", {{"all-logs", "[ERROR] e"}}, {{"ERROR", "[ERROR] e"}}},
      {"error", "e", {{"all-logs", "[error] e"}}, {{"ERROR", "[error] e"}}},
      {"Error", "e", {{"all-logs", "[Error] e"}}, {{"INFO", "[Error] e"}}},
      {"warning", "w", {{"all-logs", "[warning] w"}}, {{"WARN", "[warning] w"}}},
      {"WARN", "w", {{"all-logs", "[WARN] w"}}, {{"WARN", "[WARN] w"}}},
      {"info", "i", {{"all-logs", "[info] i"}}, {{"INFO", "[info] i"}}},
      {nullptr, "d", {{"all-logs", "[unknown] d"}}, {{"INFO", "[unknown] d"}}},
      {"t", nullptr, {{"all-logs", "[t] empty"}}, {{"INFO", "[t] empty"}}},
      {bad.c_str(),
       bad.c_str(),
       {{"all-logs", "[invalid_tag] invalid_event"}},
       {{"INFO", "[invalid_tag] invalid_event"}}},
  };
  for (const auto& c : cases) {
    const std::string label =
        std::string(c.type ? c.type : "(null)") + " / " + (c.data ? c.data : "(null)");
    // Recorded events are cleared per case so each case compares only its own emits. A new
    // LogCapture is created per case for the same reason.
    app_->Clear();
    testing::LogCapture log;
    CText type(c.type), data(c.data);
    event_callback(type.get(), data.get());
    EXPECT_EQ(app_->Events(), c.events) << label;
    EXPECT_EQ(EventLines(log), c.lines) << label;
  }
}

// Every type, including "error" and an unknown one, becomes a "units-event" page event. Only the
// level of the second log line follows EventLogLevel.
TEST_F(CoreEventsTest, DiagnosticsEventsBecomeUnitsEvents) {
  struct Case {
    const char* type;
    const char* data;
    std::string payload;
    std::string level;
  };
  const std::string json = R"({"param":"p","ws_url":"n:443","avg_rtt_ms":3.5})";
  const Case cases[] = {
      {"node_speed_event", json.c_str(), "[node_speed_event] " + json, "INFO"},
      {"units_error", "e", "[units_error] e", "INFO"},
      {"error", "e", "[error] e", "ERROR"},
      {nullptr, nullptr, "[unknown] empty", "INFO"},
      {"\xc3\x28", "\xe2\x82", "[invalid_tag] invalid_event", "INFO"},
  };
  for (const auto& c : cases) {
    app_->Clear();
    testing::LogCapture log;
    CText type(c.type), data(c.data);
    units_event_callback(type.get(), data.get());
    EXPECT_EQ(app_->Events(), (std::vector<EmittedEvent>{{"units-event", c.payload}}));
    EXPECT_EQ(EventLines(log), (std::vector<Line>{{"INFO", "成功发送 units 事件: " + c.payload},
                                                  {c.level, "[UNITS]" + c.payload}}));
  }
}

// With no handle set, the success event still logs the extracted domain before its error line. The
// failed event goes through ForwardLog, which skips the emit without an error line.
TEST_F(CoreEventsTest, BeforeTheHandleIsSetEventsAreOnlyLogged) {
  APP_HANDLE.Store(nullptr);
  testing::LogCapture log;
  CText success("tunnel_conned_success"), host("node-a:443");
  event_callback(success.get(), host.get());
  CText failed("tunnel_conned_failed"), why("node-a:443,dial error");
  event_callback(failed.get(), why.get());
  CText speed("node_speed_event"), result("{}");
  units_event_callback(speed.get(), result.get());
  EXPECT_EQ(EventLines(log), (std::vector<Line>{
                                 {"INFO", "[tunnel_conned_success] node-a:443"},
                                 {"INFO", "提取到连接域名: node-a"},
                                 {"ERROR", "AppHandle 尚未初始化"},
                                 {"INFO", "[tunnel_conned_failed] node-a:443,dial error"},
                                 {"ERROR", "AppHandle 尚未初始化（units 事件）"},
                                 {"INFO", "[UNITS][node_speed_event] {}"},
                             }));
  EXPECT_TRUE(app_->Events().empty());
}

// The shell's handle posts to its GUI thread; one whose thread is busy still takes the event
// at once, so the core's thread never waits for the page.
class PostingAppHandle : public AppHandle {
 public:
  void Emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mu_);
    queue_.emplace_back(std::string(event), std::move(payload));
  }
  std::size_t Queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> queue_;
};

// A thread stands in for a blocked GUI thread by waiting on a promise. The 1000 callbacks must
// still finish within 20 seconds, and every one of them must be queued before the promise is
// released.
TEST(CoreEventsBlockedPage, AnEmitWhileTheGuiThreadIsBlockedReturnsAtOnce) {
  auto app = std::make_shared<PostingAppHandle>();
  APP_HANDLE.Store(app);
  std::promise<void> release;
  std::thread gui([f = release.get_future()]() mutable { f.wait(); });  // a GUI thread held
  auto done = std::async(std::launch::async, [] {
    for (int i = 0; i < 1000; ++i) {
      CText type("tunnel_conned_failed"), data("n:443,refused");
      event_callback(type.get(), data.get());
    }
  });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(app->Queued(), 1000u);
  release.set_value();
  gui.join();
  APP_HANDLE.Store(nullptr);
}

// current_attempt is thread_local. A success event on another thread therefore cannot mark this
// attempt, and a failure event never marks it. Only a success on the owning thread sets connected.
TEST(ConnectAttempt, OnlyASuccessOnTheAttemptsOwnThreadMarksIt) {
  ConnectAttemptMark attempt;
  std::thread core_thread([] {
    CText type("tunnel_conned_success"), data("node-a:443");
    event_callback(type.get(), data.get());
  });
  core_thread.join();
  EXPECT_FALSE(attempt.connected());
  CText failed("tunnel_conned_failed"), why("node-a:443,refused");
  event_callback(failed.get(), why.get());
  EXPECT_FALSE(attempt.connected());
  CText type("tunnel_conned_success"), data("node-a:443");
  event_callback(type.get(), data.get());
  EXPECT_TRUE(attempt.connected());
}

// The test relies on "Init Api" being the start-begun text, and "Start Tunnel Success" does not
// count. RecordBegun swaps the callback out with std::exchange, so the second "Init Api" finds it
// empty and begun stays 1.
TEST(ConnectAttempt, TheStartsBeginningIsTakenOnceAndOnlyOnTheAttemptsOwnThread) {
  int begun = 0;
  ConnectAttemptMark attempt([&begun] { ++begun; });
  const auto debug = [](const char* text) {
    CText type("debug"), data(text);
    event_callback(type.get(), data.get());
  };
  std::thread core_thread([&] { debug("Init Api"); });
  core_thread.join();
  debug("Start Tunnel Success");
  EXPECT_EQ(begun, 0);
  debug("Init Api");
  debug("Init Api");
  EXPECT_EQ(begun, 1);
}

// A handle that ends the calling thread from inside its emit, as a host shutting down a core
// thread would.
class ThreadEndingAppHandle : public AppHandle {
 public:
  // pthread_exit unwinds the calling thread with abi::__forced_unwind. The callbacks rethrow it
  // instead of swallowing it, because swallowing it aborts the process.
  void Emit(std::string_view, std::string) override { pthread_exit(nullptr); }
};

// If the thread ends inside the callback, the line after the callback never runs, so returned
// stays false. The test passes only when pthread_join succeeds without the process aborting.
TEST(CoreEventsThreadEnd, AThreadEndedInsideTheCallbackEndsWithoutAbortingTheProcess) {
  using Callback = void (*)(char*, char*);
  const struct {
    Callback callback;
    const char* type;
  } cases[] = {{event_callback, "tunnel_conned_success"}, {units_event_callback, "speed"}};
  APP_HANDLE.Store(std::make_shared<ThreadEndingAppHandle>());
  for (const auto& c : cases) {
    struct Run {
      Callback callback;
      const char* type;
      bool returned = false;
    } run{c.callback, c.type};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void* arg) -> void* {
                    auto* r = static_cast<Run*>(arg);
                    CText type(r->type), data("node-a:443");
                    r->callback(type.get(), data.get());
                    r->returned = true;
                    return nullptr;
                  },
                  &run),
              0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_FALSE(run.returned) << c.type;
  }
  APP_HANDLE.Store(nullptr);
}

// Only exact all-lower or all-upper spellings are matched. Mixed case such as "Warn" and "Error"
// falls through to Info.
TEST(CoreEventsLevels, TheTableIsExactInCase) {
  EXPECT_EQ(EventLogLevel("debug"), log::Level::Debug);
  EXPECT_EQ(EventLogLevel("DEBUG"), log::Level::Debug);
  EXPECT_EQ(EventLogLevel("Debug"), log::Level::Info);
  EXPECT_EQ(EventLogLevel("WARNING"), log::Level::Warn);
  EXPECT_EQ(EventLogLevel("Warn"), log::Level::Info);
  EXPECT_EQ(EventLogLevel("INFO"), log::Level::Info);
  EXPECT_EQ(EventLogLevel("ERROR"), log::Level::Error);
  EXPECT_EQ(EventLogLevel("Error"), log::Level::Info);
}

}  // namespace
}  // namespace desktop
