/*
 * Runs the whole start of the desktop program. It drops debugging switches, builds the Qt
 * application, steps aside for a running instance, opens the log, builds the context, creates the
 * shell with a forwarding dispatcher, and queues setup_app for the loop's first pass. StartupHooks
 * supply the program-specific steps, and any hook left empty is skipped. Start-up failures after
 * the instance check go to Fatal, which exits with kFatalExitCode without running destructors or
 * atexit handlers.
 */
#include "program/run.h"

#include <pthread.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "app/context.h"
#include "app/embedded_assets.h"
#include "desktop/file_sink.h"
#include "desktop/log.h"
#include "program/log_file.h"
#include "shell/scheme.h"
#include "shell/shell.h"
#if VELKORA_DEMO_BUILD
#include "program/demo_settings.h"
#endif

namespace startup {
namespace {

[[noreturn]] void Fatal(const std::string& message) {
  // The message goes to stderr, because the failure may come before the log exists or from the log
  // itself.
  std::cerr << "velkora: " << message << std::endl;
  std::_Exit(kFatalExitCode);
}

std::vector<std::string> CommandLine() {
  // main takes no arguments, so they are read from /proc as NUL-separated parts. An empty argument
  // in the middle becomes an empty string.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::string WorkingDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // An unreadable current folder yields an empty string, which single_instance receives as is.
  return ec ? std::string() : cwd.string();
}

// The context is built on a thread of its own with an 8 MiB stack, and joined at once.
std::expected<app::Context, std::string> BuildContextOnThread() {
  struct Job {
    std::optional<std::expected<app::Context, std::string>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The stack size must be on the attributes before pthread_create. Destroying the attributes
  // afterwards does not affect the thread already started.
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        static_cast<Job*>(p)->result = app::BuildContext(app::EmbeddedAssets());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string("cannot start the context thread"));
  pthread_join(thread, nullptr);
  if (!job.result) return std::unexpected(std::string("the context thread failed"));
  return std::move(*job.result);
}

// Forwards to the command table once start-up has made it (it needs the shell's handle, and
// the shell needs a dispatcher to exist).
class ForwardingDispatcher : public desktop::CommandDispatcher {
 public:
  void Dispatch(std::string name, std::string args_json,
                std::unique_ptr<desktop::Responder> responder) override {
    // Until make_dispatcher has filled target, or if it returned null, every command is rejected.
    if (!target) {
      responder->Reject("Command " + name + " not found");
      return;
    }
    target->Dispatch(std::move(name), std::move(args_json), std::move(responder));
  }
  std::unique_ptr<desktop::CommandDispatcher> target;
};

}  // namespace

std::expected<void, std::string> setup_app(shell::Shell& shell, const app::Context& context,
                                           StartupHooks& hooks) {
  QWidget* window = shell.Window("main");
  // A missing main window becomes an error, which the caller turns into a fatal exit.
  if (!window) return std::unexpected(std::string("the window main does not exist"));
  window->setWindowTitle(QString::fromStdString(context.product_name + " v" + context.version));
  if (hooks.build_tray) {
    // A failing tray ends setup at once: the handle is not stored, nothing is logged, and the
    // watcher never starts.
    if (auto tray = hooks.build_tray(shell); !tray) return tray;
  }
  if (hooks.store_app_handle) hooks.store_app_handle(shell.Handle());
  // This message is the first log line of every start. clear_leftover_proxy and the program tests
  // rely on it coming first.
  DLOG_INFO(desktop::log::kApp, "AppHandle 已存储到全局变量");
  if (hooks.clear_leftover_proxy) hooks.clear_leftover_proxy();
  if (hooks.init_edge_cache) {
    // A failing edge cache is only logged, and setup still succeeds.
    if (auto init = hooks.init_edge_cache(*shell.Handle()); !init) {
      DLOG_ERROR(desktop::log::kApp, "Failed to initialize Cloudflare IP optimizer: {}",
                 init.error());
    }
  }
  // The thread is detached, so setup returns without waiting for the watcher.
  if (hooks.watch_console_signals) std::thread(hooks.watch_console_signals).detach();
  return {};
}

int RunApplication(StartupHooks hooks) {
#if VELKORA_DEMO_BUILD
  demo::KeepDebuggingOnLoopback();
#else
  // No developer tools outside the demo, whatever the build type: the engine would open a
  // debugging port for these.
  unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
  unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
#endif
  if (hooks.register_console_signals) hooks.register_console_signals();
  const std::vector<std::string> args = CommandLine();
  shell::RegisterAppScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The engine reads its own switches from the arguments; the page's host takes none.
  std::string argv0 = args.empty() ? std::string("velkora") : args.front();
  // Qt keeps references to argc and argv, so both must outlive the application object. As locals
  // of this function, they outlast the loop.
  int qt_argc = 1;
  char* qt_argv[] = {argv0.data(), nullptr};
  QApplication application(qt_argc, qt_argv);

  if (hooks.single_instance) {
    // This returns before the log is opened, so a second start never truncates the running
    // instance's log.
    if (auto code = hooks.single_instance(args, WorkingDirectory())) return *code;
  }

  auto fd = OpenLogFile(LogFilePath());
  // Any refusal by OpenLogFile, such as a link or another user's file, ends the process with
  // kFatalExitCode.
  if (!fd) Fatal(fd.error());
  if (auto installed = desktop::log::Install(std::make_unique<desktop::log::FileSink>(*fd));
      !installed) {
    Fatal(installed.error());
  }

#if VELKORA_DEMO_BUILD
  // Told after the start-up's first line, which belongs to the stored handle.
  const std::expected<void, std::string> demo_applied = demo::Apply();
#endif
  auto context = BuildContextOnThread();
  if (!context) Fatal(context.error());

  ForwardingDispatcher dispatcher;
  shell::ShellOptions options;
  // The shell points into context on this stack. That holds because the loop runs inside this
  // function.
  options.context = &*context;
  options.dispatcher = &dispatcher;
  shell::Shell shell(std::move(options));
  // Only now can the real dispatcher be made, because it needs the shell's handle. Commands that
  // arrive earlier reach the forwarder with no target.
  if (hooks.make_dispatcher) dispatcher.target = hooks.make_dispatcher(shell.Handle());
  shell.Show();

  if (hooks.watch_ctrl_c) {
    try {
      // std::thread throws std::system_error when the thread cannot start, and that becomes a
      // fatal exit.
      std::thread(hooks.watch_ctrl_c).detach();
    } catch (const std::system_error& e) {
      Fatal(std::string("cannot start the Ctrl+C thread: ") + e.what());
    }
  }

  // A zero-delay timer runs setup on the GUI thread once exec has started. The by-reference
  // capture holds because exec returns before these locals end.
  QTimer::singleShot(0, &application, [&] {
    if (auto setup = setup_app(shell, *context, hooks); !setup) Fatal(setup.error());
#if VELKORA_DEMO_BUILD
    if (demo_applied) {
      DLOG_INFO(desktop::log::kApp, "demo build: trusting {} besides the system's roots",
                demo::CaFile().string());
    } else {
      DLOG_WARN(desktop::log::kApp, "demo build: {}", demo_applied.error());
    }
#endif
  });
  const int code = QApplication::exec();
  // Without an on_loop_exit hook, the loop's code becomes the process's exit code.
  return hooks.on_loop_exit ? hooks.on_loop_exit(code) : code;
}

// std::exit runs only after RunApplication has returned, so its locals, the shell and the
// application among them, are already destroyed.
void run() { std::exit(RunApplication(DefaultStartupHooks())); }

}  // namespace startup
