/*
 * Tests for the app hooks. They cover tray pointer and menu handling, close and run events, the
 * single exit path, clearing the proxy at exit and at start-up, second-start events, and console
 * signals in a forked child. FakeWindow records each call and fails it, and RecordingHandle
 * records emitted events. The fixture resets the cleanup flag and swaps in exit hooks that only
 * count, so handle_exit returns instead of ending the process. Proxy settings are read from and
 * written to settings_, and log lines are compared through log_.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_hooks/exit.h"
#include "app_hooks/leftover_proxy.h"
#include "app_hooks/second_instance.h"
#include "app_hooks/signals.h"
#include "app_hooks/window_hooks.h"
#include "commands/system_proxy_manager.h"
#include "desktop/file_sink.h"
#include "desktop/testing/log_capture.h"
#include "sysproxy/standin.h"
#include "sysproxy/testing/memory_settings.h"

namespace desktop {
namespace {

class FakeWindow : public WindowOps {
 public:
  // These flags set what Exists, IsVisible and IsMinimised report.
  bool exists = true;
  bool visible = true;
  bool minimised = false;
  // When set, both queries return an error instead of a value.
  bool queries_fail = false;
  // Operation names in call order, compared whole against each case's expected list.
  std::vector<std::string> calls;

  // Only the label main counts as an existing window.
  bool Exists(std::string_view label) const override { return exists && label == "main"; }
  std::expected<void, std::string> Show() override { return Did("show"); }
  std::expected<void, std::string> Hide() override { return Did("hide"); }
  std::expected<void, std::string> Unminimise() override { return Did("unminimise"); }
  std::expected<void, std::string> SetFocus() override { return Did("focus"); }
  std::expected<bool, std::string> IsVisible() const override {
    if (queries_fail) return std::unexpected(std::string("gone"));
    return visible;
  }
  std::expected<bool, std::string> IsMinimised() const override {
    if (queries_fail) return std::unexpected(std::string("gone"));
    return minimised;
  }

 private:
  std::expected<void, std::string> Did(std::string call) {
    calls.push_back(std::move(call));
    // Every operation fails; the hooks must go on to the next step regardless.
    return std::unexpected(std::string("failed"));
  }
};

// Keeps each event name with its payload in emit order, so the tests can check ordering as well as
// content.
class RecordingHandle : public AppHandle {
 public:
  std::vector<std::pair<std::string, std::string>> events;
  void Emit(std::string_view event, std::string payload) override {
    events.emplace_back(std::string(event), std::move(payload));
  }
};

// Each test starts with no exit begun and a terminate that only counts.
class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CLEANUP_STARTED.Store(false);
    SYSTEM_PROXY_ENABLED.store(false);
    // The terminate hook records its code instead of ending the process, so handle_exit returns
    // and its code can be checked.
    SetExitHooks({[this] { ++flushes_; }, [this](int code) { codes_.push_back(code); }});
  }
  // Clearing the hooks restores the real ending: with no terminate hook, handle_exit calls
  // _exit(0).
  void TearDown() override { SetExitHooks({}); }

  sysproxy::testing::MemorySettings settings_;
  testing::LogCapture log_;
  int flushes_ = 0;
  std::vector<int> codes_;
};

TEST_F(HooksTest, TrayPointerEventsToggleTheWindow) {
  using P = TrayPointer;
  struct Case {
    bool visible, minimised, queries_fail;
    P event;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> restore = {"show", "unminimise", "focus"};
  // Only a left release acts. A visible, unminimised window is hidden; any other state gets show,
  // unminimise and focus, and a failed query counts as false. Every other pointer event does
  // nothing.
  const Case cases[] = {
      {true, false, false, P::LeftRelease, {"hide"}},
      {false, false, false, P::LeftRelease, restore},
      {true, true, false, P::LeftRelease, restore},
      {false, true, false, P::LeftRelease, restore},
      {true, false, true, P::LeftRelease, restore},  // failed queries count as false
      {true, false, false, P::LeftPress, {}},
      {true, false, false, P::LeftDoubleClick, {}},
      {false, false, false, P::RightClick, {}},
      {false, false, false, P::MiddleClick, {}},
      {false, false, false, P::Enter, {}},
      {false, false, false, P::Move, {}},
      {false, false, false, P::Leave, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.event)) + " visible " +
                 std::to_string(c.visible) + " minimised " + std::to_string(c.minimised));
    FakeWindow window;
    window.visible = c.visible;
    window.minimised = c.minimised;
    window.queries_fail = c.queries_fail;
    // Each case gets a fresh FakeWindow, so calls starts empty.
    toggle_main_window(window, c.event);
    EXPECT_EQ(window.calls, c.calls);
  }
  FakeWindow missing;
  missing.exists = false;
  // With no main window, nothing is called at all.
  toggle_main_window(missing, P::LeftRelease);
  EXPECT_TRUE(missing.calls.empty());
}

TEST_F(HooksTest, MenuShowsWithoutUnminimisingAndQuitExits) {
  FakeWindow window;
  window.visible = false;
  window.minimised = true;
  // The menu's show skips unminimise even when the window is minimised, unlike a left release.
  on_tray_menu_event(window, "show");
  EXPECT_EQ(window.calls, (std::vector<std::string>{"show", "focus"}));
  on_tray_menu_event(window, "other");
  EXPECT_TRUE(codes_.empty());

  ASSERT_TRUE(SystemProxyManager::safe_set_proxy("127.0.0.1", 1081));
  on_tray_menu_event(window, "quit");
  EXPECT_EQ(codes_, std::vector<int>{0});
  EXPECT_EQ(flushes_, 1);
  EXPECT_EQ(settings_.Mode(), "none");
  auto messages = log_.Messages();
  // The last three lines are the quit line, the cleared-proxy line and the closing line, which
  // comes last.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(
      std::vector<std::string>(messages.end() - 3, messages.end()),
      (std::vector<std::string>{"从托盘菜单退出应用", "系统代理已取消", "清理完成，退出应用"}));
}

TEST_F(HooksTest, CloseRequestHidesToTheTrayOrExitsWithoutOne) {
  FakeWindow window;
  // Closing main while a tray exists hides it and reports the event as handled.
  EXPECT_TRUE(on_run_event(window, {RunEvent::Kind::CloseRequested, "main"}, true));
  EXPECT_EQ(window.calls, std::vector<std::string>{"hide"});
  EXPECT_EQ(log_.Messages().back(), "窗口 main 隐藏到托盘");
  EXPECT_TRUE(codes_.empty());

  window.calls.clear();
  // Another window's close request is still reported as handled but touches nothing.
  EXPECT_TRUE(on_run_event(window, {RunEvent::Kind::CloseRequested, "other"}, true));
  EXPECT_TRUE(window.calls.empty());
  // Exit requests and other run events are not handled here, and none of them ends the app.
  EXPECT_FALSE(on_run_event(window, {RunEvent::Kind::ExitRequested, ""}, true));
  EXPECT_FALSE(on_run_event(window, {RunEvent::Kind::Other, ""}, true));
  EXPECT_TRUE(codes_.empty());

  // With no tray, the close request ends the app through handle_exit with code 0.
  EXPECT_TRUE(on_run_event(window, {RunEvent::Kind::CloseRequested, "main"}, false));
  EXPECT_EQ(codes_, std::vector<int>{0});
  auto messages = log_.Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "窗口关闭，正在清理..."), messages.end());
}

// Each exit path is triggered twice. The second call finds the cleanup started and logs only its
// own line and the skip line, so exactly one code is recorded.
TEST_F(HooksTest, EveryExitPathEndsOnceWithZero) {
  struct Case {
    std::function<void()> path;
    std::string line;
  };
  FakeWindow window;
  const Case cases[] = {
      {[] { on_window_destroyed(WindowEvent::Destroyed); }, "窗口关闭，正在清理..."},
      {[&] {
         on_run_event(window, {RunEvent::Kind::LoopExit, ""}, true);
       },
       "应用退出"},
      {[&] { on_tray_menu_event(window, "quit"); }, "从托盘菜单退出应用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The previous case left the flag set, so it is reset before each path.
    CLEANUP_STARTED.Store(false);
    codes_.clear();
    auto before = log_.Messages().size();
    c.path();
    c.path();  // a second path finds the exit started
    EXPECT_EQ(codes_, std::vector<int>{0});
    auto messages = log_.Messages();
    std::vector<std::string> fresh(messages.begin() + before, messages.end());
    // The first fresh line is the path's own line, logged before handle_exit runs.
    EXPECT_EQ(fresh.front(), c.line);
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), "清理完成，退出应用"), 1);
    // The last line comes from the second call, which logs the skip line and returns.
    EXPECT_EQ(fresh.back(), "清理已在进行中，跳过重复清理");
  }
  on_window_destroyed(WindowEvent::Other);
}

TEST_F(HooksTest, AFailingClearIsLoggedAndTheExitGoesOn) {
  ASSERT_TRUE(SystemProxyManager::safe_set_proxy("127.0.0.1", 1081));
  // The unset call fails with error code 5. The failure is logged, the mode stays manual, and the
  // exit still runs to its closing line with code 0.
  sysproxy::standin::FailCall(sysproxy::standin::Function::InternetSetOptionW, 1, 5);
  handle_exit();
  EXPECT_EQ(codes_, std::vector<int>{0});
  EXPECT_EQ(settings_.Mode(), "manual");
  auto messages = log_.Messages();
  ASSERT_GE(messages.size(), 2u);
  // The error line directly precedes the closing line.
  EXPECT_EQ(messages[messages.size() - 2],
            "清理系统代理失败: 取消系统代理失败: SystemCall(Error { code: 5, message: \"Access "
            "is denied.\" })");
  EXPECT_EQ(messages.back(), "清理完成，退出应用");
}

// The exit clears the system proxy only while it points at our listener; a proxy the user set
// stays, as at start-up and at a stop. A setting that cannot be read is logged and left.
TEST_F(HooksTest, ExitClearsOnlyAProxyOnOurListener) {
  struct Case {
    const char* mode;
    const char* host;
    int port;
    bool fail_read;
    const char* mode_after;
    std::vector<std::string> last_lines;
  };
  const Case cases[] = {
      {"manual", "127.0.0.1", 1081, false, "none", {"系统代理已取消", "清理完成，退出应用"}},
      {"manual", "10.0.0.5", 3128, false, "manual", {"清理完成，退出应用"}},
      {"manual", "127.0.0.1", 8080, false, "manual", {"清理完成，退出应用"}},
      {"auto", "127.0.0.1", 1081, false, "auto", {"清理完成，退出应用"}},
      {"none", "127.0.0.1", 1081, false, "none", {"清理完成，退出应用"}},
      {"manual",
       "127.0.0.1",
       1081,
       true,
       "manual",
       {"获取系统代理配置失败: Io(Os { code: 5, message: \"Access is denied.\" })",
        "清理系统代理失败: 获取系统代理配置失败: Io(Os { code: 5, message: \"Access is denied.\" "
        "})",
        "清理完成，退出应用"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.host + ":" + std::to_string(c.port) +
                 (c.fail_read ? " unreadable" : ""));
    // Each case needs a fresh exit, so the flag and the recorded codes are reset.
    CLEANUP_STARTED.Store(false);
    codes_.clear();
    settings_.SetMode(c.mode);
    settings_.SetHost("http", c.host, c.port);
    settings_.SetHost("https", c.host, c.port);
    if (c.fail_read) {
      sysproxy::standin::FailCall(sysproxy::standin::Function::RegOpenKeyExW, 1, 5);
    }
    const auto before = log_.Messages().size();
    handle_exit();
    // Faults are cleared at once so a failed read cannot leak into the next case.
    sysproxy::standin::ClearFaults();
    EXPECT_EQ(codes_, std::vector<int>{0});
    EXPECT_EQ(settings_.Mode(), c.mode_after);
    const auto messages = log_.Messages();
    // The lines since before must match exactly, which also shows no cleared-proxy line appears
    // where none is expected.
    EXPECT_EQ(std::vector<std::string>(messages.begin() + before, messages.end()), c.last_lines);
  }
}

TEST_F(HooksTest, SecondStartEventsInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> protocol;
    std::vector<std::string> deep_links;
  };
  // A capitalised scheme or a single slash still counts for the deep-link event but not for
  // protocol-received. An empty argument list emits only the single-instance event.
  const Case cases[] = {
      {{"ostrand://a", "x", "ostrand://b"},
       {"ostrand://a", "ostrand://b"},
       {"ostrand://a", "ostrand://b"}},
      {{"Ostrand://a"}, {}, {"Ostrand://a"}},
      {{"ostrand:/"}, {}, {"ostrand:/"}},
      {{"ostrand://"}, {"ostrand://"}, {"ostrand://"}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.args).dump());
    // Each case runs with and without the main window; protocol-received and the restore both
    // depend on it.
    for (bool exists : {true, false}) {
      FakeWindow window;
      window.exists = exists;
      RecordingHandle app;
      std::ostringstream out;
      // emit_deep_links runs first, so its event heads the expected list.
      emit_deep_links(app, c.args);
      on_second_instance(window, app, "Velkora", c.args, "/tmp/work dir", out);

      std::vector<std::pair<std::string, std::string>> expected;
      if (!c.deep_links.empty()) {
        expected.emplace_back("deep-link://new-url", nlohmann::json(c.deep_links).dump());
      }
      if (exists) {
        for (const auto& link : c.protocol) {
          expected.emplace_back("protocol-received", nlohmann::json(link).dump());
        }
      }
      // ordered_json keeps args before cwd, so the dump matches the handler's payload byte for
      // byte.
      nlohmann::ordered_json payload;
      payload["args"] = c.args;
      payload["cwd"] = "/tmp/work dir";
      expected.emplace_back("single-instance", payload.dump());
      EXPECT_EQ(app.events, expected);
      const std::vector<std::string> restore = {"show", "unminimise", "focus"};
      EXPECT_EQ(window.calls, exists ? restore : std::vector<std::string>());
      // Only the prefix of the printed line is checked here; its full form is tested in
      // SecondInstanceLine below.
      EXPECT_TRUE(out.str().starts_with("实例Velkora, ["));
    }
  }
}

TEST(SecondInstanceLine, QuotesEachArgument) {
  // Each argument is quoted, with its quotes and backslashes escaped, and the list is joined by
  // comma and space. For example, say "hi" followed by a backslash becomes "say \"hi\"\\"; the cwd
  // and a newline follow.
  EXPECT_EQ(
      SecondInstanceLine("Velkora", {"/usr/bin/velkora", "ostrand://a", "say \"hi\"\\"}, "/home/u"),
      "实例Velkora, [\"/usr/bin/velkora\", \"ostrand://a\", \"say \\\"hi\\\"\\\\\"], "
      "/home/u\n");
  EXPECT_EQ(SecondInstanceLine("Velkora", {}, "/"), "实例Velkora, [], /\n");
}

TEST_F(HooksTest, StartUpClearsOnlyALeftoverOnOurListener) {
  struct Case {
    const char* mode;
    const char* host;
    int port;
    bool cleared;
    const char* mode_after;
  };
  const Case cases[] = {
      {"manual", "127.0.0.1", 1081, true, "none"},    {"manual", "10.0.0.5", 3128, false, "manual"},
      {"manual", "127.0.0.1", 8080, false, "manual"}, {"auto", "127.0.0.1", 1081, false, "auto"},
      {"none", "127.0.0.1", 1081, false, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.host + ":" + std::to_string(c.port));
    settings_.SetMode(c.mode);
    settings_.SetHost("http", c.host, c.port);
    settings_.SetHost("https", c.host, c.port);
    EXPECT_EQ(clear_leftover_proxy(1081), c.cleared);
    EXPECT_EQ(settings_.Mode(), c.mode_after);
    if (c.cleared) {
      EXPECT_EQ(log_.Messages().back(), "已清除上次运行遗留的系统代理: 127.0.0.1:1081");
    }
  }
}

// The watchers in a child process with the real exit: each signal gives its line, the proxy is
// cleared and the process ends with 0.
TEST(ConsoleSignals, EachSignalExitsWithZeroAndClearsTheProxy) {
  struct Case {
    int signal;
    std::string line;
  };
  // SIGINT reaches two watchers, so its trigger line may be either Ctrl+C line.
  const Case cases[] = {
      {SIGINT, ""},  // either watcher's line
      {SIGHUP, "收到关闭信号"},
      {SIGTERM, "收到关机信号"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    char dir_template[] = "/tmp/dispatch-signals-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string log_path = std::string(dir_template) + "/proxy-client.log";
    // The child writes one byte once its watchers are set up. The parent blocks on that byte, so
    // no signal is sent before the handlers exist.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      sysproxy::testing::MemorySettings settings;
      // The child logs to its own file so the parent can read the lines after the child has ended.
      int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // A failed set-up ends the child with a non-zero code, which fails the check on its exit
      // status.
      if (fd < 0 || !log::Install(std::make_unique<log::FileSink>(fd))) _exit(90);
      if (!SystemProxyManager::safe_set_proxy("127.0.0.1", 1081)) _exit(91);
      // The child's own report of the setting the exit left behind.
      std::string mode_path = std::string(dir_template) + "/mode";
      // The flush hook writes the mode to a file because the parent cannot see the child's memory.
      // With no terminate hook, the exit ends the child through _exit(0).
      SetExitHooks({[&settings, mode_path] { std::ofstream(mode_path) << settings.Mode(); }, {}});
      // The context is static so it outlives this frame, since the detached thread keeps running
      // it while the child loops in pause().
      static boost::asio::io_context runtime;
      watch_console_signals(runtime);
      std::thread([] { runtime.run(); }).detach();
      std::thread(watch_ctrl_c).detach();
      // Only the watchers' threads take the signals: the thread that waits in pause() here
      // would otherwise be picked by the kernel, and a sanitizer that defers handlers to its
      // next intercepted call never runs them there.
      sigset_t watched;
      sigemptyset(&watched);
      for (int number : {SIGINT, SIGHUP, SIGTERM}) sigaddset(&watched, number);
      pthread_sigmask(SIG_BLOCK, &watched, nullptr);
      // The console watcher's signals are registered when it returns; a signal that comes
      // before the Ctrl+C thread registers reaches that watcher alone.
      (void)!write(ready[1], "r", 1);
      while (true) pause();
    }
    close(ready[1]);
    char byte;
    // The read blocks until the child reports ready.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    kill(child, c.signal);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by the signal, instead of exiting through the hooks, fails here.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::ifstream file(log_path);
    std::vector<std::string> messages;
    for (std::string line; std::getline(file, line);) {
      // Everything through the "] " that follows the first ": [" is dropped, leaving only the
      // message text.
      auto at = line.find("] ", line.find(": ["));
      messages.push_back(line.substr(at + 2));
    }
    std::string mode;
    std::ifstream(std::string(dir_template) + "/mode") >> mode;
    // A mode of none shows the proxy was cleared before the flush hook ran.
    EXPECT_EQ(mode, "none");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "清理完成，退出应用"), 1);
    // SIGINT reaches both watchers; the one that comes second logs its own line and finds the
    // exit started, and its lines may fall anywhere among the winner's.
    const std::vector<std::string> second_watcher = {"收到 Ctrl+C 信号", "收到全局 Ctrl+C 信号",
                                                     "清理已在进行中，跳过重复清理"};
    std::vector<std::string> winner;
    std::string trigger;
    // The trigger is the first matching watcher line. The winner's lines are all lines except the
    // second watcher's set and the signal's own line.
    for (const auto& message : messages) {
      bool is_trigger =
          message == c.line ||
          (c.line.empty() && (message == second_watcher[0] || message == second_watcher[1]));
      if (is_trigger && trigger.empty()) trigger = message;
      if (std::find(second_watcher.begin(), second_watcher.end(), message) ==
              second_watcher.end() &&
          message != c.line) {
        winner.push_back(message);
      }
    }
    EXPECT_FALSE(trigger.empty());
    auto done = std::find(winner.begin(), winner.end(), "清理完成，退出应用");
    ASSERT_NE(done, winner.end());
    ASSERT_NE(done, winner.begin());
    // Within the winner's lines, clearing the proxy comes directly before the closing line.
    EXPECT_EQ(*(done - 1), "系统代理已取消");
    if (!c.line.empty()) {
      // SIGHUP and SIGTERM reach one watcher only, so no duplicate cleanup is attempted.
      EXPECT_EQ(std::count(messages.begin(), messages.end(), "清理已在进行中，跳过重复清理"), 0);
    }
  }
}

}  // namespace
}  // namespace desktop
