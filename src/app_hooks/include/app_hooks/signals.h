#pragma once

#include <boost/asio/io_context.hpp>

namespace desktop {

// Waits on `runtime` for the console's Ctrl+C (SIGINT), close (SIGHUP) and shutdown (SIGTERM),
// logs which one came and calls handle_exit. Nobody waits for it; a failed registration is
// reported on standard error and leaves the other exit paths.
void watch_console_signals(boost::asio::io_context& runtime);

// Thread body: on a runtime of its own, waits for Ctrl+C (SIGINT), logs and calls handle_exit.
// Both watchers take SIGINT, so one Ctrl+C reaches handle_exit twice; the second call finds the
// exit started.
void watch_ctrl_c();

}  // namespace desktop
