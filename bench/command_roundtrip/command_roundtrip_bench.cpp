// The page's invoke of `get_upload_speed` through the real web engine, bridge and command table:
// first with nothing else running, then with eight blocking commands held in their bodies. The
// idle run is the reference the loaded run is compared with.
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "../page_script.h"
#include "app/context.h"
#include "app/embedded_assets.h"
#include "commands/command_bodies.h"
#include "commands/dispatcher.h"
#include "commands/state.h"
#include "shell/scheme.h"
#include "shell/shell.h"

namespace {

constexpr int kWarmUpCalls = 300;
constexpr int kCalls = 3000;
constexpr int kBlocked = 8;

// Holds the blocking bodies until released.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void WaitForWaiting(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

using bench::Pump;
using bench::RunInPage;

struct Stats {
  double median_ms;
  double p99_ms;
};

// `calls` sequential invokes of get_upload_speed timed in the page.
Stats Measure(QWebEnginePage& page, int calls) {
  const QString script =
      bench::RoundTripScript("window.__OSTRAND_HOST__.invoke('get_upload_speed')", calls);
  const QString out = RunInPage(page, script);
  if (out.startsWith("failed: ")) {
    std::fprintf(stderr, "command_roundtrip: %s\n", qPrintable(out));
    std::exit(1);
  }
  const QJsonArray array = QJsonDocument::fromJson(out.toUtf8()).array();
  std::vector<double> times;
  for (const auto& v : array) times.push_back(v.toDouble());
  std::sort(times.begin(), times.end());
  auto at = [&](double q) { return times[static_cast<std::size_t>(q * (times.size() - 1))]; };
  return {at(0.5), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  // The engine's storage goes to a scratch folder, never the user's.
  std::string home_template =
      (std::filesystem::temp_directory_path() / "command-roundtrip-XXXXXX").string();
  const std::filesystem::path home = ::mkdtemp(home_template.data());
  for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME"}) {
    setenv(var, home.c_str(), 1);
  }
  shell::RegisterAppScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);

  auto context = app::BuildContext(app::PlaceholderAssets());
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 1;
  }
  Gate gate;
  desktop::DispatcherOptions options;
  options.bodies = desktop::DefaultCommandBodies();
  // The blocking commands of the loaded run: held in their bodies as a connect or a node test
  // waiting in the tunnel core would be.
  options.bodies.node_speed_test = [&gate](const std::string&) -> desktop::CommandResult {
    gate.Wait();
    return nlohmann::json("done");
  };
  int code = 0;
  {
    desktop::Dispatcher dispatcher(std::move(options));
    shell::ShellOptions shell_options;
    shell_options.context = &*context;
    shell_options.dispatcher = &dispatcher;
    shell::Shell shell(std::move(shell_options));
    bool page_loaded = false;
    QObject::connect(shell.View(), &QWebEngineView::loadFinished,
                     [&](bool) { page_loaded = true; });
    shell.Show();
    QWebEnginePage& page = *shell.View()->page();
    std::fprintf(stderr, "command_roundtrip: waiting for the page\n");
    // The page is asked only once it has loaded (the answer to a script run while the first
    // document replaces the blank one may never come); the placeholder shows the version once
    // the bridge answered.
    Pump([&] { return page_loaded; });
    RunInPage(page, R"(
      (function check() {
        const v = document.getElementById('version');
        if (v && v.textContent.endsWith('v1.4.42')) window.__out = 'ready';
        else setTimeout(check, 10);
      })(); 0)");
    Measure(page, kWarmUpCalls);

    const Stats idle = Measure(page, kCalls);
    RunInPage(page, QString("window.__held = []; for (let i = 0; i < %1; i++) "
                            "window.__held.push(window.__OSTRAND_HOST__.invoke("
                            "'node_speed_test', {jsonStr: '{}'})); window.__out = 'sent'; 0")
                        .arg(kBlocked));
    gate.WaitForWaiting(kBlocked);
    const Stats loaded = Measure(page, kCalls);

    std::printf("command_roundtrip: get_upload_speed page -> host -> page, %d calls each\n",
                kCalls);
    std::printf("  idle:                 median %.3f ms  p99 %.3f ms\n", idle.median_ms,
                idle.p99_ms);
    std::printf("  %d blocking in flight: median %.3f ms  p99 %.3f ms\n", kBlocked,
                loaded.median_ms, loaded.p99_ms);
    const double median_ratio = loaded.median_ms / idle.median_ms;
    const double p99_ratio = loaded.p99_ms / idle.p99_ms;
    std::printf("  loaded / idle: median %.2fx  p99 %.2fx (goal within 1.5x)\n", median_ratio,
                p99_ratio);
    const bool met = idle.median_ms < 1 && loaded.median_ms < 1 && idle.p99_ms < 5 &&
                     loaded.p99_ms < 5 && median_ratio <= 1.5;
    std::printf("  goals (median < 1 ms, p99 < 5 ms, loaded within 1.5x): %s\n",
                met ? "met" : "missed");
    std::fflush(stdout);
    // The held commands answer before the page and the table go.
    gate.Open();
  }
  std::filesystem::remove_all(home);
  return code;
}
