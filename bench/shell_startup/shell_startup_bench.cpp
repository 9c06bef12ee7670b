// The shell's start-up, memory and invoke round trip beside a bare Qt program that shows the same
// page in a plain web view, in the same run. Each program runs as a child process of its own on
// fresh scratch folders, a few times in turn; the medians are compared:
//  - process start to the page's first paint (the page reports the paint entry's time through
//    invoke, or the bare program's channel object);
//  - proportional set size of the child's process tree (the web engine's processes included)
//    after the load;
//  - round trip of a no-op inline command over 10,000 calls, beside a bare WebChannel echo.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../page_script.h"
#include "app/context.h"
#include "app/embedded_assets.h"
#include "bare_page.h"
#include "desktop/command_dispatcher.h"
#include "shell/scheme.h"
#include "shell/shell.h"

namespace {

// Each program is started this many times, taking turns with the other; with 5 values, Median
// picks index 2 after sorting.
constexpr int kRuns = 5;
// These warm-up round trips are timed but their times are dropped before the measured batch of
// kCalls.
constexpr int kWarmUpCalls = 300;
constexpr int kCalls = 10000;

// Wall-clock time, not steady time, because the parent's start stamp and the page's
// performance.timeOrigin + startTime come from different processes and must share one clock.
double NowEpochMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Reports the page's first paint entry once, through window.__reportPaint (each program's own).
constexpr char kPaintObserver[] = R"(
(function () {
  let sent = false;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      if (sent) return;
      sent = true;
      window.__reportPaint(performance.timeOrigin + entry.startTime);
    }
  }).observe({type: 'paint', buffered: true});
})();
)";

// Sends the paint report and the timed call through the shell's invoke bridge, to the "painted"
// and "noop" commands that BenchDispatcher answers.
constexpr char kShellSide[] = R"(
window.__reportPaint = (at) => window.__OSTRAND_HOST__.invoke('painted', {at});
window.__call = () => window.__OSTRAND_HOST__.invoke('noop');
)";

// A single promise for the channel object lets calls made before the channel is ready wait for it;
// __call wraps the echo callback in a promise, so both programs' __call can be awaited alike.
constexpr char kBareSide[] = R"(
window.__bare = new Promise((resolve) =>
  new QWebChannel(qt.webChannelTransport, (channel) => resolve(channel.objects.bench)));
window.__reportPaint = (at) => window.__bare.then((bench) => bench.painted(at));
window.__call = () => window.__bare.then((bench) => new Promise((r) => bench.echo('null', r)));
)";

// Runs at document creation in the main world of the top frame only, so __reportPaint exists
// before the paint observer placed after it in the same source can fire.
QWebEngineScript DocumentScript(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(source);
  return script;
}

using bench::Pump;
using bench::RunInPage;

// `calls` sequential window.__call() round trips timed in the page, sorted.
std::vector<double> RoundTrips(QWebEnginePage& page, int calls) {
  // The page's answer is read as a JSON array of numbers; text that is not an array gives an empty
  // vector, which Quantile reports as 0.
  const QString script = bench::RoundTripScript("window.__call()", calls);
  const QString out = RunInPage(page, script);
  std::vector<double> times;
  for (const auto& v : QJsonDocument::fromJson(out.toUtf8()).array()) {
    times.push_back(v.toDouble());
  }
  std::sort(times.begin(), times.end());
  return times;
}

// Nearest rank by truncation on a sorted vector: for 10,000 values, q 0.5 gives index 4999 and q
// 0.99 gives floor(0.99 * 9999) = 9899; the empty check keeps size() - 1 from wrapping.
double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

// Sum of "Pss:" over `root` and every process below it, in KiB.
long TreePssKiB(pid_t root) {
  // Maps each numeric /proc entry to its parent pid, taken from the stat line.
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name in stat sits in parentheses and may itself hold spaces or ')', so parsing
    // starts after the last ')'; the +2 skips ") " to reach the state field, then ppid.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  // Passes repeat until nothing is added, because the map iterates in pid order and a child can
  // have a lower pid than its parent, so one pass may miss it.
  std::set<pid_t> tree = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  long total = 0;
  for (pid_t pid : tree) {
    // A process that ended after the scan leaves no readable file and adds nothing to the total.
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      // stol skips the spaces after "Pss:" and stops at the " kB" unit, so the sum is in KiB.
      if (line.starts_with("Pss:")) total += std::stol(line.substr(4));
    }
  }
  return total;
}

// The shell's commands here: "noop" answers null at once, "painted" takes the paint report.
class BenchDispatcher : public desktop::CommandDispatcher {
 public:
  // Filled by the "painted" command; the child waits for it before it reports.
  std::optional<double> painted_at;
  void Dispatch(std::string name, std::string args_json,
                std::unique_ptr<desktop::Responder> responder) override {
    // "painted" records the time and then resolves null like "noop"; every other name is rejected.
    if (name == "painted") {
      painted_at = nlohmann::json::parse(args_json).value("at", 0.0);
    } else if (name != "noop") {
      responder->Reject("Command " + name + " not found");
      return;
    }
    responder->Resolve("null");
  }
};

// What a child prints: one JSON line.
std::string Report(double start_ms, double painted_ms, QWebEnginePage& page) {
  // PSS is read right after load, before the round-trip batches run.
  const long pss = TreePssKiB(::getpid());
  RoundTrips(page, kWarmUpCalls);
  const auto times = RoundTrips(page, kCalls);
  // paint_ms counts from the parent's stamp taken before fork, so fork, exec and Qt start-up are
  // included.
  return nlohmann::json{{"paint_ms", painted_ms - start_ms},
                        {"pss_kib", pss},
                        {"calls", times.size()},
                        {"median_ms", Quantile(times, 0.5)},
                        {"p99_ms", Quantile(times, 0.99)}}
      .dump();
}

int RunShell(int argc, char** argv, double start_ms) {
  // Scheme registration and AA_ShareOpenGLContexts must both precede the QApplication, in each
  // program alike.
  shell::RegisterAppScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  auto context = app::BuildContext(app::PlaceholderAssets());
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 1;
  }
  BenchDispatcher dispatcher;
  shell::ShellOptions options;
  options.context = &*context;
  options.dispatcher = &dispatcher;
  shell::Shell shell(std::move(options));
  // Inserted into the profile before Show, so the scripts apply to the first load.
  shell.Profile()->scripts()->insert(
      DocumentScript("bench-side", QString(kShellSide) + QString(kPaintObserver)));
  bool loaded = false;
  QObject::connect(shell.View(), &QWebEngineView::loadFinished, [&](bool) { loaded = true; });
  shell.Show();
  // Report needs both a finished load, for running page scripts, and a received paint time, which
  // it dereferences.
  Pump([&] { return loaded && dispatcher.painted_at; });
  std::printf("%s\n", Report(start_ms, *dispatcher.painted_at, *shell.View()->page()).c_str());
  std::fflush(stdout);
  return 0;
}

int RunBare(int argc, char** argv, double start_ms) {
  QWebEngineUrlScheme scheme("app");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);

  std::optional<double> painted_at;
  bench::BareEcho echo([&](double at) { painted_at = at; });
  bench::BareSchemeHandler handler(app::PlaceholderAssets());
  QWebEngineView view;
  QWebEngineProfile* profile = view.page()->profile();
  profile->installUrlSchemeHandler("app", &handler);
  QWebChannel channel;
  channel.registerObject("bench", &echo);
  view.page()->setWebChannel(&channel, QWebEngineScript::MainWorld);
  // Qt's own qwebchannel.js is prepended so QWebChannel is defined when kBareSide runs at document
  // creation.
  QFile channel_js(":/qtwebchannel/qwebchannel.js");
  channel_js.open(QIODevice::ReadOnly);
  profile->scripts()->insert(DocumentScript(
      "bench-side", QString::fromUtf8(channel_js.readAll()) + kBareSide + QString(kPaintObserver)));
  bool loaded = false;
  QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool) { loaded = true; });
  view.resize(400, 676);
  view.load(QUrl("app://localhost/index.html"));
  view.show();
  Pump([&] { return loaded && painted_at; });
  std::printf("%s\n", Report(start_ms, *painted_at, *view.page()).c_str());
  std::fflush(stdout);
  profile->removeUrlSchemeHandler(&handler);
  return 0;
}

// Starts this program as `role` on fresh scratch folders and returns its report.
std::optional<nlohmann::json> RunChild(const std::string& role) {
  std::string templ = (std::filesystem::temp_directory_path() / "shell-startup-XXXXXX").string();
  const std::filesystem::path home = ::mkdtemp(templ.data());
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  // The start stamp is taken in the parent before fork and passed as an argument, so the child
  // cannot start its clock late.
  const std::string start = std::to_string(NowEpochMs());
  const pid_t child = ::fork();
  // In the child, stdout goes to the pipe, so the parent reads only the JSON report line; stderr
  // is left as it is.
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    // Fresh data, config, cache, runtime, home and temp folders mean each run starts with no web
    // profile or cache left by an earlier run; the runtime folder is owner-only as the XDG spec
    // asks.
    for (const char* dir : {"data", "config", "cache", "runtime", "home", "tmp"}) {
      std::filesystem::create_directories(home / dir);
    }
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
    setenv("HOME", (home / "home").c_str(), 1);
    setenv("TMPDIR", (home / "tmp").c_str(), 1);
    const std::string role_arg = "--child=" + role;
    const std::string start_arg = "--start-ms=" + start;
    ::execl("/proc/self/exe", "shell_startup_bench", role_arg.c_str(), start_arg.c_str(), nullptr);
    _exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // The pipe is drained before waitpid, so a child writing a large output never blocks on a full
  // pipe.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  // A non-zero exit or a death by signal counts as a failed run, as does output that is not JSON.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  auto report = nlohmann::json::parse(text, nullptr, false);
  if (report.is_discarded()) return std::nullopt;
  return report;
}

// For an even count this takes the upper middle value; an empty vector gives 0.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Set before anything else, so both the parent and every child it re-executes inherit them.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  std::string role;
  double start_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The parent has neither argument, so its role stays empty and it runs the comparison below.
    if (arg.starts_with("--child=")) role = arg.substr(8);
    if (arg.starts_with("--start-ms=")) start_ms = std::stod(arg.substr(11));
  }
  if (role == "shell") return RunShell(argc, argv, start_ms);
  if (role == "bare") return RunBare(argc, argv, start_ms);

  std::map<std::string, std::map<std::string, std::vector<double>>> seen;
  for (int run = 0; run < kRuns; ++run) {
    // The two programs alternate within each run, so slow drift over time affects both sides
    // alike.
    for (const char* program : {"bare", "shell"}) {
      auto report = RunChild(program);
      if (!report) {
        std::fprintf(stderr, "shell_startup: the %s program failed\n", program);
        return 1;
      }
      for (const char* key : {"paint_ms", "pss_kib", "median_ms", "p99_ms"}) {
        seen[program][key].push_back((*report)[key].get<double>());
      }
    }
  }
  auto median = [&](const char* program, const char* key) { return Median(seen[program][key]); };
  const double paint = median("shell", "paint_ms");
  const double bare_paint = median("bare", "paint_ms");
  // KiB to MiB.
  const double pss = median("shell", "pss_kib") / 1024;
  const double bare_pss = median("bare", "pss_kib") / 1024;
  const double rt = median("shell", "median_ms");
  const double rt_p99 = median("shell", "p99_ms");
  const double bare_rt = median("bare", "median_ms");
  const double bare_rt_p99 = median("bare", "p99_ms");

  std::printf(
      "shell_startup: the shell beside a bare web view on the same page, offscreen, "
      "medians of %d runs each\n",
      kRuns);
  std::printf(
      "  start to first paint: shell %.1f ms  bare %.1f ms  ratio %.2fx "
      "(goal within 1.2x and under 1000 ms)\n",
      paint, bare_paint, paint / bare_paint);
  std::printf(
      "  PSS after load:       shell %.1f MiB  bare %.1f MiB  ratio %.2fx "
      "(goal within 1.15x)\n",
      pss, bare_pss, pss / bare_pss);
  std::printf(
      "  round trip, %d calls: shell noop median %.3f ms p99 %.3f ms  bare echo median "
      "%.3f ms p99 %.3f ms  ratio %.2fx (goal median under 1 ms, within 1.5x)\n",
      kCalls, rt, rt_p99, bare_rt, bare_rt_p99, rt / bare_rt);
  // Every goal must hold for "met"; the exit status is 0 either way.
  const bool met = paint <= 1.2 * bare_paint && paint < 1000 && pss <= 1.15 * bare_pss && rt < 1 &&
                   rt <= 1.5 * bare_rt;
  std::printf("  goals: %s\n", met ? "met" : "missed");
  return 0;
}
