/*
 * Exercises ConnectionCore as a client against a scripted server. The fixture builds the core over
 * FakeCrypto, encodes server packets with EncodePacket, feeds them in through OnDatagram, and
 * drains and decodes whatever the client sends with Flush. Time is a millisecond counter passed
 * through At and moved by hand before OnTimer, so each deadline can be hit exactly. Most tests
 * start from Handshake, which brings a new core to a confirmed connection; case loops reset crypto
 * and server_pn first. FindFrame and NextClose pick single frames out of decoded packets, and
 * PmtuTest adds a Send helper that separates stream packets from path MTU probes.
 */
#include "connection/connection_core.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "quic/test_tools/fake_crypto.h"

namespace quic {
namespace {

using namespace quic::testing;  // NOLINT

// Returns the first frame of type F, looking only at packets whose type equals the given one when
// it is not negative, or nullptr. The returned pointer must outlive the argument, which is often a
// temporary such as Flush(). So the packets and the frame found are copied into thread-local
// deques that live for the whole run.
template <typename F>
const F* FindFrame(const std::vector<Packet>& packets, int type = -1) {
  // A deque, not a vector: push_back never moves elements already stored, so pointers handed out
  // by earlier calls stay valid.
  static thread_local std::deque<frame::Frame> keep;
  static thread_local std::deque<Packet> keep_packets;
  for (const auto& original : packets) {
    keep_packets.push_back(original);
    // Frames are read from the stored copy rather than from `original`, so any views they hold
    // into the packet point at storage that is kept.
    const Packet& p = keep_packets.back();
    if (type >= 0 && p.type != type) continue;
    auto frames = FramesOf(p);
    for (auto& f : frames) {
      if (std::holds_alternative<F>(f)) {
        keep.push_back(f);
        return &std::get<F>(keep.back());
      }
    }
  }
  return nullptr;
}

class CoreTest : public ::testing::Test {
 protected:
  // The connection ID the scripted server uses on packet types 0 and 1. The handshake test checks
  // that the client switches its destination to it.
  const Bytes kServerCid = B("server-cid");
  FakeCrypto crypto;
  Options options;
  std::unique_ptr<ConnectionCore> core;
  // The next packet number the server uses for each packet type 0 to 2. Deliver advances it, and a
  // test can raise it directly to leave a gap.
  std::array<PacketNumber, 3> server_pn{};
  // The test clock in milliseconds. Now() and every call into the core read it, so a test moves
  // time only by changing it.
  int now_ms = 1000;
  // The length of each datagram Flush pulls out, in order. It is never cleared between calls
  // unless a test does so.
  std::vector<std::size_t> datagram_sizes;
  // Passed to the ConnectionCore constructor, so it must be set before Start or Handshake for it
  // to take effect.
  PacketNumberSkipping skipping;

  // Builds a fresh core from the current options, crypto, clock and skipping. It replaces any
  // earlier core, which is how case loops restart.
  void Start() {
    core = std::make_unique<ConnectionCore>(options, crypto, B("initial-dcid"), B("client"),
                                            At(now_ms), skipping);
  }
  Time Now() const { return At(now_ms); }

  // Every datagram the client sends now, decoded.
  std::vector<Packet> Flush() {
    std::vector<Packet> all;
    std::array<std::byte, 1500> buf;
    // NextDatagram returns 0 when nothing more is due; the cap of 1000 only keeps a runaway sender
    // from looping forever.
    for (int i = 0; i < 1000; ++i) {
      std::size_t n = core->NextDatagram(buf, Now());
      if (n == 0) break;
      datagram_sizes.push_back(n);
      for (auto& p : DecodeDatagram(std::span(buf).first(n))) all.push_back(std::move(p));
    }
    return all;
  }
  // Encodes each (type, payload) pair as a server packet and coalesces them all into one datagram,
  // delivered at Now().
  void Deliver(std::vector<std::pair<int, Bytes>> packets) {
    Bytes d;
    for (auto& [type, payload] : packets) {
      // Each packet takes the next number for its type, so repeated calls produce consecutive
      // numbers per type.
      Bytes p = EncodePacket(type, server_pn[type]++, type < 2 ? kServerCid : Bytes{}, {}, payload);
      d.insert(d.end(), p.begin(), p.end());
    }
    core->OnDatagram(d, Now());
  }
  void DeliverApp(const Payload& p) { Deliver({{2, p.bytes()}}); }
  // Receiving in two steps, as the driver does: each run of datagrams OpenDatagram takes is
  // opened first and then processed; the first one it leaves goes to OnDatagram.
  void DeliverOpenedAhead(std::vector<Bytes>& batch) {
    // Sized for the whole batch, but each run reuses it from index 0, because ProcessOpened runs
    // before the next run is opened.
    std::vector<ConnectionCore::OpenedDatagram> opened(batch.size());
    std::size_t i = 0;
    while (i < batch.size()) {
      std::size_t n = 0;
      while (i + n < batch.size() && core->OpenDatagram(batch[i + n], opened[n])) ++n;
      for (std::size_t k = 0; k < n; ++k) core->ProcessOpened(opened[k], Now());
      i += n;
      // The refused datagram, such as a coalesced one, a Handshake packet or one that fails to
      // open, takes the ordinary path. Opening ahead then resumes after it.
      if (i < batch.size()) core->OnDatagram(batch[i++], Now());
    }
  }

  // The server's Initial acknowledges the client's packet 0 and carries the ServerHello CRYPTO
  // data, and its Handshake packet carries the server's finished message. That completes the
  // handshake. HANDSHAKE_DONE in a type 2 packet then confirms it.
  void Handshake() {
    Start();
    auto first = Flush();
    // The client's first flight must be exactly one packet, so the server's ACK of packet number 0
    // covers it.
    ASSERT_EQ(first.size(), 1u);
    now_ms += 10;
    Deliver({{0, Payload().Ack({{0, 0}}).Add(frame::Crypto{0, B("SH")}).bytes()},
             {1, Payload().Add(frame::Crypto{0, B("SF")}).bytes()}});
    ASSERT_TRUE(core->HandshakeComplete());
    // Sends the client's Handshake flight before HANDSHAKE_DONE arrives.
    Flush();
    DeliverApp(Payload().Add(frame::HandshakeDone{}));
    ASSERT_TRUE(core->HandshakeConfirmed());
  }
  // The CONNECTION_CLOSE the client sends next, if any.
  std::optional<frame::ConnectionClose> NextClose() {
    auto packets = Flush();
    auto* c = FindFrame<frame::ConnectionClose>(packets);
    if (!c) return std::nullopt;
    return *c;
  }
};

// Checks which key set is dropped after each handshake step, and that the first Initial carries a
// 300-byte CRYPTO frame addressed to the initial destination ID.
TEST_F(CoreTest, HandshakeDiscardsKeysAtTheRightSteps) {
  Start();
  auto first = Flush();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].type, 0);
  EXPECT_EQ(datagram_sizes.back(), 1200u);  // padded
  auto* ch = FindFrame<frame::Crypto>(first);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->data.size(), 300u);
  EXPECT_EQ(crypto.last_dcid, B("initial-dcid"));

  Deliver({{0, Payload().Ack({{0, 0}}).Add(frame::Crypto{0, B("SH")}).bytes()},
           {1, Payload().Add(frame::Crypto{0, B("SF")}).bytes()}});
  EXPECT_TRUE(core->HandshakeComplete());
  auto second = Flush();
  // An Initial ACK and the Handshake flight, coalesced and padded.
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second[0].type, 0);
  EXPECT_EQ(second[1].type, 1);
  // After the server's Initial, the client addresses the server by the server's own connection ID.
  EXPECT_EQ(crypto.last_dcid, kServerCid);
  EXPECT_TRUE(crypto.discarded[0]);  // Initial keys go with the first Handshake packet
  EXPECT_FALSE(crypto.discarded[1]);
  DeliverApp(Payload().Add(frame::HandshakeDone{}));
  EXPECT_TRUE(core->HandshakeConfirmed());
  EXPECT_TRUE(crypto.discarded[1]);
}

// Both windows are 1000 bytes, so the credit the client grants is easy to trace.
TEST_F(CoreTest, StreamEchoAndFlowCredit) {
  options.initial_stream_receive_window = 1000;
  options.max_stream_receive_window = 1000;
  Handshake();
  auto id = core->OpenStream();
  ASSERT_TRUE(id);
  // The first client-initiated bidirectional stream is 0.
  EXPECT_EQ(*id, 0u);
  EXPECT_EQ(core->StreamWrite(*id, B("hello")), 5u);
  core->StreamFinish(*id);
  EXPECT_TRUE(core->StreamWriteClosed(*id));
  auto out = Flush();
  auto* s = FindFrame<frame::StreamFrame>(out, 2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Bytes(s->data.begin(), s->data.end()), B("hello"));
  EXPECT_TRUE(s->fin);

  Bytes reply(800, std::byte{'r'});
  DeliverApp(Payload().Add(frame::StreamFrame{0, 0, reply, false, true}));
  std::array<std::byte, 2000> buf;
  auto r = core->StreamRead(*id, buf, Now());
  EXPECT_EQ(r.count, 800u);
  EXPECT_FALSE(r.fin);
  // Most of the window was read: a new limit goes out.
  out = Flush();
  auto* msd = FindFrame<frame::MaxStreamData>(out);
  ASSERT_NE(msd, nullptr);
  // 800 bytes read plus the 1000-byte window gives the new limit: 800 + 1000 = 1800.
  EXPECT_EQ(msd->maximum, 1800u);
  // An empty frame at offset 800 with FIN set ends the stream, so the next read returns 0 bytes
  // and fin.
  DeliverApp(Payload().Add(frame::StreamFrame{0, 800, {}, true, true}));
  r = core->StreamRead(*id, buf, Now());
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.fin);
}

// Each case sends one abusive payload after a confirmed handshake. It expects a local transport
// close whose CONNECTION_CLOSE carries the case's error code in the transport form rather than the
// application form.
TEST_F(CoreTest, FloodsAreRefusedWithAConnectionError) {
  struct Case {
    const char* name;
    std::function<Payload()> payload;
    TransportErrorCode code;
  };
  Bytes big(1100, std::byte{1});
  std::vector<Case> cases = {
      {"CRYPTO far beyond the buffer bound",
       [&] {
         // Starts exactly at kMaxCryptoBuffer, so all 1100 bytes lie past the bound.
         return Payload().Add(frame::Crypto{ConnectionCore::kMaxCryptoBuffer, big});
       },
       TransportErrorCode::kCryptoBufferExceeded},
      {"stream data beyond the window",
       [&] {
         // Stream 1 is opened by the server; an offset of ten million is far past any window the
         // client granted.
         return Payload().Add(frame::StreamFrame{1, 10'000'000, big, false, true});
       },
       TransportErrorCode::kFlowControlError},
      {"connection IDs beyond the limit",
       [&] {
         Payload p;
         // Five new IDs in one packet are expected to exceed the client's active connection ID
         // limit.
         static const Bytes cids[] = {B("c1"), B("c2"), B("c3"), B("c4"), B("c5")};
         for (std::uint64_t i = 1; i <= 5; ++i) {
           frame::NewConnectionId n{i, 0, cids[i - 1], {}};
           p.Add(n);
         }
         return p;
       },
       TransportErrorCode::kConnectionIdLimitError},
      {"PATH_CHALLENGE flood",
       [&] {
         Payload p;
         for (int i = 0; i < 5; ++i) p.Add(frame::PathChallenge{});
         return p;
       },
       TransportErrorCode::kProtocolViolation},
      {"unidirectional stream",
       [&] {
         // Stream ID 3 has low bits 3, which marks a server-initiated unidirectional stream, and
         // the client is expected to refuse it.
         return Payload().Add(frame::StreamFrame{3, 0, B("x"), false, true});
       },
       TransportErrorCode::kStreamLimitError},
      {"incoming stream beyond the limit",
       [&] {
         // ID 401 = 4 * 100 + 1 is the server's bidirectional stream at index 100, one past the
         // hundred the client is expected to allow.
         return Payload().Add(frame::StreamFrame{4 * 100 + 1, 0, B("x"), false, true});
       },
       TransportErrorCode::kStreamLimitError},
      {"stream never opened",
       [&] {
         // ID 8 is the client's own third bidirectional stream, which it has not opened yet.
         return Payload().Add(frame::StreamFrame{8, 0, B("x"), false, true});
       },
       TransportErrorCode::kStreamStateError},
      {"acknowledgment of an unsent packet",
       [&] {
         // Acknowledges packet number 1000, far beyond anything the client has sent in this case.
         return Payload().Ack({{1000, 1000}});
       },
       TransportErrorCode::kProtocolViolation},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets crypto and server_pn so each case starts clean; Handshake builds a new core, while
    // options and skipping carry over.
    crypto = FakeCrypto();
    server_pn = {};
    Handshake();
    DeliverApp(c.payload());
    ASSERT_TRUE(core->Closing());
    EXPECT_EQ(core->ClosedBecause()->source, CloseReason::Source::kLocalTransport);
    auto close = NextClose();
    ASSERT_TRUE(close);
    EXPECT_FALSE(close->application);
    EXPECT_EQ(close->error_code, static_cast<std::uint64_t>(c.code));
  }
}

// Twenty server-initiated bidirectional streams (IDs 1, 5, …, 77), each carrying 1000 unread
// bytes, must be accepted without closing the connection.
TEST_F(CoreTest, IncomingStreamsAreAcceptedAndTheirDataDropped) {
  Handshake();
  Bytes big(1000, std::byte{1});
  for (std::uint64_t i = 0; i < 20; ++i) {
    DeliverApp(Payload().Add(frame::StreamFrame{4 * i + 1, 0, big, false, true}));
  }
  EXPECT_FALSE(core->Closing());
  EXPECT_EQ(core->StreamCount(), 20u);
}

// With a peer limit of 2, the client may open streams 0 and 4 only. Raising the limit to 3 with
// MAX_STREAMS makes the next stream 8.
TEST_F(CoreTest, StreamLimitBlocksOpeningUntilMaxStreams) {
  crypto.params.initial_max_streams_bidi = 2;
  Handshake();
  EXPECT_TRUE(core->OpenStream());
  EXPECT_TRUE(core->OpenStream());
  EXPECT_FALSE(core->OpenStream());
  auto out = Flush();
  auto* b = FindFrame<frame::StreamsBlocked>(out);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->limit, 2u);
  EXPECT_FALSE(core->OpenStream());
  // A second refused open under the same limit of 2 must not send another STREAMS_BLOCKED.
  EXPECT_EQ(FindFrame<frame::StreamsBlocked>(Flush()), nullptr);  // once per limit
  DeliverApp(Payload().Add(frame::MaxStreams{true, 3}));
  EXPECT_EQ(core->OpenStream(), 8u);
}

// A single eliciting packet waits for kMaxAckDelay, and a second one is acknowledged at once; the
// test walks through both cases in turn.
TEST_F(CoreTest, AcksEverySecondElicitingPacketOrAfterMaxAckDelay) {
  Handshake();
  now_ms += 25;  // the HANDSHAKE_DONE packet is acknowledged after max_ack_delay
  core->OnTimer(Now());
  ASSERT_NE(FindFrame<frame::Ack>(Flush()), nullptr);
  DeliverApp(Payload().Add(frame::Ping{}));
  EXPECT_EQ(FindFrame<frame::Ack>(Flush()), nullptr);
  // The lone PING left an ACK pending, so the next deadline is exactly kMaxAckDelay away.
  EXPECT_EQ(core->NextDeadline(), Now() + ConnectionCore::kMaxAckDelay);
  DeliverApp(Payload().Add(frame::Ping{}));
  auto* a = FindFrame<frame::Ack>(Flush());
  ASSERT_NE(a, nullptr);
  // This third PING is alone again, so only the timer 25 ms later makes the ACK go out.
  DeliverApp(Payload().Add(frame::Ping{}));
  now_ms += 25;
  core->OnTimer(Now());
  EXPECT_NE(FindFrame<frame::Ack>(Flush()), nullptr);
}

// Measures the ACK rate in two stages: every second packet at first, then every tenth once the
// server's packet numbers pass kBulkAckAfter. A short RTT keeps the timer wait small.
TEST_F(CoreTest, LongFlowsAreAcknowledgedEveryTenthPacketOrAfterAQuarterRtt) {
  Handshake();
  // An RTT sample: the client's PING acknowledged 8 ms later.
  core->OpenStream();
  core->StreamWrite(0, B("x"));
  auto sent = Flush();
  ASSERT_FALSE(sent.empty());
  now_ms += 8;
  // The last packet the client sent carries the stream byte; acknowledging it 8 ms later yields a
  // minimum RTT of 8 ms.
  const auto pn = static_cast<std::uint64_t>(sent.back().pn);
  DeliverApp(Payload().Ack({{pn, pn}}));
  ASSERT_EQ(core->Rtt().MinRTT(), std::chrono::milliseconds(8));
  Flush();
  // Delivers `packets` PINGs one at a time and counts how many flushes contain an ACK.
  auto acks_for = [&](int packets) {
    int acks = 0;
    for (int i = 0; i < packets; ++i) {
      DeliverApp(Payload().Add(frame::Ping{}));
      if (FindFrame<frame::Ack>(Flush())) ++acks;
    }
    return acks;
  };
  // Early on every second packet; past packet number 100 every tenth.
  EXPECT_EQ(acks_for(20), 10);
  while (server_pn[2] < ConnectionCore::kBulkAckAfter) acks_for(1);
  Flush();
  // Lets any ACK left pending by the loop go out on its timer, so the count of 40 starts from
  // nothing pending.
  now_ms += 30;
  core->OnTimer(Now());
  Flush();
  // Past the threshold, 40 packets give 40 / 10 = 4 ACKs.
  EXPECT_EQ(acks_for(40), 4);
  // A lone packet waits a quarter of the minimum RTT.
  DeliverApp(Payload().Add(frame::Ping{}));
  EXPECT_EQ(FindFrame<frame::Ack>(Flush()), nullptr);
  // A quarter of the 8 ms minimum RTT: 8 / 4 = 2 ms.
  EXPECT_EQ(core->NextDeadline(), Now() + std::chrono::milliseconds(2));
  now_ms += 2;
  core->OnTimer(Now());
  EXPECT_NE(FindFrame<frame::Ack>(Flush()), nullptr);
  // A gap is acknowledged at once.
  server_pn[2] += 3;
  DeliverApp(Payload().Add(frame::Ping{}));
  EXPECT_NE(FindFrame<frame::Ack>(Flush()), nullptr);
}

// Jumps from deadline to deadline, at most ten times, until the connection ends. It expects the
// end at exactly 5 s after the last packet heard from the peer.
TEST_F(CoreTest, IdleTimeoutEndsTheConnectionWithoutKeepAlive) {
  options.idle_timeout = std::chrono::seconds(5);
  Handshake();
  const Time last_heard = Now();
  Flush();
  for (int i = 0; i < 10 && !core->Ended(); ++i) {
    Time t = core->NextDeadline();
    ASSERT_NE(t, kNever);
    // Deadlines are whole milliseconds here, so truncating the time to milliseconds lands exactly
    // on the deadline.
    now_ms =
        static_cast<int>(std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count());
    core->OnTimer(Now());
    Flush();
  }
  EXPECT_TRUE(core->Ended());
  EXPECT_EQ(Now(), last_heard + std::chrono::seconds(5));
  EXPECT_EQ(core->ClosedBecause()->source, CloseReason::Source::kIdleTimeout);
}

// Five rounds of jumping to the next deadline, acknowledging each keep-alive PING. The clock must
// reach at least 8000 ms, about 7 s after the handshake near 1010 ms, which is past the 5 s idle
// timeout the connection still survives.
TEST_F(CoreTest, KeepAliveSendsPingsBeforeTheIdleTimeout) {
  options.idle_timeout = std::chrono::seconds(5);
  options.keep_alive_period = std::chrono::seconds(2);
  Handshake();
  Flush();
  for (int round = 0; round < 5; ++round) {
    Time t = core->NextDeadline();
    ASSERT_NE(t, kNever);
    now_ms =
        static_cast<int>(std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count());
    core->OnTimer(Now());
    auto out = Flush();
    if (FindFrame<frame::Ping>(out)) {
      // The peer acknowledges the PING.
      DeliverApp(Payload().Ack({{static_cast<std::uint64_t>(out.back().pn),
                                 static_cast<std::uint64_t>(out.back().pn)}}));
    }
  }
  EXPECT_FALSE(core->Ended());
  EXPECT_GE(now_ms, 8000);
}

// CloseWithError sends an application close once. A packet arriving during the closing period
// prompts one more close, and the connection ends after 10 s.
TEST_F(CoreTest, LocalCloseCarriesCodeAndReasonAndIsRepeatedInTheClosingPeriod) {
  Handshake();
  core->CloseWithError(7, "bye", Now());
  auto c = NextClose();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->application);
  EXPECT_EQ(c->error_code, 7u);
  EXPECT_EQ(Bytes(c->reason.begin(), c->reason.end()), B("bye"));
  // The close is not sent again on its own; it takes another packet from the peer.
  EXPECT_FALSE(NextClose());
  DeliverApp(Payload().Add(frame::Ping{}));
  EXPECT_TRUE(NextClose());
  now_ms += 10'000;
  core->OnTimer(Now());
  EXPECT_TRUE(core->Ended());
}

// A peer's application close puts the client into draining: it sends nothing and ends only when
// its timer fires after 10 s.
TEST_F(CoreTest, PeerCloseDrainsWithoutSending) {
  Handshake();
  DeliverApp(Payload().Add(frame::ConnectionClose{true, 42, 0, B("done")}));
  ASSERT_TRUE(core->Closing());
  EXPECT_EQ(core->ClosedBecause()->source, CloseReason::Source::kRemoteApplication);
  EXPECT_EQ(core->ClosedBecause()->code, 42u);
  EXPECT_EQ(core->ClosedBecause()->reason, "done");
  EXPECT_TRUE(Flush().empty());
  EXPECT_FALSE(core->Ended());
  now_ms += 10'000;
  core->OnTimer(Now());
  EXPECT_TRUE(core->Ended());
}

// A 40-byte datagram whose last 16 bytes equal the peer's stateless reset token must end the
// connection at once, with no closing period.
TEST_F(CoreTest, StatelessResetIsRecognised) {
  crypto.params.stateless_reset_token.emplace();
  crypto.params.stateless_reset_token->fill(std::byte{0x5a});
  Handshake();
  Bytes d(40, std::byte{0x42});
  std::fill(d.end() - 16, d.end(), std::byte{0x5a});
  core->OnDatagram(d, Now());
  EXPECT_TRUE(core->Ended());
  EXPECT_EQ(core->ClosedBecause()->source, CloseReason::Source::kStatelessReset);
}

// A Retry packet (type 3) with a new connection ID and token makes the client resend its first
// flight from CRYPTO offset 0. That flight goes to the new ID and carries the token.
TEST_F(CoreTest, RetryRestartsTheHandshakeWithTheToken) {
  Start();
  Flush();
  Bytes retry = EncodePacket(3, 0, B("retry-cid"), B("tok"), {});
  core->OnDatagram(retry, Now());
  EXPECT_EQ(crypto.retry_dcid, B("retry-cid"));
  auto again = Flush();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].token, B("tok"));
  EXPECT_EQ(crypto.last_dcid, B("retry-cid"));
  auto* ch = FindFrame<frame::Crypto>(again);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->offset, 0u);
  EXPECT_EQ(ch->data.size(), 300u);
  // A second Retry is ignored.
  core->OnDatagram(retry, Now());
  EXPECT_TRUE(Flush().empty());
}

// 6000 bytes need at least three stream packets. Acknowledging from the second to the last leaves
// the first one behind enough later packets for the packet threshold to declare it lost.
TEST_F(CoreTest, LostStreamDataIsSentAgain) {
  Handshake();
  auto id = *core->OpenStream();
  Bytes data(6000, std::byte{7});
  core->StreamWrite(id, data);
  auto out = Flush();
  std::vector<PacketNumber> pns;
  for (auto& p : out) {
    if (FindFrame<frame::StreamFrame>(std::vector<Packet>{p})) pns.push_back(p.pn);
  }
  ASSERT_GE(pns.size(), 3u);
  // Later packets acknowledged, the first declared lost by the packet threshold.
  std::uint64_t last = static_cast<std::uint64_t>(out.back().pn);
  DeliverApp(Payload().Ack({{static_cast<std::uint64_t>(pns[1]), last}}));
  DeliverApp(Payload().Add(frame::Ping{}));
  auto again = Flush();
  auto* s = FindFrame<frame::StreamFrame>(again);
  ASSERT_NE(s, nullptr);
  // The resent data starts at offset 0, the start of the lost first packet.
  EXPECT_EQ(s->offset, 0u);
}

// Lets everything go at once, so that only the connection's own spreading limits a burst.
class OpenController final : public CongestionController {
 public:
  bool CanSend(ByteCount) override { return true; }
  ByteCount GetCongestionWindow() override { return 1 << 20; }
  bool HasPacingBudget(Time) override { return true; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount, Time, std::span<const AckedPacket>,
                           std::span<const LostPacket>) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnPacketSent(Time, ByteCount, PacketNumber, ByteCount, bool) override {}
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount) override {}
  void SetRTTStatsProvider(const RttStatsSource*) override {}
  Time TimeUntilSend(ByteCount) override { return kNever; }
};

// Before any loss, 30,000 bytes leave in one flush. After a loss, each flush is limited to
// kBurstPackets full-size datagrams, with the next burst due within a millisecond.
TEST_F(CoreTest, OnceAPacketIsLostTheWindowLeavesInSpreadBursts) {
  Handshake();
  core->Recovery().SetController(std::make_unique<OpenController>());
  auto id = *core->OpenStream();
  // The bytes of the datagrams the client sends now; the packet numbers of its stream data.
  std::vector<PacketNumber> stream_pns;
  // Runs one Flush and returns the total bytes of the datagrams it produced, recording the packet
  // numbers that carried stream data.
  auto burst = [&] {
    datagram_sizes.clear();
    stream_pns.clear();
    for (const auto& p : Flush()) {
      if (FindFrame<frame::StreamFrame>(std::vector<Packet>{p})) stream_pns.push_back(p.pn);
    }
    std::size_t bytes = 0;
    for (std::size_t n : datagram_sizes) bytes += n;
    return bytes;
  };
  // The cap per burst: kBurstPackets datagrams of 1200 bytes each.
  const std::size_t most = BurstSpreader::kBurstPackets * 1200;
  const Bytes data(100'000, std::byte{7});
  ASSERT_EQ(core->StreamWrite(id, std::span(data).first(30'000)), 30'000u);
  // Packet headers and frame overhead push the total above the 30,000 bytes of payload.
  EXPECT_GT(burst(), 30'000u) << "nothing lost yet: the whole window at once";

  // The first packet is declared lost by the packet threshold.
  now_ms += 10;
  // Leaves the first stream packet unacknowledged while later ones are acknowledged, so it is
  // declared lost and spreading starts.
  DeliverApp(Payload().Ack({{static_cast<std::uint64_t>(stream_pns[1]),
                             static_cast<std::uint64_t>(stream_pns.back())}}));
  ASSERT_EQ(core->StreamWrite(id, std::span(data).subspan(30'000)), 70'000u);
  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE(turn);
    const std::size_t bytes = burst();
    EXPECT_LE(bytes, most);
    // A burst must fill its cap to within one datagram, so it is limited by the spreading and not
    // by a lack of data.
    EXPECT_GT(bytes, most - ConnectionCore::kMaxDatagramSize) << "no room left for one more";
    const Time next = core->NextDeadline();
    EXPECT_GT(next, Now());
    EXPECT_LT(next, Now() + std::chrono::milliseconds(1)) << "the next burst is due within a ms";
    now_ms += 1;
    core->OnTimer(Now());
  }
}

// Local cancels send RESET_STREAM and STOP_SENDING. A peer's STOP_SENDING makes the client reset
// that stream with the peer's error code. A stream whose FIN is already queued is not reset.
TEST_F(CoreTest, CancelsSendResetAndStopSendingAndPeerStopSendingResets) {
  Handshake();
  auto a = *core->OpenStream();
  auto b = *core->OpenStream();
  core->StreamWrite(a, B("data"));
  core->StreamCancelWrite(a, 0);
  core->StreamCancelRead(b, 5);
  auto out = Flush();
  auto* rs = FindFrame<frame::ResetStream>(out);
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->stream_id, a);
  auto* ss = FindFrame<frame::StopSending>(out);
  ASSERT_NE(ss, nullptr);
  EXPECT_EQ(ss->stream_id, b);
  EXPECT_EQ(ss->error_code, 5u);

  auto c = *core->OpenStream();
  core->StreamWrite(c, B("more"));
  Flush();
  DeliverApp(Payload().Add(frame::StopSending{c, 9}));
  EXPECT_TRUE(core->StreamWriteClosed(c));
  // The write-closed event is reported once, for stream c only.
  EXPECT_EQ(core->TakeWriteClosedEvents(), std::vector<std::uint64_t>{c});
  auto* reset = FindFrame<frame::ResetStream>(Flush());
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->error_code, 9u);

  // A FIN already queued makes a later CancelWrite a no-op.
  auto d = *core->OpenStream();
  core->StreamFinish(d);
  core->StreamCancelWrite(d, 1);
  EXPECT_EQ(FindFrame<frame::ResetStream>(Flush()), nullptr);
}

// The second NEW_CONNECTION_ID says to retire everything below sequence 2. The client must switch
// to c2 and retire sequence 0, the handshake ID, as well as sequence 1.
TEST_F(CoreTest, NewConnectionIdRetirePriorToSwitchesTheDestination) {
  Handshake();
  Bytes c1 = B("cid-one"), c2 = B("cid-two");
  DeliverApp(Payload().Add(frame::NewConnectionId{1, 0, c1, {}}));
  DeliverApp(Payload().Add(frame::NewConnectionId{2, 2, c2, {}}));
  auto out = Flush();
  EXPECT_EQ(crypto.last_dcid, c2);
  std::vector<std::uint64_t> retired;
  for (auto& p : out) {
    for (auto& f : FramesOf(p)) {
      if (auto* r = std::get_if<frame::RetireConnectionId>(&f)) retired.push_back(r->sequence);
    }
  }
  // Sorted because the order in which the RETIRE_CONNECTION_ID frames go out is not fixed.
  std::sort(retired.begin(), retired.end());
  EXPECT_EQ(retired, (std::vector<std::uint64_t>{0, 1}));
}

// Runs its own handshake so that crypto's key update flags can be set between completion and
// confirmation.
TEST_F(CoreTest, KeyUpdatesWaitForConfirmationAndOldReadKeysGoAfterThreePtos) {
  Start();
  Flush();
  Deliver({{0, Payload().Ack({{0, 0}}).Add(frame::Crypto{0, B("SH")}).bytes()},
           {1, Payload().Add(frame::Crypto{0, B("SF")}).bytes()}});
  ASSERT_TRUE(core->HandshakeComplete());
  // The crypto layer wants an update but reports that none is possible yet.
  crypto.key_update_due = true;
  crypto.key_update_possible = false;
  Flush();
  EXPECT_EQ(crypto.key_updates_initiated, 0);  // not before the handshake is confirmed
  DeliverApp(Payload().Add(frame::HandshakeDone{}).Add(frame::Ping{}));
  Flush();
  EXPECT_EQ(crypto.key_updates_initiated, 0);  // the previous update is not complete
  // Once an update is possible, the next packet sent starts it.
  crypto.key_update_possible = true;
  auto id = *core->OpenStream();
  core->StreamWrite(id, B("x"));
  auto out = Flush();
  EXPECT_EQ(crypto.key_updates_initiated, 1);
  DeliverApp(Payload().Ack(
      {{static_cast<std::uint64_t>(out.back().pn), static_cast<std::uint64_t>(out.back().pn)}}));
  // The acknowledgment of the newest 1-RTT packet is passed on to crypto as the largest
  // acknowledged application packet.
  EXPECT_EQ(crypto.app_largest_acked, out.back().pn);

  crypto.previous_read_keys = true;  // the peer's next phase arrived
  DeliverApp(Payload().Add(frame::Ping{}));
  // Old read keys are kept for three PTOs after the peer's next phase is seen; the two timer calls
  // bracket that moment to the nanosecond.
  const Time due = Now() + 3 * core->Recovery().CurrentPto();
  EXPECT_LE(core->NextDeadline(), due);
  core->OnTimer(due - std::chrono::nanoseconds(1));
  EXPECT_TRUE(crypto.previous_read_keys);
  core->OnTimer(due);
  EXPECT_FALSE(crypto.previous_read_keys);
}

// Each case delivers one batch twice: datagram by datagram through OnDatagram, and opened ahead in
// runs. Every observable result must match between the two. Payload data is laid out so the
// readable count shows which packets were accepted.
TEST_F(CoreTest, PacketsOpenedAheadAreProcessedAsIfOpenedInTurn) {
  enum Kind { kData, kCoalesced, kHandshake, kBadTag, kPeerClose };
  struct Datagram {
    Kind kind;
    PacketNumber pn;  // kCoalesced: pn and pn + 1
  };
  struct Case {
    const char* name;
    std::vector<Datagram> batch;
    PacketNumber next_phase_from;  // the peer's next key phase from here
    bool aead_limit;
    int opened_ahead;                   // packets OpenDatagram opened
    std::vector<PacketNumber> largest;  // the largest number it was given for each
    std::size_t readable;               // in order on the stream
    std::optional<TransportErrorCode> closed = std::nullopt;
  };
  using enum TransportErrorCode;
  // Marks a case where the peer never changes key phase.
  constexpr PacketNumber kSamePhase = kInvalidPacketNumber;
  const Case cases[] = {
      {"in order",
       {{kData, 1}, {kData, 2}, {kData, 3}, {kData, 4}},
       kSamePhase,
       false,
       4,
       {0, 1, 2, 3},
       16},
      {"reordered",
       {{kData, 3}, {kData, 1}, {kData, 2}, {kData, 6}, {kData, 4}, {kData, 5}},
       kSamePhase,
       false,
       6,
       {0, 3, 3, 3, 6, 6},
       24},
      {"a coalesced datagram between",
       {{kData, 1}, {kData, 2}, {kCoalesced, 3}, {kData, 5}, {kData, 6}},
       kSamePhase,
       false,
       4,
       {0, 1, 4, 5},
       24},
      {"a Handshake packet between",
       {{kData, 1}, {kData, 2}, {kHandshake, 0}, {kData, 3}},
       kSamePhase,
       false,
       3,
       {0, 1, 2},
       12},
      {"a key update in the middle",
       {{kData, 1}, {kData, 2}, {kData, 3}, {kData, 4}, {kData, 5}, {kData, 6}},
       4,
       false,
       5,
       {0, 1, 2, 4, 5},
       24},
      {"a datagram that fails to open",
       {{kData, 1}, {kData, 2}, {kBadTag, 3}, {kData, 4}},
       kSamePhase,
       false,
       3,
       {0, 1, 2},
       8},
      {"a failed open beyond the integrity limit",
       {{kData, 1}, {kBadTag, 2}, {kData, 3}},
       kSamePhase,
       true,
       2,
       {0, 1},
       4,
       kAeadLimitReached},
      {"the peer's close between",
       {{kData, 1}, {kPeerClose, 2}, {kData, 3}},
       kSamePhase,
       false,
       3,
       {0, 1, 2},
       4,
       kNoError},
  };
  // Packet pn carries 4 bytes at offset (pn - 1) * 4, so packet 3 covers offsets 8 to 11.
  auto data = [](PacketNumber pn) {
    return Payload().Add(frame::StreamFrame{0, static_cast<std::uint64_t>(pn - 1) * 4,
                                            Bytes(4, static_cast<std::byte>('a' + pn)), false,
                                            true});
  };
  auto app = [](PacketNumber pn, const Payload& p) {
    return EncodePacket(2, pn, {}, {}, p.bytes());
  };
  // Everything compared between the two paths: the packets the client sends, the bytes read, the
  // close code and crypto's counters.
  struct Outcome {
    std::vector<std::tuple<int, PacketNumber, Bytes>> sent;
    Bytes read;
    std::optional<std::uint64_t> close_code;
    int failed_opens = 0;
    int phase_changes = 0;
    bool previous_read_keys = false;
    bool operator==(const Outcome&) const = default;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<Outcome, 2> outcome;
    for (bool ahead : {false, true}) {
      crypto = FakeCrypto();
      server_pn = {};
      // The clock is reset as well, because the sent packets and the timer results depend on it.
      now_ms = 1000;
      Handshake();
      const std::uint64_t id = *core->OpenStream();
      Flush();
      std::vector<Bytes> batch;
      for (const Datagram& d : c.batch) {
        switch (d.kind) {
          case kData:
            batch.push_back(app(d.pn, data(d.pn)));
            break;
          case kCoalesced: {
            batch.push_back(app(d.pn, data(d.pn)));
            Bytes second = app(d.pn + 1, data(d.pn + 1));
            batch.back().insert(batch.back().end(), second.begin(), second.end());
            break;
          }
          case kHandshake:
            batch.push_back(
                EncodePacket(1, d.pn, kServerCid, {}, Payload().Add(frame::Ping{}).bytes()));
            break;
          case kBadTag:
            batch.push_back(app(d.pn, data(d.pn)));
            // Overwriting the datagram's last byte spoils the packet, so it fails to open.
            batch.back().back() = std::byte{1};
            break;
          case kPeerClose:
            batch.push_back(app(d.pn, Payload().Add(frame::ConnectionClose{})));
            break;
        }
      }
      crypto.next_phase_from = c.next_phase_from;
      crypto.aead_limit_reached = c.aead_limit;
      now_ms += 5;
      if (ahead) {
        DeliverOpenedAhead(batch);
        EXPECT_EQ(crypto.opened_current, c.opened_ahead);
        EXPECT_EQ(crypto.largest_when_opened, c.largest);
      } else {
        for (Bytes& d : batch) core->OnDatagram(d, Now());
      }
      Outcome& o = outcome[ahead];
      std::array<std::byte, 256> buf;
      o.read.assign(buf.begin(), buf.begin() + core->StreamRead(id, buf, Now()).count);
      // After 30 ms the timer sends any pending ACK or close, so the sent packets reflect the
      // whole batch.
      now_ms += 30;
      core->OnTimer(Now());
      for (Packet& p : Flush()) o.sent.emplace_back(p.type, p.pn, p.payload);
      if (core->ClosedBecause()) o.close_code = core->ClosedBecause()->code;
      o.failed_opens = crypto.failed_opens;
      o.phase_changes = crypto.phase_changes;
      o.previous_read_keys = crypto.previous_read_keys;
    }
    EXPECT_EQ(outcome[0], outcome[1]);
    EXPECT_EQ(outcome[1].read.size(), c.readable);
    EXPECT_EQ(outcome[1].sent.empty(), c.closed == kNoError);  // a draining client is silent
    if (c.closed) {
      EXPECT_EQ(outcome[1].close_code, static_cast<std::uint64_t>(*c.closed));
    } else {
      EXPECT_FALSE(outcome[1].close_code.has_value());
    }
    // One failed open when the batch holds a kBadTag datagram, none otherwise; the bool converts
    // to 1 or 0.
    EXPECT_EQ(outcome[1].failed_opens,
              c.batch.end() != std::ranges::find(c.batch, kBadTag, &Datagram::kind));
    EXPECT_EQ(outcome[1].phase_changes, c.next_phase_from == kInvalidPacketNumber ? 0 : 1);
  }
}

// Two ways a packet that opens badly ends the connection: header bits the fake crypto reports as
// reserved, and a failed decryption once the integrity limit is reached.
TEST_F(CoreTest, PacketsThatOpenBadlyCloseTheConnection) {
  struct Case {
    const char* name;
    std::function<void()> deliver;
    TransportErrorCode code;
  };
  const Case cases[] = {
      {"reserved header bits set",
       [&] {
         crypto.next_reserved_bits = 0x18;
         DeliverApp(Payload().Add(frame::Ping{}));
       },
       TransportErrorCode::kProtocolViolation},
      {"a failed decryption beyond the integrity limit",
       [&] {
         crypto.aead_limit_reached = true;
         Bytes forged(40, std::byte{0x42});
         core->OnDatagram(forged, Now());
       },
       TransportErrorCode::kAeadLimitReached},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    crypto = FakeCrypto();
    server_pn = {};
    Handshake();
    c.deliver();
    ASSERT_TRUE(core->Closing());
    auto close = NextClose();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->error_code, static_cast<std::uint64_t>(c.code));
  }
}

// The client leaves packet numbers out as it sends. An ACK of only the numbers sent is accepted,
// but one covering a skipped number is a protocol violation.
TEST_F(CoreTest, AcknowledgingASkippedPacketNumberIsAProtocolViolation) {
  skipping = {42, 2};  // a number left out after every 1 to 3 packets
  for (bool honest : {true, false}) {
    SCOPED_TRACE(honest ? "honest peer" : "optimistic peer");
    crypto = FakeCrypto();
    server_pn = {};
    Handshake();
    auto id = *core->OpenStream();
    core->StreamWrite(id, Bytes(6000, std::byte{1}));
    std::vector<std::uint64_t> pns;
    for (const auto& p : Flush()) {
      if (p.type == 2) pns.push_back(static_cast<std::uint64_t>(p.pn));
    }
    // The runs of numbers sent, largest first, as an honest ACK reports them.
    std::vector<frame::AckRange> runs;
    // Packet numbers come in increasing order. A number that does not follow the one before starts
    // a new run at the front, and a number that does extends the run at the front.
    for (std::size_t i = 0; i < pns.size(); ++i) {
      if (i == 0 || pns[i] != pns[i - 1] + 1) {
        runs.insert(runs.begin(), frame::AckRange{pns[i], pns[i]});
      } else {
        runs.front().largest = pns[i];
      }
    }
    ASSERT_GE(runs.size(), 2u);  // numbers were skipped
    if (honest) {
      DeliverApp(Payload().Ack(runs));
      EXPECT_FALSE(core->Closing());
    } else {
      // One range from the first to the last number also covers the skipped ones.
      DeliverApp(Payload().Ack({{pns.front(), pns.back()}}));
      ASSERT_TRUE(core->Closing());
      auto close = NextClose();
      ASSERT_TRUE(close);
      EXPECT_EQ(close->error_code,
                static_cast<std::uint64_t>(TransportErrorCode::kProtocolViolation));
    }
  }
}

// Three hundred handshakes, each followed by up to five short packets of random bytes. The core
// may close or carry on, and at least one round must close.
TEST_F(CoreTest, RandomPayloadsCloseOrPassButNeverCrash) {
  std::uint32_t state = 99;
  // A linear congruential generator with a fixed seed, so every run sees the same bytes; it
  // returns the top 8 bits of the state, 0 to 255.
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 24;
  };
  int closed = 0;
  for (int round = 0; round < 300; ++round) {
    crypto = FakeCrypto();
    server_pn = {};
    Handshake();
    auto id = core->OpenStream();
    if (id) core->StreamWrite(*id, B("x"));
    for (int k = 0; k < 5 && !core->Closing(); ++k) {
      // Payloads of 1 to 60 bytes.
      Bytes payload(1 + next() % 60);
      for (auto& b : payload) b = static_cast<std::byte>(next() % 0x20);  // mostly frame types
      DeliverApp(Payload().Add(frame::Crypto{0, {}}));  // keep the packet well-formed
      Deliver({{2, payload}});
      Flush();
    }
    if (core->Closing()) ++closed;
  }
  EXPECT_GT(closed, 0);
}

namespace pmtu {

// The datagrams of packets that carry stream data, and the probe's packet number (-1: none).
struct Sent {
  std::vector<PacketNumber> stream_pns;
  PacketNumber probe_pn = -1;
  std::size_t probe_size = 0;
  std::size_t largest_stream_datagram = 0;
};

}  // namespace pmtu

// Adds helpers that send stream data and tell stream packets apart from path MTU probes.
class PmtuTest : public CoreTest {
 protected:
  // Queues data on the stream and flushes, each packet in a datagram of its own.
  pmtu::Sent Send(std::uint64_t id, std::size_t bytes) {
    core->StreamWrite(id, Bytes(bytes, std::byte{5}));
    pmtu::Sent sent;
    std::array<std::byte, 1500> buf;
    // Unlike Flush, nothing goes into datagram_sizes; n is recorded only as the size of a stream
    // or probe datagram.
    for (int i = 0; i < 100; ++i) {
      std::size_t n = core->NextDatagram(buf, Now());
      if (n == 0) break;
      for (auto& p : DecodeDatagram(std::span(buf).first(n))) {
        auto frames = FramesOf(p);
        bool stream = false;
        for (auto& f : frames) stream = stream || std::holds_alternative<frame::StreamFrame>(f);
        if (stream) {
          sent.stream_pns.push_back(p.pn);
          sent.largest_stream_datagram = std::max(sent.largest_stream_datagram, n);
        } else if (!frames.empty() && std::holds_alternative<frame::Ping>(frames[0])) {
          // PING then only PADDING.
          for (std::size_t k = 1; k < frames.size(); ++k) {
            EXPECT_TRUE(std::holds_alternative<frame::Padding>(frames[k]));
          }
          sent.probe_pn = p.pn;
          sent.probe_size = n;
        }
      }
    }
    return sent;
  }
  // Acknowledges one range from the first to the last stream packet, which covers any probe sent
  // between them.
  void AckStreamPackets(const pmtu::Sent& s) {
    ASSERT_FALSE(s.stream_pns.empty());
    DeliverApp(Payload().Ack({{static_cast<std::uint64_t>(s.stream_pns.front()),
                               static_cast<std::uint64_t>(s.stream_pns.back())}}));
  }
};

// A peer limit of 65,527 gives a probe of kMaxDatagramSize, 1300 gives a probe of 1300, and 1200
// gives no probe. The larger size is used only after the probe is acknowledged.
TEST_F(PmtuTest, ProbeOfThePeersLimitRaisesTheDatagramSizeOnceAcknowledged) {
  struct Case {
    std::uint64_t peer_limit;
    std::size_t probe;  // 0: none
  } cases[] = {{65527, ConnectionCore::kMaxDatagramSize}, {1300, 1300}, {1200, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer_limit);
    crypto = FakeCrypto();
    crypto.params.max_udp_payload_size = c.peer_limit;
    server_pn = {};
    Handshake();
    // Nothing to send: no probe.
    EXPECT_TRUE(Flush().empty());
    auto id = *core->OpenStream();
    pmtu::Sent first = Send(id, 5000);
    EXPECT_EQ(first.probe_size, c.probe);
    // Before a probe is acknowledged, stream datagrams stay within kMinInitialDatagramSize.
    EXPECT_LE(first.largest_stream_datagram, ConnectionCore::kMinInitialDatagramSize);
    if (c.probe == 0) {
      EXPECT_EQ(first.probe_pn, -1);
      continue;
    }
    // The probe goes first, in a packet of its own.
    ASSERT_FALSE(first.stream_pns.empty());
    // The probe goes out before any stream packet, so its number is lower and an ACK from the
    // probe to the last stream packet covers it.
    EXPECT_LT(first.probe_pn, first.stream_pns.front());
    DeliverApp(Payload().Ack({{static_cast<std::uint64_t>(first.probe_pn),
                               static_cast<std::uint64_t>(first.stream_pns.back())}}));
    EXPECT_EQ(core->MaxDatagramSize(), c.probe);
    pmtu::Sent later = Send(id, 5000);
    EXPECT_EQ(later.probe_pn, -1);
    EXPECT_EQ(later.largest_stream_datagram, c.probe);
  }
}

// Each probe goes first, so acknowledging only the stream packets leaves it behind enough later
// packets to be declared lost. After kMaxPmtuProbes such losses no more probes are sent, the size
// stays small, and the congestion window never shrinks.
TEST_F(PmtuTest, ThreeLostProbesKeepTheSmallSizeWithoutShrinkingTheWindow) {
  Handshake();
  auto id = *core->OpenStream();
  for (int round = 0; round < ConnectionCore::kMaxPmtuProbes + 1; ++round) {
    SCOPED_TRACE(round);
    const ByteCount cwnd = core->Recovery().Controller().GetCongestionWindow();
    pmtu::Sent s = Send(id, 4000);
    if (round < ConnectionCore::kMaxPmtuProbes) {
      ASSERT_NE(s.probe_pn, -1);
    } else {
      EXPECT_EQ(s.probe_pn, -1);
    }
    // Everything but the probe arrives; the probe is lost by the packet threshold.
    ASSERT_GE(s.stream_pns.size(), 3u);
    AckStreamPackets(s);
    EXPECT_GE(core->Recovery().Controller().GetCongestionWindow(), cwnd);
  }
  EXPECT_EQ(core->MaxDatagramSize(), ConnectionCore::kMinInitialDatagramSize);
}

// Once the larger size is in use, two probe timeouts in a row with nothing acknowledged return the
// datagram size to kMinInitialDatagramSize.
TEST_F(PmtuTest, TwoProbeTimeoutsInARowAfterGrowingFallBackTo1200) {
  Handshake();
  auto id = *core->OpenStream();
  pmtu::Sent first = Send(id, 3000);
  ASSERT_NE(first.probe_pn, -1);
  DeliverApp(Payload().Ack({{static_cast<std::uint64_t>(first.probe_pn),
                             static_cast<std::uint64_t>(first.stream_pns.back())}}));
  ASSERT_EQ(core->MaxDatagramSize(), ConnectionCore::kMaxDatagramSize);
  Send(id, 3000);
  // The path goes dark for the larger datagrams: nothing is acknowledged.
  for (int i = 0; i < 2; ++i) {
    Time t = core->NextDeadline();
    ASSERT_NE(t, kNever);
    // Rounded up to the next millisecond, because truncation could put Now() just before the
    // deadline, and the timer would not fire.
    now_ms = static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(t.time_since_epoch()).count());
    core->OnTimer(Now());
    Flush();
  }
  EXPECT_EQ(core->MaxDatagramSize(), ConnectionCore::kMinInitialDatagramSize);
  pmtu::Sent after = Send(id, 3000);
  EXPECT_EQ(after.probe_pn, -1);
  EXPECT_LE(after.largest_stream_datagram, ConnectionCore::kMinInitialDatagramSize);
}

}  // namespace
}  // namespace quic
