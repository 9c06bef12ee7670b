/*
 * Exercises EventBus through its observable contract: an event with no listener is lost, a new
 * listener replaces the old, concurrent emitters are serialised, a listener that emits on its own
 * bus gets a stderr line instead of a hang, and one bus's listener may emit on another. A listener
 * that throws, ends its thread or replaces itself leaves the bus usable. Recorder instances are
 * used both as plain sinks read back through All() and as wrappers around a callback that still
 * record each event.
 */
#include "sdk2/tunnel/event/event.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/event_recorder.h"

namespace tunnelcore::event {
namespace {

using Recorder = testing_fixtures::EventRecorder;

using Events = std::vector<std::pair<std::string, std::string>>;

TEST(EventBusTest, WithoutAListenerTheEventIsDropped) {
  EventBus bus;
  // Nothing is queued for later: the event is gone before any listener exists.
  bus.TriggerEvent("debug", "nobody hears this");
  auto late = std::make_shared<Recorder>();
  bus.RegisterListener(late);
  EXPECT_TRUE(late->All().empty());
}

TEST(EventBusTest, ANewListenerReplacesTheOld) {
  EventBus bus;
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  bus.RegisterListener(first);
  bus.TriggerEvent("tunnel_connected", "QUIC V2 tunnel started successfully");
  bus.RegisterListener(second);
  bus.TriggerEvent("speed_upload", "42");
  EXPECT_EQ(first->All(), (Events{{"tunnel_connected", "QUIC V2 tunnel started successfully"}}));
  EXPECT_EQ(second->All(), (Events{{"speed_upload", "42"}}));
}

TEST(EventBusTest, DeliveryFromTwoThreadsIsSerialisedAndKeepsEachThreadsOrder) {
  EventBus bus;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto listener = std::make_shared<Recorder>([&](const std::string&, const std::string&) {
    // fetch_add returns the previous count, so a non-zero value means another delivery was still
    // inside; the bus mutex held for the whole call should keep this at zero.
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    std::this_thread::yield();
    inside.fetch_sub(1);
  });
  bus.RegisterListener(listener);
  constexpr int kPerThread = 2000;
  auto emit = [&](const std::string& type) {
    for (int i = 0; i < kPerThread; ++i) bus.TriggerEvent(type, std::to_string(i));
  };
  std::thread a(emit, "a");
  std::thread b(emit, "b");
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(listener->All().size(), 2u * kPerThread);
  int next_a = 0;
  int next_b = 0;
  for (const auto& [type, data] : listener->All()) {
    // Each thread numbers its own events 0 to 1999, so each type's data must climb by one even
    // though the two streams interleave freely.
    int& next = type == "a" ? next_a : next_b;
    EXPECT_EQ(data, std::to_string(next));
    ++next;
  }
  EXPECT_EQ(next_a, kPerThread);
  EXPECT_EQ(next_b, kPerThread);
}

TEST(EventBusTest, AnEventEmittedFromInsideTheListenerIsDroppedWithALine) {
  EventBus bus;
  auto listener = std::make_shared<Recorder>([&](const std::string& type, const std::string&) {
    // The outer delivery still holds the bus mutex; the thread-local delivering list lets
    // TriggerEvent see this and drop the event instead of waiting on its own lock.
    if (type == "outer") bus.TriggerEvent("inner", "would deadlock");
  });
  bus.RegisterListener(listener);
  testing::internal::CaptureStderr();
  bus.TriggerEvent("outer", "x");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(listener->All(), (Events{{"outer", "x"}}));
  EXPECT_EQ(err, "event dropped: emitted from inside its own listener: [inner] would deadlock\n");
  // The bus still works afterwards.
  bus.TriggerEvent("after", "y");
  EXPECT_EQ(listener->All().back(), (std::pair<std::string, std::string>("after", "y")));
}

// The delivering check is per bus, so forwarding to a second bus from inside a listener is
// delivered, with both buses locked at once.
TEST(EventBusTest, AListenerMayEmitOnAnotherBus) {
  EventBus core;
  EventBus diagnostics;
  auto diag_listener = std::make_shared<Recorder>();
  diagnostics.RegisterListener(diag_listener);
  core.RegisterListener(
      std::make_shared<Recorder>([&](const std::string& type, const std::string& data) {
        diagnostics.TriggerEvent(type, data);
      }));
  core.TriggerEvent("debug", "forwarded");
  EXPECT_EQ(diag_listener->All(), (Events{{"debug", "forwarded"}}));
}

TEST(EventBusTest, AFailingListenerDoesNotHoldTheBus) {
  EventBus bus;
  int calls = 0;
  bus.RegisterListener(std::make_shared<Recorder>([&](const std::string&, const std::string&) {
    // The first call throws; it is caught and logged, and the lock is released on the way out, so
    // the second call gets through.
    if (++calls == 1) throw std::runtime_error("listener failed");
  }));
  testing::internal::CaptureStderr();
  bus.TriggerEvent("debug", "1");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "event listener failed on [debug]: listener failed\n");
  bus.TriggerEvent("debug", "2");
  EXPECT_EQ(calls, 2);
}

// A host may end a foreign thread that calls into it (pthread_exit): the thread ends, the process
// lives, and the bus is free for the next event.
TEST(EventBusTest, AListenerThatEndsItsThreadEndsOnlyThatThread) {
  EventBus bus;
  std::atomic<bool> after_exit{false};
  auto listener = std::make_shared<Recorder>([&](const std::string& type, const std::string&) {
    // pthread_exit unwinds as abi::__forced_unwind, which the bus rethrows; its guard still pops
    // delivering and releases the mutex, so the later emit on this thread does not hang.
    if (type == "exit") pthread_exit(nullptr);
  });
  bus.RegisterListener(listener);
  std::thread ended([&] {
    bus.TriggerEvent("exit", "now");
    after_exit = true;
  });
  ended.join();
  EXPECT_FALSE(after_exit.load());
  bus.TriggerEvent("debug", "still delivered");
  EXPECT_EQ(listener->All(), (Events{{"exit", "now"}, {"debug", "still delivered"}}));
}

TEST(EventBusTest, AListenerReplacingItselfKeepsRunningSafely) {
  EventBus bus;
  auto next = std::make_shared<Recorder>();
  std::weak_ptr<Recorder> first_weak;
  {
    auto first = std::make_shared<Recorder>([&](const std::string&, const std::string&) {
      // The bus's local copy of the running listener keeps it alive until OnEvent returns; only
      // then does the last reference go.
      bus.RegisterListener(next);  // drops the bus's reference to the running listener
    });
    first_weak = first;
    bus.RegisterListener(std::move(first));
  }
  bus.TriggerEvent("debug", "swap");
  EXPECT_TRUE(first_weak.expired());
  bus.TriggerEvent("debug", "after");
  EXPECT_EQ(next->All(), (Events{{"debug", "after"}}));
}

TEST(EventBusTest, CoreBusFunctions) {
  auto listener = std::make_shared<Recorder>();
  RegisterListener(listener);
  TriggerEvent("tunnel_retry", "Start Tunnel Failed, Retry");
  // A null listener makes TriggerEvent return early. CoreBus is one static for the process, so
  // this also clears it for any later test.
  RegisterListener(nullptr);
  TriggerEvent("debug", "lost");
  EXPECT_EQ(listener->All(), (Events{{"tunnel_retry", "Start Tunnel Failed, Retry"}}));
}

}  // namespace
}  // namespace tunnelcore::event
