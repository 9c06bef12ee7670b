// The setup step on the real shell, offscreen: the window's title, and the steps in their order
// with a failing edge cache only logged.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QWidget>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/context.h"
#include "app/embedded_assets.h"
#include "desktop/testing/log_capture.h"
#include "program/run.h"
#include "shell/scheme.h"
#include "shell/shell.h"

namespace startup {
namespace {

TEST(SetupApp, TitlesTheWindowAndRunsTheStepsInOrder) {
  // PlaceholderAssets give a context whose product name and version make up the title checked
  // below.
  auto context = app::BuildContext(app::PlaceholderAssets());
  ASSERT_TRUE(context.has_value()) << context.error();
  // LogCapture collects log messages from here on, so the test sees what setup logged and in which
  // order.
  desktop::testing::LogCapture log;
  shell::ShellOptions options;
  options.context = &*context;
  shell::Shell shell(std::move(options));
  shell.Show();

  // The mutex guards steps and watcher_ran, because the watcher hook runs on a thread of its own.
  std::mutex mutex;
  std::vector<std::string> steps;
  auto record = [&](std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  };
  bool watcher_ran = false;
  StartupHooks hooks;
  hooks.build_tray = [&](shell::Shell& s) -> std::expected<void, std::string> {
    EXPECT_EQ(&s, &shell);
    record("tray");
    return {};
  };
  hooks.store_app_handle = [&](std::shared_ptr<desktop::AppHandle> app) {
    EXPECT_NE(app, nullptr);
    record("handle");
  };
  hooks.clear_leftover_proxy = [&] {
    // After the first line of the start, never before it.
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"AppHandle 已存储到全局变量"});
    record("leftover proxy");
  };
  hooks.init_edge_cache = [&](desktop::AppHandle&) -> std::expected<void, std::string> {
    record("edge cache");
    // The edge cache fails on purpose: setup must still succeed, with the error showing only as a
    // log line.
    return std::unexpected(std::string("cache folder unreadable"));
  };
  hooks.watch_console_signals = [&] {
    std::lock_guard lock(mutex);
    watcher_ran = true;
  };

  ASSERT_TRUE(setup_app(shell, *context, hooks).has_value());
  EXPECT_EQ(shell.Window("main")->windowTitle(), QString("Velkora v1.4.42"));
  // The watcher is not in steps: it runs on a detached thread, so its order against the other
  // steps is not fixed.
  EXPECT_EQ(steps, (std::vector<std::string>{"tray", "handle", "leftover proxy", "edge cache"}));
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "AppHandle 已存储到全局变量",
                "Failed to initialize Cloudflare IP optimizer: cache folder unreadable"}));
  // The watcher is a task nobody waits for.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The flag is polled under the lock for up to 30 seconds, and the loop ends early once the
  // detached thread has set it.
  while (std::chrono::steady_clock::now() < end) {
    std::lock_guard lock(mutex);
    if (watcher_ran) break;
  }
  std::lock_guard lock(mutex);
  EXPECT_TRUE(watcher_ran);
}

TEST(SetupApp, AFailingTrayStopsTheSetup) {
  auto context = app::BuildContext(app::PlaceholderAssets());
  ASSERT_TRUE(context.has_value()) << context.error();
  shell::ShellOptions options;
  options.context = &*context;
  shell::Shell shell(std::move(options));
  // stored staying false shows that the steps after a failing tray never ran.
  bool stored = false;
  StartupHooks hooks;
  hooks.build_tray = [](shell::Shell&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no tray"));
  };
  hooks.store_app_handle = [&](std::shared_ptr<desktop::AppHandle>) { stored = true; };
  auto result = setup_app(shell, *context, hooks);
  ASSERT_FALSE(result.has_value());
  // The tray's own error text comes back unchanged as setup's error.
  EXPECT_EQ(result.error(), "no tray");
  EXPECT_FALSE(stored);
}

}  // namespace
}  // namespace startup

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // These are set before the QApplication exists, so the offscreen platform and the unsandboxed
  // engine take effect for every test.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  std::string root_template =
      (std::filesystem::temp_directory_path() / "setup-app-test-XXXXXX").string();
  // The XDG folders and HOME point at a fresh scratch folder, so the shell's files land there and
  // are removed at the end.
  const std::filesystem::path root = ::mkdtemp(root_template.data());
  for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME"}) {
    setenv(var, root.c_str(), 1);
  }
  // As in RunApplication, both must happen before the QApplication is constructed.
  shell::RegisterAppScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  int code = 0;
  {
    QApplication application(argc, argv);
    code = RUN_ALL_TESTS();
  }
  std::filesystem::remove_all(root);
  return code;
}
