#include <gtest/gtest.h>

#include <thread>

#include "quic/datagram_socket.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

std::vector<std::byte> Datagram(std::size_t size, int tag) {
  std::vector<std::byte> d(size);
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::byte>(tag * 7 + i);
  return d;
}

// Passes single datagrams through, so the batch calls take their default, one-by-one form.
class Forwarding final : public DatagramSocket {
 public:
  explicit Forwarding(std::unique_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}
  base::Result<std::size_t> WriteTo(std::span<std::byte> d, const UdpAddress& to) override {
    return inner_->WriteTo(d, to);
  }
  base::Result<std::size_t> ReadFrom(std::span<std::byte> b, UdpAddress& from) override {
    return inner_->ReadFrom(b, from);
  }
  void SetReadDeadline(base::Clock::time_point t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(base::Clock::time_point t) override { inner_->SetWriteDeadline(t); }
  UdpAddress LocalAddr() const override { return inner_->LocalAddr(); }
  std::optional<UdpAddress> RemoteAddr() const override { return std::nullopt; }
  void Close() override { inner_->Close(); }
  int PollHandle() const override { return inner_->PollHandle(); }

 private:
  std::unique_ptr<DatagramSocket> inner_;
};

std::unique_ptr<DatagramSocket> Open(bool batched) {
  auto s = UdpSocket::Bind("127.0.0.1", 0);
  EXPECT_TRUE(s) << s.error().Text();
  if (batched) return std::move(*s);
  return std::make_unique<Forwarding>(std::move(*s));
}

// Reads until count datagrams came or a read times out.
std::vector<ReceivedDatagram> Receive(DatagramSocket& s, std::size_t count,
                                      std::vector<std::byte>& storage) {
  constexpr std::size_t kSlot = 2048, kSlots = 80;
  storage.assign(kSlot * kSlots, std::byte{0});
  std::vector<ReceivedDatagram> got;
  std::vector<ReceivedDatagram> slots(kSlots);
  while (got.size() < count) {
    std::size_t base = got.size();
    std::size_t room = std::min(kSlots - base, count - base);
    for (std::size_t i = 0; i < room; ++i) {
      slots[i] = {};
      slots[i].buffer = std::span(storage).subspan((base + i) * kSlot, kSlot);
    }
    s.SetReadDeadline(base::Clock::now() + 2s);
    auto n = s.ReadBatch(std::span(slots).first(room));
    if (!n) break;
    EXPECT_GE(*n, 1u);
    EXPECT_LE(*n, room);
    for (std::size_t i = 0; i < *n; ++i) got.push_back(slots[i]);
  }
  return got;
}

class BatchTest : public ::testing::TestWithParam<bool> {};

TEST_P(BatchTest, DatagramsOfMixedSizesArriveWholeAndInOrder) {
  auto sender = Open(GetParam());
  auto receiver = Open(GetParam());
  // Runs of equal sizes, shorter tails, a size larger than the run before it, and more
  // datagrams than one system call takes.
  std::vector<std::size_t> sizes = {1000, 1000, 1000, 500, 1200, 1200, 1, 1452};
  for (int i = 0; i < 70; ++i) sizes.push_back(1200);
  sizes.push_back(700);
  std::vector<std::vector<std::byte>> data;
  std::vector<std::span<std::byte>> spans;
  for (std::size_t i = 0; i < sizes.size(); ++i) data.push_back(Datagram(sizes[i], int(i)));
  for (auto& d : data) spans.push_back(d);
  auto sent = sender->WriteBatchTo(spans, receiver->LocalAddr());
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(*sent, sizes.size());

  std::vector<std::byte> storage;
  auto got = Receive(*receiver, sizes.size(), storage);
  ASSERT_EQ(got.size(), sizes.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got[i].size, sizes[i]);
    EXPECT_TRUE(std::equal(data[i].begin(), data[i].end(), got[i].buffer.begin()));
    EXPECT_EQ(got[i].from, sender->LocalAddr());
  }
}

TEST_P(BatchTest, ReadBatchWaitsForTheDeadlineOrClose) {
  auto s = Open(GetParam());
  std::vector<std::byte> buf(2048);
  std::array<ReceivedDatagram, 4> slots;
  for (auto& slot : slots) slot.buffer = buf;
  s->SetReadDeadline(base::Clock::now() + 50ms);
  auto started = std::chrono::steady_clock::now();
  auto r = s->ReadBatch(slots);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout()) << r.error().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);

  s->SetReadDeadline(base::Clock::time_point::max());
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    s->Close();
  });
  r = s->ReadBatch(slots);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Error::Kind::kClosed)) << r.error().Text();
}

TEST_P(BatchTest, WriteBatchToAClosedSocketFails) {
  auto s = Open(GetParam());
  auto peer = Open(GetParam());
  s->Close();
  auto d = Datagram(100, 1);
  std::span<std::byte> one[] = {d};
  auto r = s->WriteBatchTo(one, peer->LocalAddr());
  EXPECT_FALSE(r);
}

INSTANTIATE_TEST_SUITE_P(Sockets, BatchTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("UdpSocket") : std::string("OneByOne");
});

}  // namespace
}  // namespace quic
