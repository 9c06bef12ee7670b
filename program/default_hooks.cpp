#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <iostream>
#include <thread>

#include "app_hooks/exit.h"
#include "app_hooks/leftover_proxy.h"
#include "app_hooks/second_instance.h"
#include "app_hooks/signals.h"
#include "app_hooks/window_hooks.h"
#include "cloudflare_ip/commands.h"
#include "commands/command_bodies.h"
#include "commands/dispatcher.h"
#include "commands/state.h"
#include "program/hooks.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/tray.h"

// QtCore's routines for the end of the application (exported, not in a public header), run first
// by QCoreApplication's destructor; the web engine shuts down in one of them.
void qt_call_post_routines();

namespace startup {

namespace {

constexpr const char* kInstanceId = "com.ostrand.app";
constexpr const char* kProduct = "Velkora";
// How long another thread waits for the GUI thread to write the web storage before ending.
constexpr std::chrono::seconds kFlushWait{2};

// The window operations of the hooks over the shell's window "main"; a window already gone
// answers every operation with an error.
class ShellWindowOps : public desktop::WindowOps {
 public:
  explicit ShellWindowOps(QWidget* window) : window_(window) {}

  bool Exists(std::string_view label) const override {
    return label == desktop::kMainWindow && window_;
  }
  std::expected<void, std::string> Show() override {
    return Do([](QWidget& w) { w.show(); });
  }
  std::expected<void, std::string> Hide() override {
    return Do([](QWidget& w) { w.hide(); });
  }
  std::expected<void, std::string> Unminimise() override {
    return Do([](QWidget& w) { w.setWindowState(w.windowState() & ~Qt::WindowMinimized); });
  }
  std::expected<void, std::string> SetFocus() override {
    return Do([](QWidget& w) {
      w.raise();
      w.activateWindow();
    });
  }
  std::expected<bool, std::string> IsVisible() const override {
    if (!window_) return std::unexpected(std::string("the window main does not exist"));
    return window_->isVisible();
  }
  std::expected<bool, std::string> IsMinimised() const override {
    if (!window_) return std::unexpected(std::string("the window main does not exist"));
    return window_->isMinimized();
  }

 private:
  template <typename F>
  std::expected<void, std::string> Do(F f) {
    if (!window_) return std::unexpected(std::string("the window main does not exist"));
    f(*window_);
    return {};
  }

  QPointer<QWidget> window_;
};

// What the hooks share once the shell exists (GUI thread only, except the flush's post).
struct Wiring {
  shell::Shell* shell = nullptr;
  std::unique_ptr<ShellWindowOps> window;
  std::unique_ptr<shell::Tray> tray;
  std::unique_ptr<shell::SingleInstance> instance;
  // Second starts that arrive before the shell exists are kept until it does.
  std::vector<std::pair<std::vector<std::string>, std::string>> early_starts;
};

// The console watcher's runtime: its signals are taken at the very start, the runtime runs from
// setup step 6 on. The process ends through handle_exit's _exit while it runs.
boost::asio::io_context& ConsoleRuntime() {
  static boost::asio::io_context runtime;
  return runtime;
}

Wiring& TheWiring() {
  static Wiring wiring;
  return wiring;
}

void HandSecondStart(const std::vector<std::string>& args, const std::string& cwd) {
  Wiring& w = TheWiring();
  if (!w.shell || !w.window) {
    w.early_starts.emplace_back(args, cwd);
    return;
  }
  auto app = w.shell->Handle();
  desktop::emit_deep_links(*app, args);
  desktop::on_second_instance(*w.window, *app, kProduct, args, cwd, std::cout);
}

// The web profile hands its storage to the engine's own threads when it is torn down (the page
// goes first, then the profile); the engine's shutdown, the routine QCoreApplication's destructor
// runs first, waits for those writes. Nothing of the shell is used afterwards, so the process
// ends here.
[[noreturn]] void WriteStorageAndEnd(shell::Shell& shell) {
  if (QWebEngineView* view = shell.View()) {
    if (QWebEnginePage* page = view->page()) delete page;
  }
  delete shell.Profile();
  qt_call_post_routines();
  _exit(0);
}

void FlushWebStorage() {
  Wiring& w = TheWiring();
  if (!w.shell || !QCoreApplication::instance()) return;
  shell::Shell* shell = w.shell;
  if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
    WriteStorageAndEnd(*shell);
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [shell] { WriteStorageAndEnd(*shell); }, Qt::QueuedConnection);
  finished.wait_for(kFlushWait);
}

}  // namespace

StartupHooks DefaultStartupHooks() {
  StartupHooks hooks;
  hooks.make_dispatcher = [](std::shared_ptr<desktop::AppHandle> app) {
    desktop::DispatcherOptions options;
    options.bodies = desktop::DefaultCommandBodies();
    options.app = std::move(app);
    options.proxy_state = desktop::ProxyState{};
    return std::make_unique<desktop::Dispatcher>(std::move(options));
  };
  hooks.store_app_handle = [](std::shared_ptr<desktop::AppHandle> app) {
    desktop::APP_HANDLE.Store(std::move(app));
  };
  hooks.init_edge_cache = [](desktop::AppHandle& app) { return cloudflare_ip::init(&app); };
  hooks.single_instance = [](const std::vector<std::string>& args,
                             const std::string& cwd) -> std::optional<int> {
    Wiring& w = TheWiring();
    w.instance = std::make_unique<shell::SingleInstance>(kInstanceId);
    switch (w.instance->Acquire(
        args, cwd, [](std::vector<std::string> a, std::string c) { HandSecondStart(a, c); })) {
      case shell::SingleInstance::Role::kPrimary:
        return std::optional<int>();
      case shell::SingleInstance::Role::kHandedOver:
        return std::optional<int>(0);
      case shell::SingleInstance::Role::kUnanswered:
        break;
    }
    std::cerr << "velkora: another instance is running but did not take the arguments\n";
    return std::optional<int>(1);
  };
  hooks.build_tray = [](shell::Shell& shell) -> std::expected<void, std::string> {
    Wiring& w = TheWiring();
    QWidget* window = shell.Window(std::string(desktop::kMainWindow));
    if (!window) return std::unexpected(std::string("the window main does not exist"));
    w.shell = &shell;
    w.window = std::make_unique<ShellWindowOps>(window);
    desktop::SetExitHooks({.flush = FlushWebStorage, .terminate = {}});
    w.tray = std::make_unique<shell::Tray>(
        shell.DefaultWindowIcon(),
        [](const std::string& id) { desktop::on_tray_menu_event(*TheWiring().window, id); },
        [] {
          desktop::toggle_main_window(*TheWiring().window, desktop::TrayPointer::LeftRelease);
        });
    shell.SetCloseRequestHandler([](const std::string& label) {
      desktop::RunEvent event{desktop::RunEvent::Kind::CloseRequested, label};
      return desktop::on_run_event(*TheWiring().window, event, shell::Tray::Available());
    });
    QObject::connect(window, &QObject::destroyed,
                     [] { desktop::on_window_destroyed(desktop::WindowEvent::Destroyed); });
    auto early = std::move(w.early_starts);
    for (const auto& [args, cwd] : early) HandSecondStart(args, cwd);
    return {};
  };
  hooks.clear_leftover_proxy = [] { desktop::clear_leftover_proxy(); };
  hooks.register_console_signals = [] { desktop::watch_console_signals(ConsoleRuntime()); };
  hooks.watch_console_signals = [] { ConsoleRuntime().run(); };
  hooks.watch_ctrl_c = [] { desktop::watch_ctrl_c(); };
  hooks.on_loop_exit = [](int) {
    Wiring& w = TheWiring();
    if (w.window) {
      desktop::on_run_event(*w.window, {desktop::RunEvent::Kind::LoopExit, {}},
                            shell::Tray::Available());
    } else {
      desktop::handle_exit();
    }
    return 0;
  };
  return hooks;
}

}  // namespace startup
