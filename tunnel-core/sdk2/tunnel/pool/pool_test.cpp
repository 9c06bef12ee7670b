#include "sdk2/tunnel/pool/pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcp.h"

namespace tunnelcore::pool {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A gate tasks wait at until the test opens it, counting who has arrived.
class Gate {
 public:
  void Arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_ > 0; });
    --open_;
  }
  // Lets `n` waiting (or future) arrivals pass.
  void Open(int n) {
    std::lock_guard lock(mu_);
    open_ += n;
    cv_.notify_all();
  }
  bool AwaitArrivals(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int open_ = 0;
};

// Waits for the pool to go idle, so no task outlives the test that made it.
void AwaitIdle(WorkerPool& pool) {
  for (int i = 0; i < 10000 && pool.Running() > 0; ++i)
    std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(pool.Running(), 0u);
}

TEST(PoolTest, TheSharedPoolHoldsFiveHundredAndTheSecondHalvesNoLimit) {
  Init();
  EXPECT_EQ(Pool().Capacity(), 500u);
  EXPECT_EQ(RelayHalves().Capacity(), WorkerPool::kUnbounded);
  EXPECT_NE(&Pool(), &RelayHalves());
}

TEST(PoolTest, The501stSubmitBlocksUntilAWorkerFrees) {
  WorkerPool& pool = Pool();
  Gate gate;
  for (int i = 0; i < 500; ++i) pool.Submit([&] { gate.Arrive(); });
  ASSERT_TRUE(gate.AwaitArrivals(500, seconds(30)));
  EXPECT_EQ(pool.Running(), 500u);

  std::atomic<bool> ran{false};
  auto submitted = std::async(std::launch::async, [&] { pool.Submit([&] { ran = true; }); });
  EXPECT_EQ(submitted.wait_for(milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(ran.load());

  gate.Open(1);
  ASSERT_EQ(submitted.wait_for(seconds(10)), std::future_status::ready);
  gate.Open(499);
  AwaitIdle(pool);
  EXPECT_TRUE(ran.load());
}

TEST(PoolTest, AThrowingTaskEndsOnlyItself) {
  WorkerPool pool(1);
  testing::internal::CaptureStderr();
  pool.Submit([] { throw std::runtime_error("task exploded"); });
  std::promise<void> next_ran;
  pool.Submit([&] { next_ran.set_value(); });
  ASSERT_EQ(next_ran.get_future().wait_for(seconds(10)), std::future_status::ready);
  AwaitIdle(pool);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("task exploded"), std::string::npos) << err;
}

TEST(PoolTest, RunningCountsBusyWorkersAndIdleOnesAreReused) {
  WorkerPool pool(4);
  Gate gate;
  for (int i = 0; i < 3; ++i) pool.Submit([&] { gate.Arrive(); });
  ASSERT_TRUE(gate.AwaitArrivals(3, seconds(10)));
  EXPECT_EQ(pool.Running(), 3u);
  gate.Open(3);
  AwaitIdle(pool);
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) pool.Submit([&] { done.fetch_add(1); });
  AwaitIdle(pool);
  EXPECT_EQ(done.load(), 100);
}

// One relayed connection: the first half runs on the bounded pool, copies the client's bytes to
// the target and waits for the second half, which copies the answer back outside that pool.
void Relay(std::shared_ptr<TcpConn> local, std::uint16_t target_port, Gate& all_in) {
  auto upstream = DialTcp("127.0.0.1", target_port, seconds(10));
  if (!upstream) {
    local->Close();
    all_in.Arrive();
    return;
  }
  std::shared_ptr<TcpConn> up = *upstream;
  std::promise<void> second_done;
  RelayHalves().Submit([local, up, &second_done] {
    std::vector<std::byte> buffer(4096);
    for (;;) {
      IoResult r = up->Read(buffer);
      if (r.count > 0 && !WriteAll(*local, std::span(buffer).first(r.count))) break;
      if (r.error) break;
    }
    (void)local->CloseWrite();
    second_done.set_value();
  });
  // Every first and second half is now in flight at the same time.
  all_in.Arrive();
  std::vector<std::byte> buffer(4096);
  for (;;) {
    IoResult r = local->Read(buffer);
    if (r.count > 0 && !WriteAll(*up, std::span(buffer).first(r.count))) break;
    if (r.error) break;
  }
  (void)up->CloseWrite();
  second_done.get_future().wait();
  up->Close();
  local->Close();
}

TEST(PoolTest, ThreeHundredSimultaneousRelaysAllFinish) {
  constexpr int kRelays = 300;
  RaiseOpenFileLimit();

  // The target: echoes every connection until its end.
  auto target = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(target);
  WorkerPool echo_pool(WorkerPool::kUnbounded);
  std::thread echo_acceptor([&] {
    for (int i = 0; i < kRelays; ++i) {
      auto conn = (*target)->Accept();
      if (!conn) return;
      echo_pool.Submit([c = *conn] {
        std::vector<std::byte> buffer(4096);
        for (;;) {
          IoResult r = c->Read(buffer);
          if (r.count > 0 && !WriteAll(*c, std::span(buffer).first(r.count))) break;
          if (r.error) break;
        }
        (void)c->CloseWrite();
      });
    }
  });

  auto proxy = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(proxy);
  const std::uint16_t target_port = (*target)->Port();
  Gate all_in;
  // The accept loop holds a worker of the pool too, as the local proxy's does.
  Pool().Submit([&] {
    for (int i = 0; i < kRelays; ++i) {
      auto conn = (*proxy)->Accept();
      if (!conn) return;
      Pool().Submit([&all_in, target_port, c = *conn] { Relay(c, target_port, all_in); });
    }
  });

  std::vector<std::shared_ptr<TcpConn>> clients;
  for (int i = 0; i < kRelays; ++i) {
    auto c = DialTcp("127.0.0.1", (*proxy)->Port(), seconds(10));
    ASSERT_TRUE(c) << c.error().Text();
    clients.push_back(*c);
  }
  // A deadlock leaves the process hanging for good; end it loudly instead.
  std::thread watchdog;
  std::promise<void> finished;
  watchdog = std::thread([f = finished.get_future()]() mutable {
    if (f.wait_for(seconds(120)) == std::future_status::timeout) {
      std::fprintf(stderr, "relays deadlocked\n");
      std::abort();
    }
  });

  if (!all_in.AwaitArrivals(kRelays, seconds(60))) {
    // Second halves wait for workers held by first halves: nothing can move any more.
    std::fprintf(stderr, "relays deadlocked before all of them started\n");
    std::abort();
  }
  EXPECT_GE(Pool().Running(), static_cast<std::size_t>(kRelays));
  all_in.Open(kRelays);
  for (int i = 0; i < kRelays; ++i) {
    const std::string message = "relay " + std::to_string(i);
    ASSERT_TRUE(WriteAll(*clients[i], AsBytes(message)));
    ASSERT_TRUE(clients[i]->CloseWrite());
  }
  for (int i = 0; i < kRelays; ++i) {
    std::string got;
    std::vector<std::byte> buffer(256);
    for (;;) {
      IoResult r = clients[i]->Read(buffer);
      got.append(reinterpret_cast<const char*>(buffer.data()), r.count);
      if (r.error) {
        EXPECT_TRUE(r.error->IsEndOfData()) << r.error->Text();
        break;
      }
    }
    EXPECT_EQ(got, "relay " + std::to_string(i));
  }
  AwaitIdle(Pool());
  AwaitIdle(RelayHalves());
  finished.set_value();
  watchdog.join();
  echo_acceptor.join();
}

// A task that ends its own thread (pthread_exit) gives its slot back: a pool of one still runs
// the next task, and the pool ends without waiting for the lost worker.
TEST(PoolTest, ATaskThatEndsItsThreadGivesItsSlotBack) {
  std::promise<void> next_ran;
  {
    WorkerPool pool(1);
    pool.Submit([] { pthread_exit(nullptr); });
    pool.Submit([&] { next_ran.set_value(); });
    ASSERT_EQ(next_ran.get_future().wait_for(seconds(10)), std::future_status::ready);
    AwaitIdle(pool);
  }
}

}  // namespace
}  // namespace tunnelcore::pool
