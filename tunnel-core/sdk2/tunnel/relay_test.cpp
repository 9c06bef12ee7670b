// The one relay of the direct path and both tunnels, between real loopback connections: the
// application's pair (app <-> local) and the remote pair (remote <-> far end). Each test runs
// three times: with both of the relay's ends TCP connections (the bytes go through kernel pipes),
// with the remote end seen only as a connection (as a QUIC stream is: pooled buffers), and with a
// remote end that keeps the bounds of its writes (as a WebSocket stream does: the upload reads
// several buffers at once and hands them over together).
#include "relay.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "message_writer.h"
#include "pkg/tcp.h"

namespace tunnelcore::tunnel {
namespace {

using namespace std::chrono_literals;

struct RelayPair {
  std::shared_ptr<TcpConn> a, b;
};

RelayPair Connected() {
  auto listener = TcpListener::Listen("127.0.0.1", 0).value();
  auto a = DialTcp("127.0.0.1", listener->Port(), 5s).value();
  auto b = listener->Accept().value();
  return {a, b};
}

std::vector<std::byte> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::byte> out(n);
  for (auto& b : out) b = std::byte(gen() & 0xFF);
  return out;
}

// Reads until the end of data or an error; the bytes and how it ended.
struct Received {
  std::vector<std::byte> bytes;
  std::optional<Error> end;
};
Received ReadAll(Conn& c) {
  Received out;
  c.SetReadDeadline(Clock::now() + 30s);
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    IoResult r = c.Read(buf);
    out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + r.count);
    if (r.error) {
      out.end = r.error;
      return out;
    }
  }
}

// A connection that only passes calls on, so the relay cannot tell it is TCP.
class Opaque final : public Conn {
 public:
  explicit Opaque(std::shared_ptr<Conn> inner) : inner_(std::move(inner)) {}
  IoResult Read(std::span<std::byte> b) override { return inner_->Read(b); }
  IoResult Write(std::span<const std::byte> d) override { return inner_->Write(d); }
  Status CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  void Abort() override { inner_->Abort(); }
  void SetReadDeadline(Clock::time_point d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Clock::time_point d) override { inner_->SetWriteDeadline(d); }

 private:
  std::shared_ptr<Conn> inner_;
};

// A connection whose writes are messages: each part of a WriteEach is one write of the inner
// connection. It notes the parts, which must each be one of the relay's buffers at most.
class Messages final : public Conn, public MessageWriter {
 public:
  explicit Messages(std::shared_ptr<Conn> inner) : inner_(std::move(inner)) {}
  IoResult Read(std::span<std::byte> b) override { return inner_->Read(b); }
  IoResult Write(std::span<const std::byte> d) override { return inner_->Write(d); }
  Status WriteEach(std::span<const std::span<const std::byte>> parts) override {
    ++calls;
    for (const auto& part : parts) {
      if (part.empty()) ++empty_parts;
      largest_part = std::max(largest_part.load(), part.size());
      if (auto st = WriteAll(*inner_, part); !st) return st;
    }
    return Ok();
  }
  Status CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  void Abort() override { inner_->Abort(); }
  void SetReadDeadline(Clock::time_point d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Clock::time_point d) override { inner_->SetWriteDeadline(d); }

  std::atomic<int> calls{0};
  std::atomic<int> empty_parts{0};
  std::atomic<std::size_t> largest_part{0};

 private:
  std::shared_ptr<Conn> inner_;
};

enum class Stage { kPipes, kBuffers, kMessages };

class RelayTest : public ::testing::TestWithParam<Stage> {
 protected:
  // Starts the relay between local and remote on a thread of its own.
  void Start(RelayPolicy policy = {}) {
    std::shared_ptr<Conn> remote = remote_.a;
    if (GetParam() == Stage::kBuffers) remote = std::make_shared<Opaque>(remote);
    if (GetParam() == Stage::kMessages) remote = messages_ = std::make_shared<Messages>(remote);
    relay_ = std::async(std::launch::async, [this, remote, policy = std::move(policy)]() mutable {
      return Relay(local_.b, remote, std::move(policy));
    });
  }
  RelayResult Finish() { return relay_.get(); }

  Conn& App() { return *local_.a; }
  Conn& Far() { return *remote_.b; }

  RelayPair local_ = Connected();   // a: the application, b: the relay's local side
  RelayPair remote_ = Connected();  // a: the relay's remote side, b: the far end
  std::future<RelayResult> relay_;
  std::shared_ptr<Messages> messages_;  // the remote end of the messages stage
};

TEST_P(RelayTest, CopiesEveryByteBothWaysAndCountsOnlyWhenAsked) {
  for (const bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "counted" : "not counted");
    local_ = Connected();
    remote_ = Connected();
    std::atomic<std::int64_t> up{0}, down{0};
    RelayPolicy policy;
    if (counted) {
      policy.upload_counter = &up;
      policy.download_counter = &down;
    }
    Start(std::move(policy));
    const auto sent_up = RandomBytes(3u << 20, 1);
    const auto sent_down = RandomBytes((5u << 20) + 7, 2);
    auto writer_up = std::async(std::launch::async, [&] {
      EXPECT_TRUE(WriteAll(App(), sent_up));
      EXPECT_TRUE(App().CloseWrite());
    });
    auto writer_down = std::async(std::launch::async, [&] {
      EXPECT_TRUE(WriteAll(Far(), sent_down));
      EXPECT_TRUE(Far().CloseWrite());
    });
    auto at_far = std::async(std::launch::async, [&] { return ReadAll(Far()); });
    const Received at_app = ReadAll(App());
    const Received far = at_far.get();
    writer_up.get();
    writer_down.get();
    const RelayResult r = Finish();
    EXPECT_TRUE(r.download && r.upload);
    EXPECT_TRUE(at_app.end->IsEndOfData()) << at_app.end->Text();
    EXPECT_TRUE(far.end->IsEndOfData()) << far.end->Text();
    EXPECT_TRUE(at_app.bytes == sent_down);
    EXPECT_TRUE(far.bytes == sent_up);
    EXPECT_EQ(up.load(), counted ? std::int64_t(sent_up.size()) : 0);
    EXPECT_EQ(down.load(), counted ? std::int64_t(sent_down.size()) : 0);
    if (messages_) {
      // The upload went as messages of one buffer (the default 32 KiB) at most, none empty.
      EXPECT_GT(messages_->calls.load(), 0);
      EXPECT_EQ(messages_->empty_parts.load(), 0);
      EXPECT_LE(messages_->largest_part.load(), RelayPolicy{}.buffer_size);
    }
  }
}

// Whichever side ends its data first, the other direction goes on until it ends too.
TEST_P(RelayTest, PassesAHalfCloseOnEitherWayAndTheOtherDirectionGoesOn) {
  for (const bool app_first : {true, false}) {
    SCOPED_TRACE(app_first ? "application ends first" : "far end ends first");
    local_ = Connected();
    remote_ = Connected();
    Start();
    Conn& first = app_first ? App() : Far();
    Conn& second = app_first ? Far() : App();
    ASSERT_TRUE(WriteAll(first, AsBytes("first")));
    ASSERT_TRUE(first.CloseWrite());
    const Received got = ReadAll(second);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.bytes.data()), got.bytes.size()),
              "first");
    ASSERT_TRUE(got.end->IsEndOfData()) << got.end->Text();
    // The half-closed side still hears the other.
    const auto answer = RandomBytes(1u << 20, 3);
    ASSERT_TRUE(WriteAll(second, answer));
    ASSERT_TRUE(second.CloseWrite());
    const Received back = ReadAll(first);
    EXPECT_TRUE(back.bytes == answer);
    EXPECT_TRUE(back.end->IsEndOfData()) << back.end->Text();
    const RelayResult r = Finish();
    EXPECT_TRUE(r.download && r.upload);
  }
}

// A reset on either side reaches the other as a reset, never as an orderly end.
TEST_P(RelayTest, ASideThatFailsResetsTheOther) {
  for (const bool app_fails : {true, false}) {
    SCOPED_TRACE(app_fails ? "application resets" : "far end resets");
    local_ = Connected();
    remote_ = Connected();
    Start();
    Conn& failing = app_fails ? App() : Far();
    Conn& other = app_fails ? Far() : App();
    ASSERT_TRUE(WriteAll(failing, AsBytes("partial")));
    std::array<std::byte, 7> got;
    other.SetReadDeadline(Clock::now() + 10s);
    ASSERT_TRUE(ReadFull(other, got));
    failing.Abort();
    const Received rest = ReadAll(other);
    ASSERT_TRUE(rest.end);
    EXPECT_TRUE(rest.end->Is(Error::Kind::kReset)) << rest.end->Text();
    EXPECT_FALSE(Finish().First());
  }
}

// A remote side whose sending side closes early (a QUIC stream the node stopped reading) ends
// only the upload: the download still arrives whole and in order.
TEST_P(RelayTest, AnEarlyRemoteWriteCloseStopsOnlyTheUpload) {
  Signal write_closed;
  std::atomic<int> seen{0};
  RelayPolicy policy;
  policy.remote_write_closed = &write_closed;
  policy.remote_write_closed_seen = [&] { ++seen; };
  Start(std::move(policy));
  ASSERT_TRUE(WriteAll(App(), AsBytes("upload")));
  std::array<std::byte, 6> got;
  Far().SetReadDeadline(Clock::now() + 10s);
  ASSERT_TRUE(ReadFull(Far(), got));
  write_closed.Fire();
  const auto download = RandomBytes(2u << 20, 4);
  ASSERT_TRUE(WriteAll(Far(), download));
  ASSERT_TRUE(Far().CloseWrite());
  const Received at_app = ReadAll(App());
  EXPECT_TRUE(at_app.bytes == download);
  EXPECT_TRUE(at_app.end->IsEndOfData()) << at_app.end->Text();
  const RelayResult r = Finish();
  EXPECT_TRUE(r.download);
  EXPECT_FALSE(r.upload);
  EXPECT_EQ(seen.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Stages, RelayTest,
                         ::testing::Values(Stage::kPipes, Stage::kBuffers, Stage::kMessages),
                         [](const ::testing::TestParamInfo<Stage>& info) {
                           switch (info.param) {
                             case Stage::kPipes:
                               return "BothTcpThroughPipes";
                             case Stage::kBuffers:
                               return "PooledBuffers";
                             case Stage::kMessages:
                               return "SeveralBuffersAsMessages";
                           }
                           return "";
                         });

}  // namespace
}  // namespace tunnelcore::tunnel
