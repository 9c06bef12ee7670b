/*
 * Tests UdpSocket's batch reads and writes over loopback. Each parameterised test runs once on a
 * bare UdpSocket and once behind Forwarding, which leaves the batch calls to DatagramSocket's
 * defaults. Datagram gives each datagram contents set by its tag, Receive collects a count of them
 * into separate regions of one storage buffer, and SendBurst writes one batch that the receiver
 * may get coalesced. Two tests use UdpSocket directly to check how the held datagrams of a
 * coalesced burst come out.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "quic/datagram_socket.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

std::vector<std::byte> Datagram(std::size_t size, int tag) {
  std::vector<std::byte> d(size);
  // Byte i is tag × 7 + i modulo 256, so datagrams with different tags differ, and a misordered or
  // shifted one fails the comparison.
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
  // Reports no remote address instead of forwarding the call.
  std::optional<UdpAddress> RemoteAddr() const override { return std::nullopt; }
  void Close() override { inner_->Close(); }
  int PollHandle() const override { return inner_->PollHandle(); }
  bool Buffered() const override { return inner_->Buffered(); }

 private:
  std::unique_ptr<DatagramSocket> inner_;
};

std::unique_ptr<DatagramSocket> Open(bool batched) {
  // Port 0 lets the system pick a free port; LocalAddr then gives the real one.
  auto s = UdpSocket::Bind("127.0.0.1", 0);
  EXPECT_TRUE(s) << s.error().Text();
  if (batched) return std::move(*s);
  return std::make_unique<Forwarding>(std::move(*s));
}

// Reads until count datagrams came or a read times out.
std::vector<ReceivedDatagram> Receive(DatagramSocket& s, std::size_t count,
                                      std::vector<std::byte>& storage) {
  // 80 slots of 2048 bytes: count must not exceed 80, and each datagram must fit in 2048 bytes.
  constexpr std::size_t kSlot = 2048, kSlots = 80;
  storage.assign(kSlot * kSlots, std::byte{0});
  std::vector<ReceivedDatagram> got;
  std::vector<ReceivedDatagram> slots(kSlots);
  while (got.size() < count) {
    std::size_t base = got.size();
    // Each call's slots cover fresh regions at offset (base + i) × 2048, so the spans already in
    // got keep their bytes.
    std::size_t room = std::min(kSlots - base, count - base);
    for (std::size_t i = 0; i < room; ++i) {
      slots[i] = {};
      slots[i].buffer = std::span(storage).subspan((base + i) * kSlot, kSlot);
    }
    s.SetReadDeadline(base::Clock::now() + 2s);
    auto n = s.ReadBatch(std::span(slots).first(room));
    // A timeout or any other error ends the loop, and the caller sees a short vector.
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
  // 8 + 70 + 1 = 79 datagrams, more than the 64 one system call carries; with segmentation the
  // 1200s also split into runs capped at 60000 bytes.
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
    // Equality compares the raw address bytes, so this also checks the source port.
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
  // The lower bound checks that the read waited for the deadline instead of failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);

  // With no deadline, only Close can end the next read.
  s->SetReadDeadline(base::Clock::time_point::max());
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    // Close from another thread must wake the reader blocked in poll.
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
  // The closed flag is checked before any send, so nothing reaches the peer.
  EXPECT_FALSE(r);
}

// Sends `count` datagrams of `size` bytes, the last of `last` bytes, in one batch (a burst the
// system may coalesce on receive); the datagrams sent.
std::vector<std::vector<std::byte>> SendBurst(UdpSocket& sender, UdpSocket& receiver, int count,
                                              std::size_t size, std::size_t last) {
  std::vector<std::vector<std::byte>> data;
  std::vector<std::span<std::byte>> spans;
  for (int i = 0; i < count; ++i) data.push_back(Datagram(i == count - 1 ? last : size, i));
  for (auto& d : data) spans.push_back(d);
  // value_or(0) turns a failed send into a count mismatch.
  EXPECT_EQ(sender.WriteBatchTo(spans, receiver.LocalAddr()).value_or(0), data.size());
  return data;
}

// A burst the system hands over coalesced is held and handed out over several reads, each as
// large as the caller's room, with no wait for the descriptor: it polls empty meanwhile.
TEST(UdpSocketTest, HeldDatagramsOfABurstComeOutOverSeveralReadsWithoutWaiting) {
  auto sender = UdpSocket::Bind("127.0.0.1", 0);
  auto receiver = UdpSocket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(sender && receiver);
  // Nine datagrams of 1200 bytes and one of 300, 11100 bytes in all.
  const auto data = SendBurst(**sender, **receiver, 10, 1200, 300);
  ASSERT_FALSE(HasFailure());

  std::vector<std::byte> storage(3 * 2048);
  std::array<ReceivedDatagram, 3> slots;
  std::vector<std::vector<std::byte>> got;
  auto read = [&](std::size_t room) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      slots[i] = {};
      slots[i].buffer = std::span(storage).subspan(i * 2048, 2048);
    }
    auto n = (*receiver)->ReadBatch(std::span(slots).first(room));
    if (!n) return n;
    for (std::size_t i = 0; i < *n; ++i) {
      auto b = slots[i].buffer.first(slots[i].size);
      got.emplace_back(b.begin(), b.end());
    }
    return n;
  };
  (*receiver)->SetReadDeadline(base::Clock::now() + 10s);
  // If the burst came coalesced, this first read takes all of it from the system and hands out
  // three.
  ASSERT_EQ(read(3).value_or(0), 3u);
  // With nothing held after that read, the coalescing path cannot be checked.
  if (!(*receiver)->Buffered()) GTEST_SKIP() << "the system does not coalesce datagrams here";
  // Everything is out of the system's hands: the descriptor polls empty, a passed deadline
  // does not stop the held datagrams.
  pollfd p{(*receiver)->PollHandle(), POLLIN, 0};
  // No descriptor is ready: the remaining seven exist only in the socket's held list.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  (*receiver)->SetReadDeadline(base::Clock::now() - 1s);
  // With the first read, 3 + 3 + 1 + 3 makes all ten, each read sized by its room.
  EXPECT_EQ(read(3).value_or(0), 3u);
  EXPECT_EQ(read(1).value_or(0), 1u);
  EXPECT_EQ(read(3).value_or(0), 3u);
  EXPECT_FALSE((*receiver)->Buffered());
  // With nothing held and the deadline passed, the read times out at once.
  auto after = read(3);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().IsTimeout()) << after.error().Text();
  // All ten arrive whole and in send order, the 300-byte tail last.
  EXPECT_EQ(got, data);
}

// A coalescing socket's single reads take the held datagrams one by one.
TEST(UdpSocketTest, ReadFromTakesABurstOneDatagramAtATime) {
  auto sender = UdpSocket::Bind("127.0.0.1", 0);
  auto receiver = UdpSocket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(sender && receiver);
  // Four 1000-byte datagrams and one of a single byte.
  const auto data = SendBurst(**sender, **receiver, 5, 1000, 1);
  ASSERT_FALSE(HasFailure());
  (*receiver)->SetReadDeadline(base::Clock::now() + 10s);
  for (const auto& d : data) {
    std::vector<std::byte> buf(2048);
    UdpAddress from;
    // Each ReadFrom takes one datagram; on a coalescing socket the later ones come from the held
    // list.
    auto n = (*receiver)->ReadFrom(buf, from);
    ASSERT_TRUE(n) << n.error().Text();
    buf.resize(*n);
    EXPECT_EQ(buf, d);
    EXPECT_EQ(from, (*sender)->LocalAddr());
  }
}

INSTANTIATE_TEST_SUITE_P(Sockets, BatchTest, ::testing::Bool(), [](const auto& info) {
  // Names the instances by the socket under test.
  return info.param ? std::string("UdpSocket") : std::string("OneByOne");
});

}  // namespace
}  // namespace quic
