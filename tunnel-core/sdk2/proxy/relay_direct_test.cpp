#include <gtest/gtest.h>

#include <array>
#include <future>
#include <optional>
#include <thread>

#include "sdk2/proxy/proxy.h"
#include "sdk2/proxy/testing/proxy_fixture.h"

namespace tunnelcore::proxy {
namespace {

using testing::Bytes;
using testing::Raw;
using testing::ReadN;

class RelayDirectTest : public testing::ProxyTest {};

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
