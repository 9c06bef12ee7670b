#include "internal/cipher/quic_cipher.h"

#include <blake2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

namespace tunnelcore::cipher {
namespace {

using CipherBytes = std::vector<std::byte>;

CipherBytes Of(std::initializer_list<int> values) {
  CipherBytes b;
  for (int v : values) b.push_back(static_cast<std::byte>(v));
  return b;
}

// BLAKE2s-256 of key || salt, computed over one concatenated buffer as the definition reads.
std::array<std::byte, 32> Digest(std::string_view key, std::span<const std::byte> salt) {
  CipherBytes input(reinterpret_cast<const std::byte*>(key.data()),
                    reinterpret_cast<const std::byte*>(key.data()) + key.size());
  input.insert(input.end(), salt.begin(), salt.end());
  std::array<std::byte, 32> d;
  // The reference library's one-shot call, unkeyed (null key, key length 0), with a 32-byte
  // output.
  blake2s(reinterpret_cast<std::uint8_t*>(d.data()), input.data(), nullptr, 32, input.size(), 0);
  return d;
}

// Records what is written and hands out queued datagrams or a queued error.
class FakeSocket : public quic::DatagramSocket {
 public:
  // WriteTo copies each datagram as the socket gets it, so this holds the bytes that went on the
  // wire.
  std::vector<CipherBytes> written;
  // Each ReadFrom pops the front entry; a queued error is returned in place of a datagram.
  std::deque<Result<CipherBytes>> to_read;
  bool closed = false;
  // Writes beyond this many fail.
  std::size_t write_budget = SIZE_MAX;

  Result<std::size_t> WriteTo(std::span<std::byte> d, const quic::UdpAddress&) override {
    // Once written.size() reaches write_budget every further write fails with a deadline error,
    // which lets a test make the tail of a batch fail.
    if (written.size() >= write_budget) return std::unexpected(DeadlineExceeded());
    written.emplace_back(d.begin(), d.end());
    return d.size();
  }
  Result<std::size_t> ReadFrom(std::span<std::byte> buffer, quic::UdpAddress& from) override {
    from = *quic::UdpAddress::FromIpPort("127.0.0.1", 9);
    auto next = std::move(to_read.front());
    to_read.pop_front();
    if (!next) return std::unexpected(next.error());
    std::copy(next->begin(), next->end(), buffer.begin());
    return next->size();
  }
  void SetReadDeadline(Clock::time_point) override {}
  void SetWriteDeadline(Clock::time_point) override {}
  quic::UdpAddress LocalAddr() const override {
    return *quic::UdpAddress::FromIpPort("127.0.0.1", 4242);
  }
  std::optional<quic::UdpAddress> RemoteAddr() const override { return std::nullopt; }
  void Close() override { closed = true; }
  int PollHandle() const override { return 7; }
};

struct Wrapped {
  FakeSocket* fake;
  std::unique_ptr<QuicCipherConn> conn;
};

Wrapped Wrap(std::string_view key) {
  auto fake = std::make_unique<FakeSocket>();
  FakeSocket* raw = fake.get();
  return {raw, NewQuicCipherConn(std::move(fake), key)};
}

const quic::UdpAddress kTo = *quic::UdpAddress::FromIpPort("127.0.0.1", 9);

// d is taken by value, so the caller's copy stays plain while WriteTo transforms this one in
// place.
CipherBytes CipherSend(Wrapped& w, CipherBytes d) {
  EXPECT_EQ(w.conn->WriteTo(d, kTo).value(), d.size());
  return w.fake->written.back();
}

// Queues the wire bytes, reads them back through conn and trims the buffer to the length returned.
CipherBytes Receive(Wrapped& w, const CipherBytes& wire) {
  w.fake->to_read.push_back(wire);
  CipherBytes buffer(2048);
  quic::UdpAddress from;
  auto n = w.conn->ReadFrom(buffer, from);
  EXPECT_TRUE(n.has_value());
  buffer.resize(n.value_or(0));
  return buffer;
}

// The transformation as its definition reads, one datagram at a time.
CipherBytes Reference(CipherBytes d, std::string_view key) {
  if (d.size() <= 8) return d;
  auto digest = Digest(key, std::span(d).last(8));
  // i + 8 < size leaves the salt alone and i % 32 repeats the digest: in 41 bytes, byte 32 takes
  // digest[0] again and bytes 33 to 40 are the salt.
  for (std::size_t i = 0; i + 8 < d.size(); ++i) d[i] ^= digest[i % digest.size()];
  return d;
}

TEST(QuicCipherTest, ABatchIsTransformedAsEachDatagramAloneForKeysOfEveryBlockLayout) {
  // Key lengths around the hash's 64-byte blocks: the salt in the first block, straddling into
  // a second, after whole key blocks; batches shorter than, as long as and longer than the
  // number of digests computed side by side, with datagrams too short to carry a salt between.
  const std::size_t key_lengths[] = {0, 1, 16, 55, 56, 57, 63, 64, 65, 119, 120, 121, 128, 200};
  // Around the eight digests computed side by side: 7, 8 and 9 are one short, exact and one over;
  // 17 and 64 span several groups.
  const std::size_t batch_sizes[] = {1, 2, 7, 8, 9, 17, 64};
  // 0, 1 and 8 are too short to carry a salt, 9 has a one-byte body, and 40 has a 32-byte body,
  // exactly one digest.
  const std::size_t datagram_sizes[] = {9, 1452, 0, 1200, 40, 8, 33, 1, 1350, 100};
  // With the salt, key 55 gives a 63-byte message, 56 exactly one block, 57 spills into a second;
  // at 65 one key block is hashed ahead and 9 bytes remain; 200 leaves a 16-byte message.
  for (std::size_t key_length : key_lengths) {
    std::string key(key_length, '\0');
    for (std::size_t i = 0; i < key_length; ++i) key[i] = static_cast<char>('a' + i * 5 % 26);
    const Obfuscator obfuscator(key);
    for (std::size_t batch : batch_sizes) {
      std::vector<CipherBytes> plain, datagrams;
      for (std::size_t i = 0; i < batch; ++i) {
        // Adding batch shifts the size list, so short datagrams fall in different lanes for each
        // batch size.
        CipherBytes d(datagram_sizes[(i + batch) % std::size(datagram_sizes)]);
        for (std::size_t j = 0; j < d.size(); ++j) d[j] = static_cast<std::byte>(i * 31 + j * 7);
        plain.push_back(d);
      }
      datagrams = plain;
      std::vector<std::span<std::byte>> spans(datagrams.begin(), datagrams.end());
      obfuscator.ApplyEach(spans);
      for (std::size_t i = 0; i < batch; ++i) {
        EXPECT_EQ(datagrams[i], Reference(plain[i], key))
            << "key " << key_length << " batch " << batch << " datagram " << i;
        CipherBytes one = plain[i];
        Obfuscate(one, key);
        EXPECT_EQ(one, datagrams[i]) << "key " << key_length << " datagram " << i;
      }
      // A second pass restores the plain bytes: the salt is untouched, so the same digest is XORed
      // out again.
      obfuscator.ApplyEach(spans);
      EXPECT_EQ(datagrams, plain) << "key " << key_length << " batch " << batch;
    }
  }
}

TEST(QuicCipherTest, DefaultKeyIsSixteenAsciiCharacters) {
  // Only the length and printable range of the build-defined key are checked.
  ASSERT_EQ(DefaultObfuscationKey.size(), 16u);
  for (char c : DefaultObfuscationKey) EXPECT_TRUE(c > 0x20 && c < 0x7f) << int(c);
}

TEST(QuicCipherTest, DatagramsOfEightBytesOrLessPassUnchangedBothWays) {
  for (std::size_t n : {0, 1, 7, 8}) {
    CipherBytes d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::byte>(0xa0 + i);
    auto w = Wrap("key");
    EXPECT_EQ(CipherSend(w, d), d) << n;
    EXPECT_EQ(Receive(w, d), d) << n;
  }
}

TEST(QuicCipherTest, NineBytesChangeOnlyTheFirstByte) {
  const CipherBytes d = Of({0x55, 1, 2, 3, 4, 5, 6, 7, 8});
  auto w = Wrap("abc");
  CipherBytes wire = CipherSend(w, d);
  // With nine bytes the salt is bytes 1 to 8, leaving one body byte for digest[0].
  auto digest = Digest("abc", std::span(d).subspan(1));
  CipherBytes want = d;
  want[0] ^= digest[0];
  EXPECT_EQ(wire, want);
  EXPECT_EQ(Receive(w, wire), d);
}

TEST(QuicCipherTest, ZeroBodyShowsTheRepeatedDigest) {
  const CipherBytes salt = Of({0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80});
  // 33 zero bytes then the salt: XOR with zero exposes the digest, 32 bytes and then its first
  // byte again.
  CipherBytes d(33);
  d.insert(d.end(), salt.begin(), salt.end());
  auto w = Wrap(DefaultObfuscationKey);
  CipherBytes wire = CipherSend(w, d);

  auto digest = Digest(DefaultObfuscationKey, salt);
  CipherBytes want(digest.begin(), digest.end());
  want.push_back(digest[0]);
  want.insert(want.end(), salt.begin(), salt.end());
  EXPECT_EQ(wire, want);

  EXPECT_EQ(Receive(w, wire), d);
  // The wrong key garbles the body but leaves the salt, which is never transformed.
  auto other = Wrap("another key");
  CipherBytes garbled = Receive(other, wire);
  EXPECT_NE(garbled, d);
  EXPECT_EQ(CipherBytes(garbled.end() - 8, garbled.end()), salt);
}

TEST(QuicCipherTest, LongDatagramRoundTripsAndKeepsItsLength) {
  // 1452 bytes leave a 1444-byte body: 45 whole digests and 4 bytes of a 46th.
  CipherBytes d(1452);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::byte>(i * 7);
  auto w = Wrap("k");
  CipherBytes wire = CipherSend(w, d);
  ASSERT_EQ(wire.size(), d.size());
  EXPECT_NE(wire, d);
  EXPECT_EQ(Receive(w, wire), d);
}

TEST(QuicCipherTest, DatagramsThatDidNotGoOutAreGivenBackPlainSoARetryIsTransformedOnce) {
  std::vector<CipherBytes> plain;
  for (int i = 0; i < 3; ++i) plain.push_back(CipherBytes(40, static_cast<std::byte>(0x30 + i)));
  std::vector<CipherBytes> datagrams = plain;
  std::vector<std::span<std::byte>> spans(datagrams.begin(), datagrams.end());
  auto w = Wrap("retry");

  // Only the first write succeeds, so the batch reports one sent and the other two must come back
  // plain.
  w.fake->write_budget = 1;
  EXPECT_EQ(w.conn->WriteBatchTo(spans, kTo).value(), 1u);
  EXPECT_EQ(datagrams[1], plain[1]);
  EXPECT_EQ(datagrams[2], plain[2]);
  // A failed single write also gives its datagram back plain.
  EXPECT_FALSE(w.conn->WriteTo(spans[1], kTo));
  EXPECT_EQ(datagrams[1], plain[1]);

  w.fake->write_budget = SIZE_MAX;
  // Each wire copy below decodes to its original, so no datagram was transformed twice.
  EXPECT_EQ(w.conn->WriteBatchTo(std::span(spans).subspan(1), kTo).value(), 2u);
  ASSERT_EQ(w.fake->written.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(w.fake->written[i], plain[i]) << i;
    EXPECT_EQ(Receive(w, w.fake->written[i]), plain[i]) << i;
  }

  CipherBytes wire = w.fake->written[2];
  w.fake->to_read.push_back(wire);
  CipherBytes buffer(64);
  std::array<quic::ReceivedDatagram, 2> slots{};
  slots[0].buffer = buffer;
  // Only one slot is offered; its size then holds the datagram's length, decoded in place.
  ASSERT_EQ(w.conn->ReadBatch(std::span(slots).first(1)).value(), 1u);
  EXPECT_EQ(CipherBytes(buffer.begin(), buffer.begin() + slots[0].size), plain[2]);
}

TEST(QuicCipherTest, PassesSocketErrorsAndOperationsThrough) {
  auto w = Wrap("k");
  w.fake->to_read.push_back(std::unexpected(DeadlineExceeded()));
  CipherBytes buffer(64);
  quic::UdpAddress from;
  auto n = w.conn->ReadFrom(buffer, from);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().IsTimeout());
  EXPECT_EQ(n.error().Text(), "i/o timeout");
  EXPECT_EQ(w.conn->LocalAddr().Port(), 4242);
  EXPECT_FALSE(w.conn->RemoteAddr().has_value());
  EXPECT_EQ(w.conn->PollHandle(), 7);
  w.conn->Close();
  EXPECT_TRUE(w.fake->closed);
}

TEST(QuicCipherTest, WorksOverUdpLoopback) {
  // plain has no cipher, so it sees the bytes sender puts on the wire and relays them unchanged to
  // receiver.
  auto plain = quic::UdpSocket::Bind("127.0.0.1", 0).value();
  auto sender = NewQuicCipherConn(quic::UdpSocket::Bind("127.0.0.1", 0).value(), "loop");
  auto receiver = NewQuicCipherConn(quic::UdpSocket::Bind("127.0.0.1", 0).value(), "loop");
  const CipherBytes d = Of({0xc0, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});

  CipherBytes copy = d;
  ASSERT_TRUE(sender->WriteTo(copy, plain->LocalAddr()));
  CipherBytes buffer(2048);
  quic::UdpAddress from;
  plain->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
  std::size_t n = plain->ReadFrom(buffer, from).value();
  CipherBytes wire(buffer.begin(), buffer.begin() + n);
  EXPECT_EQ(wire.size(), d.size());
  // The QUIC version (bytes 1 to 4 of a long header) is not readable on the wire.
  EXPECT_NE(CipherBytes(wire.begin(), wire.begin() + 5), CipherBytes(d.begin(), d.begin() + 5));

  ASSERT_TRUE(plain->WriteTo(wire, receiver->LocalAddr()));
  receiver->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
  n = receiver->ReadFrom(buffer, from).value();
  EXPECT_EQ(CipherBytes(buffer.begin(), buffer.begin() + n), d);
  EXPECT_EQ(from, plain->LocalAddr());
}

}  // namespace
}  // namespace tunnelcore::cipher
