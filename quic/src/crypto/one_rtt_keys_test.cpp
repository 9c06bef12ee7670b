#include "crypto/one_rtt_keys.h"

#include <gtest/gtest.h>

#include <vector>

namespace quic {
namespace {

// Two endpoints with mirrored 1-RTT secrets.
struct Pair {
  OneRttKeys client;
  OneRttKeys server;
};

Pair MakePair() {
  std::vector<std::byte> c2s(32, std::byte{0x11});
  std::vector<std::byte> s2c(32, std::byte{0x22});
  auto suite = CipherSuite::kChaCha20Poly1305;
  auto client = OneRttKeys::Create(*PacketProtection::FromSecret(suite, s2c),
                                   *PacketProtection::FromSecret(suite, c2s));
  auto server = OneRttKeys::Create(*PacketProtection::FromSecret(suite, c2s),
                                   *PacketProtection::FromSecret(suite, s2c));
  return Pair{std::move(*client), std::move(*server)};
}

struct Sealed {
  std::vector<std::byte> body;
  bool phase;
  std::uint64_t pn;
};

Sealed Send(OneRttKeys& from, std::uint64_t pn) {
  Sealed s{std::vector<std::byte>(20 + kAeadTagSize, std::byte{0x01}), from.WriteKeyPhase(), pn};
  EXPECT_TRUE(from.Write().Seal({}, s.body, 20, pn));
  from.OnPacketSent(pn);
  return s;
}

// Opens with the keys the receiver picks; reports the generation used, or nullopt if dropped.
std::optional<OneRttKeys::Generation> Receive(OneRttKeys& at, Sealed s) {
  auto choice = at.ReadKeysFor(s.phase, s.pn);
  if (choice.keys == nullptr || !choice.keys->Open({}, s.body, s.pn)) return std::nullopt;
  EXPECT_TRUE(at.OnPacketOpened(choice.generation, s.pn));
  return choice.generation;
}

TEST(OneRttKeysTest, InitiatedUpdateIsAnsweredAndOldPacketsStillOpen) {
  Pair p = MakePair();
  using G = OneRttKeys::Generation;
  EXPECT_EQ(Receive(p.server, Send(p.client, 0)), G::kCurrent);
  EXPECT_EQ(Receive(p.client, Send(p.server, 0)), G::kCurrent);
  Sealed late_from_server = Send(p.server, 1);

  EXPECT_FALSE(p.client.CanInitiate());  // nothing acknowledged yet
  EXPECT_FALSE(p.client.Initiate());
  p.client.OnAckReceived(0);
  ASSERT_TRUE(p.client.CanInitiate());
  ASSERT_TRUE(p.client.Initiate());
  EXPECT_TRUE(p.client.WriteKeyPhase());
  EXPECT_FALSE(p.client.CanInitiate());

  // The server sees the new phase, moves on and answers.
  EXPECT_EQ(Receive(p.server, Send(p.client, 1)), G::kNext);
  EXPECT_TRUE(p.server.WriteKeyPhase());
  EXPECT_EQ(Receive(p.client, Send(p.server, 2)), G::kNext);
  EXPECT_EQ(p.client.Updates(), 2u);  // its own write and the read that followed
  EXPECT_EQ(p.server.Updates(), 1u);

  // A reordered packet of the old phase opens with the previous keys until they go.
  Sealed late_copy = late_from_server;
  EXPECT_EQ(Receive(p.client, late_from_server), G::kPrevious);
  p.client.DiscardPrevious();
  EXPECT_EQ(Receive(p.client, late_copy), std::nullopt);

  // A second update, this time started by the server.
  p.server.OnAckReceived(2);
  p.client.OnAckReceived(1);
  ASSERT_TRUE(p.server.Initiate());
  EXPECT_EQ(Receive(p.client, Send(p.server, 3)), G::kNext);
  EXPECT_FALSE(p.client.WriteKeyPhase());  // answered: back to phase 0
  EXPECT_EQ(Receive(p.server, Send(p.client, 2)), G::kNext);
  EXPECT_EQ(Receive(p.server, Send(p.client, 3)), G::kCurrent);
}

TEST(OneRttKeysTest, ForgedNewPhasePacketChangesNothing) {
  Pair p = MakePair();
  EXPECT_EQ(Receive(p.server, Send(p.client, 0)), OneRttKeys::Generation::kCurrent);
  Sealed forged{std::vector<std::byte>(40, std::byte{0x55}), true, 5};
  EXPECT_EQ(Receive(p.server, forged), std::nullopt);
  EXPECT_FALSE(p.server.WriteKeyPhase());
  EXPECT_EQ(p.server.Updates(), 0u);
  EXPECT_EQ(Receive(p.server, Send(p.client, 1)), OneRttKeys::Generation::kCurrent);
}

}  // namespace
}  // namespace quic
