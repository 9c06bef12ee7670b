// While a node test and a connect wait inside the core, the speed polls and an inline command
// still answer: they take no lock that those two hold, and run on threads of their own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>

#include "commands/command_bodies.h"
#include "commands/dispatcher.h"
#include "commands/testing/fake_core.h"
#include "desktop/testing/log_capture.h"
#include "sysproxy/testing/memory_settings.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// Two core calls that wait until the test lets them go.
std::mutex gate_mu;
std::condition_variable gate_cv;
int inside = 0;
bool open_gate = false;

// Counts the caller in, wakes the test waiting for both calls, then blocks until open_gate is set.
void Enter() {
  std::unique_lock lock(gate_mu);
  ++inside;
  gate_cv.notify_all();
  gate_cv.wait(lock, [] { return open_gate; });
}
// Stands in for the core's node test and returns a malloc'd "[]" once the gate opens.
char* BlockingTest(char*) {
  Enter();
  char* reply = static_cast<char*>(std::malloc(3));
  std::memcpy(reply, "[]", 3);
  return reply;
}
// Stands in for starting the tunnel; returning 1 makes start_proxy reject with error code 1, as
// checked at the end.
int BlockingStart(char*, char*) {
  Enter();
  return 1;
}

// Passes each answer to a promise; a rejection gains a "rejected: " prefix, so one future can
// check either outcome.
class BusyAnswer : public Responder {
 public:
  explicit BusyAnswer(std::promise<std::string>& done) : done_(done) {}
  void Resolve(std::string json) override { done_.set_value(json); }
  void Reject(std::string text) override { done_.set_value("rejected: " + text); }

 private:
  std::promise<std::string>& done_;
};

TEST(BusyCore, SpeedsAndInlineCommandsAnswerWhileTheCoreIsBusy) {
  sysproxy::testing::MemorySettings settings;
  testing::LogCapture log;
  testing::FakeCore core;
  CoreFunctions f;
  f.node_speed_test = &BlockingTest;
  f.start_tunnel = &BlockingStart;
  f.set_event_callback = [](EventCallback) {};
  f.init = [] {};
  f.set_units_event_callback = [](EventCallback) {};
  f.disable_rule = [] {};
  f.local_proxy_port = [] { return std::uint16_t{1081}; };
  f.get_upload_speed = [] { return 7LL; };
  core.Install(f);

  DispatcherOptions options;
  options.bodies = DefaultCommandBodies();
  options.proxy_state = ProxyState{};
  // Each blocked command holds one of the two blocking threads, so both are taken while the quick
  // reads below still need an answer.
  options.quick_threads = 1;
  options.blocking_threads = 2;
  auto dispatcher = std::make_unique<Dispatcher>(std::move(options));

  std::promise<std::string> test_done, start_done;
  dispatcher->Dispatch("node_speed_test", R"({"jsonStr":"[]"})",
                       std::make_unique<BusyAnswer>(test_done));
  dispatcher->Dispatch("start_proxy", R"({"config":{"server":"wss://a"}})",
                       std::make_unique<BusyAnswer>(start_done));
  {
    std::unique_lock lock(gate_mu);
    // Waits until both blocked calls are inside the fake core, so the reads below really run while
    // the core is busy.
    ASSERT_TRUE(gate_cv.wait_for(lock, 20s, [] { return inside == 2; }));
  }

  std::promise<std::string> speed, status, inline_answer;
  dispatcher->Dispatch("get_upload_speed", "{}", std::make_unique<BusyAnswer>(speed));
  dispatcher->Dispatch("get_proxy_status_info", "{}", std::make_unique<BusyAnswer>(status));
  // An inline command has answered by the time the dispatcher returns.
  dispatcher->Dispatch("get_optimized_ip", R"({"domain":"example.test"})",
                       std::make_unique<BusyAnswer>(inline_answer));
  auto inline_future = inline_answer.get_future();
  // A zero wait checks that the answer was already set when Dispatch returned.
  EXPECT_EQ(inline_future.wait_for(0s), std::future_status::ready);
  auto speed_future = speed.get_future();
  ASSERT_EQ(speed_future.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(speed_future.get(), "7");
  auto status_future = status.get_future();
  ASSERT_EQ(status_future.wait_for(20s), std::future_status::ready);
  // The status text reported while start_proxy is still blocked inside the core.
  EXPECT_EQ(status_future.get(), "\"连接中\"");

  {
    // Opening the gate lets both blocked calls finish, so their answers can be checked and the
    // dispatcher destroyed without waiting forever.
    std::lock_guard lock(gate_mu);
    open_gate = true;
    gate_cv.notify_all();
  }
  EXPECT_EQ(test_done.get_future().get(), "\"[]\"");
  EXPECT_EQ(start_done.get_future().get(), "rejected: 启动隧道失败，错误代码: 1");
  dispatcher.reset();
}

}  // namespace
}  // namespace desktop
