#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "commands/command_bodies.h"
#include "desktop/command_dispatcher.h"

namespace desktop {

struct DispatcherOptions {
  CommandBodies bodies;
  // Handed to the edge address commands; may be null.
  std::shared_ptr<AppHandle> app;
  // The managed state; without it `start_proxy`, `stop_proxy` and `check_proxy_status` are
  // refused.
  std::optional<ProxyState> proxy_state;
  // Commands that block (core calls, files, network) may all be waiting at once.
  std::size_t blocking_threads = 16;
  // Speed and status reads; they never wait behind the blocking pool.
  std::size_t quick_threads = 2;
};

// The single entry for the page's application commands: picks the command by exact name, runs
// inline commands on the calling thread and task commands on their pool, and answers every call
// it received exactly once. A name outside the table is rejected with
// "Command <name> not found".
class Dispatcher final : public CommandDispatcher {
 public:
  explicit Dispatcher(DispatcherOptions options);
  // Stops the pools; calls still queued are rejected, running bodies are waited for.
  ~Dispatcher() override;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void Dispatch(std::string name, std::string args_json,
                std::unique_ptr<Responder> responder) override;

 private:
  DispatcherOptions options_;
  boost::asio::thread_pool blocking_;
  boost::asio::thread_pool quick_;
};

}  // namespace desktop
