#include "pkg/splice_pipe.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <future>
#include <optional>
#include <random>
#include <vector>

namespace tunnelcore {
namespace {

using namespace std::chrono_literals;

struct SplicePair {
  std::shared_ptr<TcpConn> a, b;
};

SplicePair Connected() {
  auto listener = TcpListener::Listen("127.0.0.1", 0).value();
  auto a = DialTcp("127.0.0.1", listener->Port(), 5s).value();
  auto b = listener->Accept().value();
  return {a, b};
}

// Moves everything `from` sends to `to` through the pipe; how the source ended.
std::optional<Error> Pump(SplicePipe& pipe, TcpConn& from, TcpConn& to) {
  for (;;) {
    IoResult r = pipe.Fill(from);
    if (r.count > 0) {
      if (auto st = pipe.Drain(to, r.count); !st) return st.error();
    }
    if (r.error) return r.error;
  }
}

TEST(SplicePipeTest, MovesEveryByteAndTheEndOfData) {
  for (const std::size_t size : {std::size_t{4096}, std::size_t{256 * 1024}}) {
    SCOPED_TRACE(size);
    SplicePair in = Connected(), out = Connected();
    auto pipe = SplicePipe::Open(size);
    ASSERT_TRUE(pipe);
    std::mt19937 gen(7);
    std::vector<std::byte> sent((3u << 20) + 11);
    for (auto& b : sent) b = std::byte(gen() & 0xFF);
    auto writer = std::async(std::launch::async, [&] {
      EXPECT_TRUE(WriteAll(*in.a, sent));
      EXPECT_TRUE(in.a->CloseWrite());
    });
    auto reader = std::async(std::launch::async, [&] {
      std::vector<std::byte> got, buf(64 * 1024);
      out.b->SetReadDeadline(Clock::now() + 30s);
      for (;;) {
        IoResult r = out.b->Read(buf);
        got.insert(got.end(), buf.begin(), buf.begin() + r.count);
        if (r.error) return got;
      }
    });
    const std::optional<Error> end = Pump(*pipe, *in.b, *out.a);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->IsEndOfData()) << end->Text();
    ASSERT_TRUE(out.a->CloseWrite());
    writer.get();
    EXPECT_TRUE(reader.get() == sent);
  }
}

// Alone, and inside a hold around many splices (as the relay has), the drain fails as a reset;
// afterwards the thread's signal mask is as before and no SIGPIPE is pending.
TEST(SplicePipeTest, DrainToAGonePeerFailsWithoutSigpipe) {
  // The default action of SIGPIPE ends the process, so surviving this test is the check.
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  for (const bool held_around : {false, true}) {
    SCOPED_TRACE(held_around ? "inside a hold" : "alone");
    SplicePair in = Connected(), out = Connected();
    out.b->Close();
    out.b.reset();
    auto pipe = SplicePipe::Open(64 * 1024);
    ASSERT_TRUE(pipe);
    const std::string chunk(64 << 10, 'y');
    Status st = Ok();
    {
      std::optional<SigpipeHeld> hold;
      if (held_around) hold.emplace();
      // Past the first failure too: a hold may see the signal raised more than once.
      for (int i = 0, failures = 0; i < 1000 && failures < 2; ++i) {
        ASSERT_TRUE(WriteAll(*in.a, AsBytes(chunk)));
        for (std::size_t moved = 0; moved < chunk.size();) {
          IoResult r = pipe->Fill(*in.b);
          ASSERT_TRUE(r.ok()) << r.error->Text();
          moved += r.count;
          if (Status d = pipe->Drain(*out.a, r.count); !d) {
            st = d;
            ++failures;
          }
        }
        if (!held_around && !st) break;
      }
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(Error::Kind::kReset)) << st.error().Text();
    sigset_t mask, pending;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  }
  std::signal(SIGPIPE, previous);
}

// A blocked fill hears its deadline and a close as a read does.
TEST(SplicePipeTest, ABlockedFillEndsAtTheDeadlineAndAtClose) {
  for (const bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "close" : "deadline");
    SplicePair in = Connected();
    auto pipe = SplicePipe::Open(64 * 1024);
    ASSERT_TRUE(pipe);
    auto fill = std::async(std::launch::async, [&] { return pipe->Fill(*in.b); });
    if (by_close) {
      in.b->Close();
    } else {
      in.b->SetReadDeadline(Clock::now());
    }
    ASSERT_EQ(fill.wait_for(10s), std::future_status::ready);
    const IoResult r = fill.get();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.count, 0u);
    if (by_close) {
      EXPECT_TRUE(r.error->Is(Error::Kind::kClosed)) << r.error->Text();
    } else {
      EXPECT_TRUE(r.error->Is(Error::Kind::kTimeout)) << r.error->Text();
    }
  }
}

}  // namespace
}  // namespace tunnelcore
