#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "sdk2/proxy/proxy.h"
#include "testing/proxy_fixture.h"
#include "testing/wait_for.h"

namespace tunnelcore::proxy {
namespace {

using testing::Bytes;
using testing::Raw;
using testing::ReadN;

class RelayDirectTest : public testing::ProxyTest {};

// The kernel pipes this process has open, by inode.
std::set<std::string> OpenPipes() {
  std::set<std::string> pipes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    if (!link_ec && target.starts_with("pipe:")) pipes.insert(target);
  }
  return pipes;
}

std::vector<std::byte> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::byte> out(n);
  for (auto& b : out) b = std::byte(gen() & 0xFF);
  return out;
}

// Reads until the end of data; the bytes, or none when the read failed otherwise.
std::optional<std::vector<std::byte>> ReadToEnd(Conn& c) {
  c.SetReadDeadline(Clock::now() + std::chrono::seconds(30));
  std::vector<std::byte> out;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    IoResult r = c.Read(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.count));
    if (r.error) {
      if (!r.error->IsEndOfData()) return std::nullopt;
      return out;
    }
  }
}

// Once the request is answered, nothing is held in front of the client's stream: the client and a
// TCP target are relayed as two TCP connections, through a kernel pipe each way, and every byte
// arrives both ways, with each half-close passed on.
TEST_F(RelayDirectTest, AnAnsweredClientAndATcpTargetAreRelayedThroughKernelPipes) {
  UseTunnel(1);
  SetAdapter("DIRECT");
  struct Case {
    const char* name;
    bool socks5;
  };
  for (const Case& test : {Case{"SOCKS5", true}, Case{"HTTP CONNECT", false}}) {
    SCOPED_TRACE(test.name);
    auto listener = std::move(*TcpListener::Listen("127.0.0.1", 0));
    const std::set<std::string> before = OpenPipes();
    const auto up = RandomBytes(3 << 20, 1);
    const auto down = RandomBytes(2 << 20, 2);

    std::optional<std::vector<std::byte>> target_got;
    // No bytes move before the pipes are seen, so neither direction can be over by then.
    std::promise<void> pipes_seen;
    std::thread target([&, go = pipes_seen.get_future()] {
      auto t = listener->Accept();
      ASSERT_TRUE(t);
      go.wait();
      std::thread send([&] {
        EXPECT_TRUE(WriteAll(**t, down));
        EXPECT_TRUE((*t)->CloseWrite());
      });
      target_got = ReadToEnd(**t);
      send.join();
      (*t)->Close();
    });

    auto c = Dial();
    if (test.socks5) {
      ASSERT_TRUE(WriteAll(*c, Raw(testing::Socks5ConnectLoopback(listener->Port()))));
      ASSERT_EQ(ReadN(*c, 12).size(), 12u);
    } else {
      ASSERT_TRUE(WriteAll(
          *c, AsBytes(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", listener->Port()))));
      ASSERT_EQ(testing::AsText(ReadN(*c, 19)), "HTTP/1.1 200 OK\r\n\r\n");
    }
    std::size_t fresh = 0;
    EXPECT_TRUE(testing_fixtures::WaitFor(
        [&] {
          fresh = 0;
          for (const auto& p : OpenPipes()) fresh += before.count(p) == 0 ? 1 : 0;
          return fresh >= 2;
        },
        std::chrono::seconds(10)))
        << fresh << " new pipes, " << before.size() << " before, "
        << std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator())
        << " descriptors open";
    pipes_seen.set_value();
    std::thread send([&] {
      EXPECT_TRUE(WriteAll(*c, up));
      EXPECT_TRUE(c->CloseWrite());
    });
    auto client_got = ReadToEnd(*c);
    send.join();
    target.join();
    c->Close();
    ASSERT_TRUE(client_got);
    ASSERT_TRUE(target_got);
    EXPECT_TRUE(*client_got == down);
    EXPECT_TRUE(*target_got == up);
  }
}

// A direct target that fails (a reset) resets the client, and a client that resets resets the
// target; neither sees an orderly end it could take for a complete transfer.
TEST_F(RelayDirectTest, ResetsArePassedOnAsResets) {
  UseTunnel(1);
  SetAdapter("DIRECT");
  for (const bool target_resets : {true, false}) {
    SCOPED_TRACE(target_resets ? "target resets" : "client resets");
    auto listener = std::move(*TcpListener::Listen("127.0.0.1", 0));
    std::optional<Error> target_end;
    std::promise<void> client_read;
    std::thread target([&] {
      auto t = listener->Accept();
      ASSERT_TRUE(t);
      ASSERT_TRUE(WriteAll(**t, AsBytes("partial")));
      if (target_resets) {
        // Once the client has what was sent, so the reset cannot overtake it.
        client_read.get_future().wait();
        (*t)->Abort();
        return;
      }
      (*t)->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
      std::array<std::byte, 64> buf;
      for (;;) {
        IoResult r = (*t)->Read(buf);
        if (r.error) {
          target_end = r.error;
          return;
        }
      }
    });
    auto c = Dial();
    const std::uint16_t port = listener->Port();
    const Bytes request = testing::Socks5ConnectLoopback(port);
    EXPECT_TRUE(WriteAll(*c, Raw(request)));
    EXPECT_EQ(ReadN(*c, 12).size(), 12u);
    EXPECT_EQ(testing::AsText(ReadN(*c, 7)), "partial");
    client_read.set_value();
    if (target_resets) {
      c->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
      std::array<std::byte, 64> buf;
      IoResult r = c->Read(buf);
      ASSERT_TRUE(r.error);
      EXPECT_TRUE(r.error->Is(Error::Kind::kReset)) << r.error->Text();
    } else {
      c->Abort();
    }
    target.join();
    if (!target_resets) {
      ASSERT_TRUE(target_end);
      EXPECT_TRUE(target_end->Is(Error::Kind::kReset)) << target_end->Text();
    }
    c->Close();
  }
}

}  // namespace
}  // namespace tunnelcore::proxy
