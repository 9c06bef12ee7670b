#include "pkg/tcp.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/wait_for.h"

namespace tunnelcore {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_fixtures::WaitFor;

struct TcpPair {
  std::shared_ptr<TcpConn> client;
  std::shared_ptr<TcpConn> server;
};

TcpPair Connect(const std::string& host = "127.0.0.1") {
  auto listener = TcpListener::Listen(host, 0);
  EXPECT_TRUE(listener) << listener.error().Text();
  auto client = DialTcp(host, (*listener)->Port(), seconds(5));
  EXPECT_TRUE(client) << client.error().Text();
  auto server = (*listener)->Accept();
  EXPECT_TRUE(server) << server.error().Text();
  return {*client, *server};
}

std::string ReadSome(Conn& conn) {
  std::string buffer(64, '\0');
  IoResult r = conn.Read(AsWritableBytes(buffer));
  EXPECT_TRUE(r.ok()) << r.error->Text();
  buffer.resize(r.count);
  return buffer;
}

// Blocks the writer: nobody reads the other end, so the socket buffers fill up.
IoResult WriteUntilStuck(Conn& conn) {
  const std::string chunk(1 << 20, 'x');
  for (;;) {
    IoResult r = conn.Write(AsBytes(chunk));
    if (!r.ok()) return r;
  }
}

TEST(TcpConnTest, CarriesBytesBothWays) {
  TcpPair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  EXPECT_TRUE(WriteAll(*p.client, AsBytes("ping")));
  EXPECT_EQ(ReadSome(*p.server), "ping");
  EXPECT_TRUE(WriteAll(*p.server, AsBytes("pong")));
  EXPECT_EQ(ReadSome(*p.client), "pong");
  EXPECT_EQ(p.client->LocalAddress(), p.server->RemoteAddress());
  EXPECT_EQ(p.client->RemoteAddress(), p.server->LocalAddress());
}

TEST(TcpConnTest, WorksOverIpv6Loopback) {
  if (!TcpListener::Listen("::1", 0)) GTEST_SKIP() << "no IPv6 loopback here";
  TcpPair p = Connect("::1");
  ASSERT_TRUE(p.client && p.server);
  EXPECT_TRUE(WriteAll(*p.client, AsBytes("v6")));
  EXPECT_EQ(ReadSome(*p.server), "v6");
  EXPECT_EQ(p.client->RemoteAddress().front(), '[');
}

// A scattered read fills its buffers in turn, as one read into a buffer as long as all of them,
// and ends, fails and is woken as a read is.
TEST(TcpConnTest, ScatteredReadsFillTheBuffersInTurnAndEndAsAReadDoes) {
  const std::vector<std::vector<std::size_t>> layouts = {
      {1}, {4, 4, 4}, {0, 3, 0, 5}, {32768, 32768, 32768, 32768}, {7, 65536}};
  std::string sent(300000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 % 251);
  for (const auto& layout : layouts) {
    SCOPED_TRACE(::testing::Message()
                 << layout.size() << " buffers, the first of " << layout.front());
    TcpPair p = Connect();
    ASSERT_TRUE(p.client && p.server);
    auto writer = std::async(std::launch::async, [&] {
      EXPECT_TRUE(WriteAll(*p.client, AsBytes(sent)));
      EXPECT_TRUE(p.client->CloseWrite());
    });
    std::vector<std::string> storage;
    std::size_t room = 0;
    for (std::size_t n : layout) {
      storage.emplace_back(n, '\0');
      room += n;
    }
    std::vector<std::span<std::byte>> buffers;
    for (auto& b : storage) buffers.push_back(AsWritableBytes(b));
    std::string got;
    p.server->SetReadDeadline(Clock::now() + seconds(30));
    for (;;) {
      IoResult r = p.server->ReadScattered(buffers);
      if (r.error) {
        EXPECT_EQ(r.count, 0u);
        EXPECT_TRUE(r.error->IsEndOfData()) << r.error->Text();
        break;
      }
      ASSERT_GT(r.count, 0u);
      ASSERT_LE(r.count, room);
      // The bytes are in the buffers in order, each filled before the next.
      std::size_t left = r.count;
      for (const auto& b : storage) {
        const std::size_t take = std::min(left, b.size());
        got.append(b, 0, take);
        left -= take;
      }
    }
    writer.get();
    EXPECT_TRUE(got == sent);
  }

  // A blocked scattered read is woken by a close, as a read is.
  TcpPair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  std::string a(8, '\0'), b(8, '\0');
  const std::vector<std::span<std::byte>> buffers = {AsWritableBytes(a), AsWritableBytes(b)};
  auto reader = std::async(std::launch::async, [&] { return p.server->ReadScattered(buffers); });
  std::this_thread::sleep_for(milliseconds(20));
  p.server->Close();
  IoResult r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(Error::Kind::kClosed)) << r.error->Text();
}

TEST(TcpConnTest, CloseWakesABlockedReaderAndIsIdempotent) {
  TcpPair p = Connect();
  ASSERT_TRUE(p.client);
  auto reader = std::async(std::launch::async, [&] {
    std::string buffer(16, '\0');
    return p.client->Read(AsWritableBytes(buffer));
  });
  std::this_thread::sleep_for(milliseconds(20));
  std::thread closer([&] { p.client->Close(); });
  closer.join();
  IoResult r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Text(), "use of closed network connection");
  EXPECT_TRUE(r.error->Is(Error::Kind::kClosed));
  p.client->Close();
  EXPECT_FALSE(p.client->Write(AsBytes("late")).ok());
  EXPECT_FALSE(p.client->CloseWrite());
}

TEST(TcpConnTest, CloseWakesABlockedWriter) {
  TcpPair p = Connect();
  ASSERT_TRUE(p.client);
  auto writer = std::async(std::launch::async, [&] { return WriteUntilStuck(*p.client); });
  std::this_thread::sleep_for(milliseconds(50));
  p.client->Close();
  IoResult r = writer.get();
  EXPECT_TRUE(r.error->Is(Error::Kind::kClosed));
}

TEST(TcpConnTest, ReadDeadlineEndsTheReadWithATimeout) {
  TcpPair p = Connect();
  ASSERT_TRUE(p.client);
  p.client->SetReadDeadline(Clock::now() + milliseconds(30));
  std::string buffer(16, '\0');
  IoResult r = p.client->Read(AsWritableBytes(buffer));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->IsTimeout());
  EXPECT_EQ(r.error->Text(), "i/o timeout");

  // A passed deadline refuses even when bytes wait; clearing it lets them through.
  EXPECT_TRUE(WriteAll(*p.server, AsBytes("later")));
  EXPECT_FALSE(p.client->Read(AsWritableBytes(buffer)).ok());
  p.client->SetReadDeadline(Clock::time_point::max());
  EXPECT_EQ(ReadSome(*p.client), "later");
  p.client->SetReadDeadline(Clock::now() - milliseconds(1));
  EXPECT_TRUE(WriteAll(*p.server, AsBytes("again")));
  EXPECT_FALSE(p.client->Read(AsWritableBytes(buffer)).ok());
  p.client->SetReadDeadline(Clock::time_point{});
  EXPECT_EQ(ReadSome(*p.client), "again");
}

TEST(TcpConnTest, DeadlineSetWhileAReadIsBlockedWakesIt) {
  TcpPair p = Connect();
  ASSERT_TRUE(p.client);
  auto reader = std::async(std::launch::async, [&] {
    std::string buffer(16, '\0');
    return p.client->Read(AsWritableBytes(buffer));
  });
  std::this_thread::sleep_for(milliseconds(20));
  p.client->SetReadDeadline(Clock::now());
  ASSERT_EQ(reader.wait_for(seconds(10)), std::future_status::ready);
  IoResult r = reader.get();
  EXPECT_TRUE(r.error && r.error->IsTimeout());
}

// The reader and the writer sleep at once; waking one must not swallow the other's wake-up.
TEST(TcpConnTest, WriteDeadlineWakesTheWriterWhileAReaderIsBlockedToo) {
  TcpPair p = Connect();
  ASSERT_TRUE(p.client);
  auto reader = std::async(std::launch::async, [&] {
    std::string buffer(16, '\0');
    return p.client->Read(AsWritableBytes(buffer));
  });
  auto writer = std::async(std::launch::async, [&] { return WriteUntilStuck(*p.client); });
  std::this_thread::sleep_for(milliseconds(50));
  p.client->SetWriteDeadline(Clock::now());
  ASSERT_EQ(writer.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(writer.get().error->IsTimeout());
  EXPECT_EQ(reader.wait_for(milliseconds(20)), std::future_status::timeout);
  p.client->Close();
  EXPECT_TRUE(reader.get().error->Is(Error::Kind::kClosed));
}

TEST(TcpConnTest, CloseWriteGivesThePeerEndOfDataAndKeepsReading) {
  TcpPair p = Connect();
  ASSERT_TRUE(p.client);
  EXPECT_TRUE(WriteAll(*p.client, AsBytes("last")));
  EXPECT_TRUE(p.client->CloseWrite());
  EXPECT_EQ(ReadSome(*p.server), "last");
  std::string buffer(16, '\0');
  IoResult r = p.server->Read(AsWritableBytes(buffer));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->IsEndOfData());
  EXPECT_EQ(r.error->Text(), "EOF");
  // Our side still reads what the peer sends.
  EXPECT_TRUE(WriteAll(*p.server, AsBytes("reply")));
  EXPECT_EQ(ReadSome(*p.client), "reply");
}

// Abort is a failure the peer can tell from an end: it reads what was sent, then a reset, at
// once (the descriptor is still held here); our own blocked reader wakes as with Close.
TEST(TcpConnTest, AbortGivesThePeerAResetNotAnEnd) {
  TcpPair p = Connect();
  ASSERT_TRUE(WriteAll(*p.server, AsBytes("partial")));
  auto reader = std::async(std::launch::async, [&] {
    std::array<std::byte, 16> buf;
    return p.server->Read(buf);
  });
  EXPECT_EQ(ReadSome(*p.client), "partial");
  p.server->Abort();
  IoResult blocked = reader.get();
  ASSERT_TRUE(blocked.error);
  EXPECT_TRUE(blocked.error->Is(Error::Kind::kClosed)) << blocked.error->Text();
  p.client->SetReadDeadline(Clock::now() + seconds(10));
  std::array<std::byte, 16> buf;
  IoResult r = p.client->Read(buf);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(Error::Kind::kReset)) << r.error->Text();
  p.server->Abort();  // idempotent
  p.server->Close();
}

// Abort while another thread is busy reading what keeps arriving: the reader stops with the
// closed error, the sender with the reset, and the descriptor is never released under either.
TEST(TcpConnTest, AbortWhileAnotherThreadReadsAFlowingStream) {
  TcpPair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  std::atomic<std::size_t> got{0};
  auto reader = std::async(std::launch::async, [&] {
    std::array<std::byte, 4096> buf;
    for (;;) {
      IoResult r = p.server->Read(buf);
      if (!r.ok()) return r;
      got += r.count;
    }
  });
  auto writer = std::async(std::launch::async, [&] {
    const std::string chunk(16 << 10, 'x');
    for (;;) {
      IoResult r = p.client->Write(AsBytes(chunk));
      if (!r.ok()) return r;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return got.load() >= (4u << 20); }, seconds(30)));
  p.server->Abort();
  IoResult read = reader.get();
  ASSERT_TRUE(read.error);
  EXPECT_TRUE(read.error->Is(Error::Kind::kClosed)) << read.error->Text();
  IoResult written = writer.get();
  ASSERT_TRUE(written.error);
  p.client->Close();
}

// The system reports a reset to one call only; when a write took it (a relay's other half,
// say), a read after it still tells the reset from an end.
TEST(TcpConnTest, AReadAfterAWriteTookThePeersResetSeesTheResetToo) {
  TcpPair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  p.client->Abort();
  IoResult written;
  ASSERT_TRUE(WaitFor(
      [&] {
        written = p.server->Write(AsBytes("x"));
        return !written.ok();
      },
      seconds(10)));
  EXPECT_TRUE(written.error->Is(Error::Kind::kReset)) << written.error->Text();
  std::array<std::byte, 16> buf;
  for (int i = 0; i < 2; ++i) {
    IoResult r = p.server->Read(buf);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->Is(Error::Kind::kReset)) << r.error->Text();
  }
}

// Ends in order, whichever side ends first, stay ends.
TEST(TcpConnTest, OrderlyEndsOfBothSidesAreEndsNotResets) {
  for (bool ours_first : {false, true}) {
    SCOPED_TRACE(ours_first ? "ours first" : "peer first");
    TcpPair p = Connect();
    ASSERT_TRUE(p.client && p.server);
    std::array<std::byte, 16> buf;
    if (ours_first) {
      ASSERT_TRUE(p.server->CloseWrite());
      IoResult peer = p.client->Read(buf);
      ASSERT_TRUE(peer.error);
      EXPECT_TRUE(peer.error->IsEndOfData()) << peer.error->Text();
    }
    ASSERT_TRUE(p.client->CloseWrite());
    IoResult r = p.server->Read(buf);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->IsEndOfData()) << r.error->Text();
    if (!ours_first) {
      ASSERT_TRUE(p.server->CloseWrite());
      IoResult peer = p.client->Read(buf);
      ASSERT_TRUE(peer.error);
      EXPECT_TRUE(peer.error->IsEndOfData()) << peer.error->Text();
      // And a read after both ends is an end still.
      IoResult again = p.server->Read(buf);
      ASSERT_TRUE(again.error);
      EXPECT_TRUE(again.error->IsEndOfData()) << again.error->Text();
    }
  }
}

// Our end while another thread reads, answered by the peer's end at once: the reader finds an
// end, however soon the answer closes the connection.
TEST(TcpConnTest, AnEndAnsweringOursAtOnceIsAnEndToAWaitingReader) {
  for (int i = 0; i < 200; ++i) {
    TcpPair p = Connect();
    ASSERT_TRUE(p.client && p.server);
    auto answer = std::async(std::launch::async, [&] {
      std::array<std::byte, 16> buf;
      IoResult r = p.client->Read(buf);
      (void)p.client->CloseWrite();
      return r;
    });
    auto reader = std::async(std::launch::async, [&] {
      std::array<std::byte, 16> buf;
      return p.server->Read(buf);
    });
    ASSERT_TRUE(p.server->CloseWrite());
    IoResult peer = answer.get();
    ASSERT_TRUE(peer.error);
    EXPECT_TRUE(peer.error->IsEndOfData()) << peer.error->Text();
    IoResult r = reader.get();
    ASSERT_TRUE(r.error);
    ASSERT_TRUE(r.error->IsEndOfData()) << "connection " << i << ": " << r.error->Text();
  }
}

TEST(TcpConnTest, WriteToAClosedPeerFailsWithoutSigpipe) {
  // The default action of SIGPIPE ends the process, so surviving this test is the check.
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  TcpPair p = Connect();
  ASSERT_TRUE(p.client);
  p.server->Close();
  p.server.reset();
  const std::string chunk(64 << 10, 'y');
  IoResult r;
  for (int i = 0; i < 1000 && r.ok(); ++i) r = p.client->Write(AsBytes(chunk));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(Error::Kind::kReset)) << r.error->Text();
  std::signal(SIGPIPE, previous);
}

TEST(DialTcpTest, RefusedAndCancelled) {
  std::uint16_t port;
  {
    auto listener = TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port = (*listener)->Port();
  }
  auto refused = DialTcp("127.0.0.1", port, seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(Error::Kind::kRefused)) << refused.error().Text();

  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto cancelled = DialTcp("127.0.0.1", (*listener)->Port(), seconds(5), ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Text(),
            "dial tcp 127.0.0.1:" + std::to_string((*listener)->Port()) + ": context canceled");
}

TEST(TcpListenerTest, CloseWakesABlockedAccept) {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  EXPECT_EQ((*listener)->Address(), "127.0.0.1:" + std::to_string((*listener)->Port()));
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->Accept(); });
  std::this_thread::sleep_for(milliseconds(20));
  (*listener)->Close();
  ASSERT_EQ(accepted.wait_for(seconds(10)), std::future_status::ready);
  auto r = accepted.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Error::Kind::kClosed));
  EXPECT_FALSE(TcpListener::Listen("not an address", 0));
}

}  // namespace
}  // namespace tunnelcore
