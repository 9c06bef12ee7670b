/*
 * Runs one process-wide io context on its own thread, kept alive by a work guard until
 * destruction, and raises the open-file soft limit to the hard limit.
 */
#include "cloudflare_ip/probe_runtime.h"

#include <sys/resource.h>

namespace cloudflare_ip {

ProbeRuntime::ProbeRuntime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

ProbeRuntime::~ProbeRuntime() {
  work_.reset();
  io_.stop();
  thread_.join();
}

ProbeRuntime& ProbeRuntime::Shared() {
  static ProbeRuntime runtime;
  return runtime;
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace cloudflare_ip
