#include "connection/connection_driver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "quic/test_tools/fake_crypto.h"
#include "quic/test_tools/fake_dial.h"
#include "quic/test_tools/plaintext_echo_server.h"

namespace quic {
namespace {

using namespace quic::testing;  // NOLINT
using base::Context;

// The echo server ignores our flow control, so a transfer must fit these windows whole.
Options WindowsForEchoedTransfers() {
  Options o;
  o.initial_stream_receive_window = 1 << 20;
  o.initial_connection_receive_window = 2 << 20;
  return o;
}

TEST(ConnectionDriverTest, EchoesAStreamAndReportsEndOfData) {
  PlaintextEchoServer server;
  auto d = DialFake(server);
  ASSERT_TRUE(d) << d.error().Text();
  auto s = d->conn->OpenStreamSync(Context::Background());
  ASSERT_TRUE(s);
  ASSERT_TRUE(base::WriteAll(**s, base::AsBytes("hello")));
  EXPECT_FALSE((*s)->WriteClosed().Fired());
  ASSERT_TRUE((*s)->CloseWrite());
  EXPECT_TRUE((*s)->WriteClosed().Fired());
  std::string got(5, '\0');
  ASSERT_TRUE(base::ReadFull(**s, base::AsWritableBytes(got)));
  EXPECT_EQ(got, "hello");
  std::array<std::byte, 10> more;
  auto r = (*s)->Read(more);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->IsEndOfData());
  EXPECT_GT(d->conn->Rtt().smoothed.count(), 0);
}

TEST(ConnectionDriverTest, TransfersByteExactWithConcurrentReaderAndWriter) {
  PlaintextEchoServer server;
  auto d = DialFake(server, WindowsForEchoedTransfers());
  ASSERT_TRUE(d) << d.error().Text();
  auto s = *d->conn->OpenStreamSync(Context::Background());
  const std::size_t total = 600'000;
  Bytes data(total);
  for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<std::byte>(i * 7 % 253);
  std::thread writer([&] {
    EXPECT_TRUE(base::WriteAll(*s, data));
    EXPECT_TRUE(s->CloseWrite());
  });
  Bytes got;
  std::array<std::byte, 16384> buf;
  s->SetReadDeadline(base::Clock::now() + std::chrono::seconds(8));
  for (;;) {
    auto r = s->Read(buf);
    if (!r.ok()) {
      EXPECT_TRUE(r.error->IsEndOfData()) << r.error->Text();
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.count));
  }
  writer.join();
  EXPECT_TRUE(got == data);
}

// Reads and writes copy a stream's bytes outside the connection's lock, one read and one write
// of a stream at a time: two writers and two readers of one echoed stream at once, every byte
// comes back exactly once.
TEST(ConnectionDriverTest, TwoReadersAndTwoWritersOfOneStreamMoveEveryByteOnce) {
  PlaintextEchoServer server;
  Options o;
  o.stream_send_buffer = 64 * 1024;  // writers wait for room, and copy in many pieces
  o.initial_stream_receive_window = 2 << 20;
  o.initial_connection_receive_window = 4 << 20;
  auto d = DialFake(server, o);
  ASSERT_TRUE(d) << d.error().Text();
  auto s = *d->conn->OpenStreamSync(Context::Background());
  constexpr std::size_t kEach = 700'000;
  const std::array<std::byte, 2> marks{std::byte{'a'}, std::byte{'b'}};
  std::vector<std::thread> writers;
  for (std::byte mark : marks) {
    writers.emplace_back([&s, mark] {
      const Bytes chunk(10'000, mark);
      for (std::size_t sent = 0; sent < kEach; sent += chunk.size()) {
        EXPECT_TRUE(base::WriteAll(*s, chunk));
      }
    });
  }
  s->SetReadDeadline(base::Clock::now() + std::chrono::seconds(20));
  std::array<std::atomic<std::size_t>, 2> got{};
  std::atomic<std::size_t> other{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      std::vector<std::byte> buf(256 * 1024);
      for (;;) {
        auto r = s->Read(buf);
        for (std::size_t k = 0; k < r.count; ++k) {
          if (buf[k] == marks[0]) {
            ++got[0];
          } else if (buf[k] == marks[1]) {
            ++got[1];
          } else {
            ++other;
          }
        }
        if (!r.ok()) {
          EXPECT_TRUE(r.error->IsEndOfData()) << r.error->Text();
          return;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(s->CloseWrite());
  for (auto& r : readers) r.join();
  EXPECT_EQ(got[0].load(), kEach);
  EXPECT_EQ(got[1].load(), kEach);
  EXPECT_EQ(other.load(), 0u);
}

TEST(ConnectionDriverTest, CloseWithErrorReachesThePeer) {
  PlaintextEchoServer server;
  auto d = DialFake(server);
  ASSERT_TRUE(d) << d.error().Text();
  d->conn->CloseWithError(0x42, "going away");
  EXPECT_TRUE(d->conn->Done().WaitFor(std::chrono::seconds(2)));
  ASSERT_TRUE(d->conn->Err());
  EXPECT_TRUE(d->conn->Err()->Is(base::Error::Kind::kClosed));
  for (int i = 0; i < 200 && !server.got_close; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(server.got_close);
  EXPECT_TRUE(server.close->application);
  EXPECT_EQ(server.close->error_code, 0x42u);
  EXPECT_EQ(server.close_reason, "going away");
  auto s = d->conn->OpenStreamSync(Context::Background());
  EXPECT_FALSE(s);
}

TEST(ConnectionDriverTest, DialFailsOnAnEndedContextAndOnTheHandshakeTimeout) {
  PlaintextEchoServer silent(true);
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  auto d = DialFake(silent, {}, ctx);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "context canceled");

  Options o;
  o.handshake_timeout = std::chrono::milliseconds(200);
  d = DialFake(silent, o);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().IsTimeout()) << d.error().Text();

  auto short_ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  d = DialFake(silent, {}, short_ctx);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "context deadline exceeded");
}

TEST(ConnectionDriverTest, OpenStreamSyncWaitsAtThePeersLimitAndHonoursTheContext) {
  PlaintextEchoServer server;
  auto d = DialFake(server, {}, Context::Background(), 2);
  ASSERT_TRUE(d) << d.error().Text();
  auto a = d->conn->OpenStreamSync(Context::Background());
  auto b = d->conn->OpenStreamSync(Context::Background());
  ASSERT_TRUE(a && b);
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto c = d->conn->OpenStreamSync(ctx);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "context deadline exceeded");
}

TEST(ConnectionDriverTest, ManyStreamsAtOnceWaitForThePeersLimit) {
  PlaintextEchoServer server(false, 2);
  auto d = DialFake(server, {}, Context::Background(), 2);
  ASSERT_TRUE(d) << d.error().Text();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 200; ++i) {
    threads.emplace_back([&, i] {
      auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(8));
      auto s = d->conn->OpenStreamSync(ctx);
      if (!s) return;
      std::string msg = "stream " + std::to_string(i);
      if (!base::WriteAll(**s, base::AsBytes(msg)) || !(*s)->CloseWrite()) return;
      std::string got(msg.size(), '\0');
      if (!base::ReadFull(**s, base::AsWritableBytes(got)) || got != msg) return;
      std::array<std::byte, 1> b;
      auto r = (*s)->Read(b);
      if (!r.ok() && r.error->IsEndOfData()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
}

TEST(ConnectionDriverTest, ReadDeadlineAndCancelReadEndABlockedRead) {
  PlaintextEchoServer server;
  auto d = DialFake(server);
  ASSERT_TRUE(d) << d.error().Text();
  auto s = *d->conn->OpenStreamSync(Context::Background());
  std::array<std::byte, 10> buf;
  s->SetReadDeadline(base::Clock::now() + std::chrono::milliseconds(50));
  auto r = s->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Text(), "i/o timeout");
  s->SetReadDeadline(base::Clock::time_point::max());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    s->CancelRead(0);
  });
  r = s->Read(buf);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(base::Error::Kind::kCanceled)) << r.error->Text();
  s->CancelWrite(0);
  EXPECT_TRUE(s->WriteClosed().Fired());
  auto w = s->Write(buf);
  EXPECT_FALSE(w.ok());
}

bool WaitUntil(const std::function<bool()>& cond) {
  const auto until = base::Clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (base::Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A reader blocked on one stream sleeps through everything another stream receives, and wakes
// once its own data is there.
TEST(ConnectionDriverTest, AStreamsReaderIsNotWokenByAnotherStreamsData) {
  using internal::ConnectionDriver;
  PlaintextEchoServer server;
  auto d = DialFake(server);
  ASSERT_TRUE(d) << d.error().Text();
  auto quiet = *d->conn->OpenStreamSync(Context::Background());
  auto busy = *d->conn->OpenStreamSync(Context::Background());
  std::string got(5, '\0');
  std::thread reader([&] {
    quiet->SetReadDeadline(base::Clock::now() + std::chrono::seconds(20));
    EXPECT_TRUE(base::ReadFull(*quiet, base::AsWritableBytes(got)));
  });
  ASSERT_TRUE(WaitUntil([&] { return ConnectionDriver::StreamBlocked(*quiet); }));
  const std::uint64_t before = ConnectionDriver::WakeupsOf(*quiet);
  // Echoed back on the busy stream: batches of datagrams and acknowledgements arrive.
  std::array<std::byte, 16384> buf;
  const Bytes chunk(16384, std::byte{0x33});
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(base::WriteAll(*busy, chunk));
    ASSERT_TRUE(base::ReadFull(*busy, buf));
  }
  EXPECT_EQ(ConnectionDriver::WakeupsOf(*quiet), before);
  EXPECT_TRUE(ConnectionDriver::StreamBlocked(*quiet));
  ASSERT_TRUE(base::WriteAll(*quiet, base::AsBytes("quiet")));
  reader.join();
  EXPECT_EQ(got, "quiet");
  EXPECT_GE(ConnectionDriver::WakeupsOf(*quiet), before + 1);
}

// An open waiting at the peer's stream limit sleeps through the data the open streams move, and
// wakes once a stream's end makes room.
TEST(ConnectionDriverTest, AnOpenAtTheStreamLimitIsNotWokenByStreamData) {
  using internal::ConnectionDriver;
  PlaintextEchoServer server(false, 2);
  auto d = DialFake(server, {}, Context::Background(), 2);
  ASSERT_TRUE(d) << d.error().Text();
  auto busy = *d->conn->OpenStreamSync(Context::Background());
  auto ending = *d->conn->OpenStreamSync(Context::Background());
  base::Result<std::shared_ptr<Stream>> third = base::Fail("not opened");
  std::thread opener([&] {
    third = d->conn->OpenStreamSync(
        Context::WithTimeout(Context::Background(), std::chrono::seconds(20)));
  });
  ASSERT_TRUE(WaitUntil([&] { return ConnectionDriver::ConnectionWaiters(*d->conn) == 1; }));
  const std::uint64_t before = ConnectionDriver::ConnectionWakeups(*d->conn);
  std::array<std::byte, 16384> buf;
  const Bytes chunk(16384, std::byte{0x33});
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(base::WriteAll(*busy, chunk));
    ASSERT_TRUE(base::ReadFull(*busy, buf));
  }
  EXPECT_EQ(ConnectionDriver::ConnectionWakeups(*d->conn), before);
  EXPECT_EQ(ConnectionDriver::ConnectionWaiters(*d->conn), 1);
  // The peer raises its limit once the stream ended both ways.
  ASSERT_TRUE(ending->CloseWrite());
  std::array<std::byte, 1> b;
  EXPECT_TRUE(ending->Read(b).error->IsEndOfData());
  opener.join();
  EXPECT_TRUE(third) << third.error().Text();
}

// Of two opens waiting at the peer's stream limit, the one whose context ends wakes alone.
TEST(ConnectionDriverTest, AnOpenWhoseContextEndsWakesAlone) {
  using internal::ConnectionDriver;
  PlaintextEchoServer server(false, 1);
  auto d = DialFake(server, {}, Context::Background(), 1);
  ASSERT_TRUE(d) << d.error().Text();
  auto open = *d->conn->OpenStreamSync(Context::Background());
  auto patient_ctx = Context::WithCancel(Context::Background());
  std::thread patient([&] { EXPECT_FALSE(d->conn->OpenStreamSync(patient_ctx)); });
  ASSERT_TRUE(WaitUntil([&] { return ConnectionDriver::ConnectionWaiters(*d->conn) == 1; }));
  auto hasty_ctx = Context::WithCancel(Context::Background());
  std::thread hasty([&] { EXPECT_FALSE(d->conn->OpenStreamSync(hasty_ctx)); });
  ASSERT_TRUE(WaitUntil([&] { return ConnectionDriver::ConnectionWaiters(*d->conn) == 2; }));
  const std::uint64_t before = ConnectionDriver::ConnectionWakeups(*d->conn);
  hasty_ctx->Cancel();
  hasty.join();
  EXPECT_EQ(ConnectionDriver::ConnectionWakeups(*d->conn), before + 1);
  EXPECT_EQ(ConnectionDriver::ConnectionWaiters(*d->conn), 1);
  patient_ctx->Cancel();
  patient.join();
}

// Opens waiting at the peer's stream limit get the streams that come free in the order they
// came, and a stream coming free wakes the first of them, not all.
TEST(ConnectionDriverTest, OpensAtTheStreamLimitGetStreamsInTheirOrder) {
  using internal::ConnectionDriver;
  PlaintextEchoServer server(false, 1);
  auto d = DialFake(server, {}, Context::Background(), 1);
  ASSERT_TRUE(d) << d.error().Text();
  std::shared_ptr<Stream> held = *d->conn->OpenStreamSync(Context::Background());
  constexpr int kWaiters = 6;
  std::array<std::shared_ptr<Stream>, kWaiters> got;
  std::vector<std::thread> openers;
  for (int i = 0; i < kWaiters; ++i) {
    openers.emplace_back([&, i] {
      auto s = d->conn->OpenStreamSync(
          Context::WithTimeout(Context::Background(), std::chrono::seconds(60)));
      if (s) got[i] = *s;
    });
    ASSERT_TRUE(WaitUntil([&] { return ConnectionDriver::ConnectionWaiters(*d->conn) == i + 1; }))
        << "opener " << i << " did not start waiting";
  }
  // Ending a stream both ways makes the peer raise its limit by one.
  auto end = [](const std::shared_ptr<Stream>& s) {
    ASSERT_TRUE(s->CloseWrite());
    std::array<std::byte, 1> b;
    EXPECT_TRUE(s->Read(b).error->IsEndOfData());
  };
  const std::uint64_t before = ConnectionDriver::ConnectionWakeups(*d->conn);
  for (int i = 0; i < kWaiters; ++i) {
    end(i == 0 ? held : got[i - 1]);
    ASSERT_TRUE(WaitUntil([&] {
      return ConnectionDriver::ConnectionWaiters(*d->conn) == kWaiters - i - 1;
    })) << "no opener got the stream that came free for the "
        << i + 1 << "th time";
    openers[i].join();
    EXPECT_TRUE(got[i]) << "opener " << i << " did not get the stream";
  }
  // Each stream that came free woke the first waiter, which handed the turn to the next: two
  // wakeups a stream at most, where waking every waiter takes kWaiters * (kWaiters + 1) / 2.
  // Counted over all of them: a wakeup handed on at the end of one turn may be counted only
  // after the next has begun.
  EXPECT_LE(ConnectionDriver::ConnectionWakeups(*d->conn), before + 2 * kWaiters);
}

// Blocks `call` on a thread, then `cancel`s it once it is blocked, a few times over. The waits
// have no deadline, so the call returns only if the cancel itself wakes it: a waiter that
// depended on a poll slice would hang here.
template <typename Blocked, typename Call, typename Cancel>
void ExpectCancelWakes(Blocked blocked, Call call, Cancel cancel) {
  for (int i = 0; i < 5; ++i) {
    std::thread t([&] { call(i); });
    EXPECT_TRUE(WaitUntil([&] { return blocked(i); }));
    cancel(i);
    t.join();
  }
}

TEST(ConnectionDriverTest, ACancelWakesABlockedOpenReadAndWrite) {
  using internal::ConnectionDriver;
  PlaintextEchoServer server;
  auto d = DialFake(server, {}, Context::Background(), 1);
  ASSERT_TRUE(d) << d.error().Text();
  auto held = *d->conn->OpenStreamSync(Context::Background());

  // An open at the peer's stream limit, its context cancelled.
  std::vector<base::ContextPtr> ctxs;
  for (int i = 0; i < 5; ++i) ctxs.push_back(Context::WithCancel(Context::Background()));
  ExpectCancelWakes([&](int) { return ConnectionDriver::ConnectionWaiters(*d->conn) == 1; },
                    [&](int i) {
                      auto s = d->conn->OpenStreamSync(ctxs[i]);
                      EXPECT_FALSE(s);
                      if (!s) {
                        EXPECT_EQ(s.error().Text(), "context canceled");
                      }
                    },
                    [&](int i) { ctxs[i]->Cancel(); });

  // A read without data, cancelled.
  std::vector<std::shared_ptr<Stream>> streams;
  auto server2 = std::make_unique<PlaintextEchoServer>();
  auto d2 = DialFake(*server2);
  ASSERT_TRUE(d2) << d2.error().Text();
  for (int i = 0; i < 5; ++i) streams.push_back(*d2->conn->OpenStreamSync(Context::Background()));
  ExpectCancelWakes([&](int i) { return ConnectionDriver::StreamBlocked(*streams[i]); },
                    [&](int i) {
                      std::array<std::byte, 16> buf;
                      auto r = streams[i]->Read(buf);
                      EXPECT_FALSE(r.ok());
                    },
                    [&](int i) { streams[i]->CancelRead(0); });

  // A write past the peer's credit, with the send buffer full, cancelled. What the server
  // echoes must fit our windows: it ignores our flow control.
  Options small;
  small.stream_send_buffer = 64 * 1024;
  small.initial_stream_receive_window = 5 << 20;
  small.initial_connection_receive_window = 24 << 20;
  small.max_connection_receive_window = 24 << 20;
  PlaintextEchoServer server3;
  auto d3 = DialFake(server3, small);
  ASSERT_TRUE(d3) << d3.error().Text();
  std::vector<std::shared_ptr<Stream>> writers;
  for (int i = 0; i < 5; ++i) writers.push_back(*d3->conn->OpenStreamSync(Context::Background()));
  const Bytes lots(8 << 20, std::byte{1});
  ExpectCancelWakes([&](int i) { return ConnectionDriver::StreamBlocked(*writers[i]); },
                    [&](int i) { EXPECT_FALSE(writers[i]->Write(lots).ok()); },
                    [&](int i) { writers[i]->CancelWrite(0); });
}

// Small reads copy from what an earlier read was lent; once the application cancels the read
// side, no read returns more, though bytes were lent already.
TEST(ConnectionDriverTest, SmallReadsAreByteExactAndEndAtTheirCancel) {
  PlaintextEchoServer server;
  auto d = DialFake(server, WindowsForEchoedTransfers());
  ASSERT_TRUE(d) << d.error().Text();
  auto s = *d->conn->OpenStreamSync(Context::Background());
  Bytes data(600'000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 13 % 251);
  ASSERT_TRUE(base::WriteAll(*s, data));
  s->SetReadDeadline(base::Clock::now() + std::chrono::seconds(8));
  Bytes got(400'000);
  for (std::size_t at = 0; at < got.size();) {
    const std::size_t want = std::min<std::size_t>(1000 + at % 777, got.size() - at);
    auto r = s->Read(std::span(got).subspan(at, want));
    ASSERT_TRUE(r.ok()) << r.error->Text();
    at += r.count;
  }
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  s->CancelRead(0);
  std::array<std::byte, 1000> more;
  auto r = s->Read(more);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Text(), fmt::format("stream {} canceled read", s->Id()));
}

TEST(ConnectionDriverTest, ReplacingTheControllerOnALiveConnection) {
  PlaintextEchoServer server;
  auto d = DialFake(server);
  ASSERT_TRUE(d) << d.error().Text();
  std::atomic<int> traces{0};
  d->conn->SetRttTracer([&](const RttStatistics&) { ++traces; });
  d->conn->SetCongestionController(nullptr);  // a fresh NewReno
  auto s = *d->conn->OpenStreamSync(Context::Background());
  ASSERT_TRUE(base::WriteAll(*s, base::AsBytes("ping")));
  std::string got(4, '\0');
  ASSERT_TRUE(base::ReadFull(*s, base::AsWritableBytes(got)));
  EXPECT_EQ(got, "ping");
  // The tracer runs on the connection thread once the acknowledgment is processed.
  for (int i = 0; i < 2000 && traces.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(traces.load(), 0);
}

}  // namespace
}  // namespace quic
