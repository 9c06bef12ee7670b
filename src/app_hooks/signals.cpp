/*
 * Two signal watchers that log the signal and call handle_exit. One registers on a caller's
 * io_context and returns at once; the other owns its own context and blocks its thread until
 * Ctrl+C.
 */
#include "app_hooks/signals.h"

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <iostream>
#include <memory>

#include "app_hooks/exit.h"
#include "desktop/log.h"

namespace desktop {

void watch_console_signals(boost::asio::io_context& runtime) {
  // Shared ownership, captured by the handler, keeps the signal set alive after this function
  // returns.
  auto signals = std::make_shared<boost::asio::signal_set>(runtime);
  boost::system::error_code error;
  for (int number : {SIGINT, SIGHUP, SIGTERM}) {
    signals->add(number, error);
    if (error) {
      std::cerr << "console signal watcher: cannot register signal " << number << ": "
                << error.message() << "\n";
      // Returning before async_wait drops the only reference to the set, so this watcher then
      // handles none of the three signals.
      return;
    }
  }
  signals->async_wait([signals](const boost::system::error_code& failed, int number) {
    if (failed) return;
    switch (number) {
      case SIGINT:
        DLOG_INFO(log::kApp, "收到 Ctrl+C 信号");
        break;
      case SIGHUP:
        DLOG_INFO(log::kApp, "收到关闭信号");
        break;
      // SIGTERM lands here, as would any other number.
      default:
        DLOG_INFO(log::kApp, "收到关机信号");
        break;
    }
    handle_exit();
  });
}

void watch_ctrl_c() {
  try {
    boost::asio::io_context runtime;
    boost::asio::signal_set signals(runtime, SIGINT);
    signals.async_wait([](const boost::system::error_code& failed, int) {
      if (failed) return;
      DLOG_INFO(log::kApp, "收到全局 Ctrl+C 信号");
      handle_exit();
    });
    // run returns once the single wait has completed, so one signal, or a failed wait, ends the
    // thread.
    runtime.run();
  } catch (const std::exception& error) {
    std::cerr << "Ctrl+C watcher: " << error.what() << "\n";
  }
}

}  // namespace desktop
