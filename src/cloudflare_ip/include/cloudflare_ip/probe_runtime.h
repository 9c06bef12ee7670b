#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace cloudflare_ip {

// The event loop the probes run on, one thread of its own, so probing never occupies the
// command workers: a caller only waits for the answer.
class ProbeRuntime {
 public:
  ProbeRuntime();
  ~ProbeRuntime();
  ProbeRuntime(const ProbeRuntime&) = delete;
  ProbeRuntime& operator=(const ProbeRuntime&) = delete;

  boost::asio::io_context& Io() { return io_; }
  bool InLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // The process's runtime, started on first use.
  static ProbeRuntime& Shared();

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Lifts the soft limit of open descriptors to the hard limit, so a run of thousands of
// candidates does not fail for want of sockets.
void RaiseOpenFileLimit();

}  // namespace cloudflare_ip
