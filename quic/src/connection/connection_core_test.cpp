#include "connection/connection_core.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace quic {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::byte>;

Bytes B(std::string_view s) {
  Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}
Time At(int ms) { return Time{} + milliseconds(ms); }

// A plaintext packet format standing in for QUIC's protected packets:
// type (0 Initial, 1 Handshake, 2 1-RTT, 3 Retry, 4 Version Negotiation), 4-byte packet number,
// 2-byte payload length, SCID length and SCID, token length and token (Initial, Retry), payload,
// then a 16-byte "tag" of zeros (anything else fails to open).
constexpr std::size_t kTag = 16;

void Put(Bytes& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xff));
}
std::uint64_t Get(std::span<const std::byte> in, std::size_t pos, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[pos + i]);
  return v;
}

Bytes EncodePacket(int type, PacketNumber pn, std::span<const std::byte> scid,
                   std::span<const std::byte> token, std::span<const std::byte> payload) {
  Bytes out;
  out.push_back(static_cast<std::byte>(type));
  Put(out, static_cast<std::uint64_t>(pn), 4);
  Put(out, payload.size(), 2);
  out.push_back(static_cast<std::byte>(scid.size()));
  out.insert(out.end(), scid.begin(), scid.end());
  out.push_back(static_cast<std::byte>(token.size()));
  out.insert(out.end(), token.begin(), token.end());
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize(out.size() + kTag);
  return out;
}

struct Packet {
  int type;
  PacketNumber pn;
  Bytes scid, token, payload;
};
// Splits a datagram; stops at the first packet that does not parse.
std::vector<Packet> DecodeDatagram(std::span<const std::byte> d) {
  std::vector<Packet> out;
  std::size_t pos = 0;
  while (d.size() - pos >= 9 + kTag) {
    Packet p;
    p.type = static_cast<int>(d[pos]);
    p.pn = static_cast<PacketNumber>(Get(d, pos + 1, 4));
    std::size_t len = Get(d, pos + 5, 2);
    std::size_t at = pos + 7;
    std::size_t sl = static_cast<std::size_t>(d[at++]);
    if (at + sl >= d.size()) break;
    p.scid.assign(d.begin() + at, d.begin() + at + sl);
    at += sl;
    std::size_t tl = static_cast<std::size_t>(d[at++]);
    if (at + tl + len + kTag > d.size()) break;
    p.token.assign(d.begin() + at, d.begin() + at + tl);
    at += tl;
    p.payload.assign(d.begin() + at, d.begin() + at + len);
    at += len;
    bool tag_ok = true;
    for (std::size_t i = 0; i < kTag; ++i) tag_ok = tag_ok && d[at + i] == std::byte{0};
    if (!tag_ok) break;
    pos = at + kTag;
    out.push_back(std::move(p));
  }
  return out;
}

// A scripted TLS session: the client's flight is "CH" in Initial and "CF" in Handshake; the
// server's "SH" in Initial gives Handshake keys, its "SF" in Handshake completes the handshake.
class FakeCrypto final : public CryptoLayer {
 public:
  PeerTransportParameters params;
  std::array<bool, 3> discarded{};
  Bytes retry_dcid;
  Bytes client_hello = Bytes(300, std::byte{'C'});

  FakeCrypto() {
    pending_[0] = client_hello;
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_remote = 1 << 18;
    params.initial_max_streams_bidi = 10;
    params.max_idle_timeout = std::chrono::seconds(30);
  }

  std::expected<void, TransportError> OnCryptoData(PacketSpace level,
                                                   std::span<const std::byte> data) override {
    Bytes& got = received_[static_cast<int>(level)];
    got.insert(got.end(), data.begin(), data.end());
    if (level == PacketSpace::kInitial && got == B("SH")) keys_[1] = true;
    if (level == PacketSpace::kHandshake && got == B("SF")) {
      keys_[2] = true;
      complete_ = true;
      pending_[1] = B("CF");
    }
    return {};
  }
  void TakeCryptoData(PacketSpace level, std::vector<std::byte>& out) override {
    Bytes& p = pending_[static_cast<int>(level)];
    out.insert(out.end(), p.begin(), p.end());
    p.clear();
  }
  bool HandshakeComplete() const override { return complete_; }
  const PeerTransportParameters* PeerParameters() const override {
    return keys_[1] ? &params : nullptr;
  }
  bool CanSeal(PacketSpace level) const override {
    return keys_[static_cast<int>(level)] && !discarded[static_cast<int>(level)];
  }
  void DiscardKeys(PacketSpace level) override { discarded[static_cast<int>(level)] = true; }
  std::size_t Overhead(PacketSpace, const Header& h, std::size_t) const override {
    return 9 + h.scid.size() + h.token.size() + kTag;
  }
  std::size_t Seal(PacketSpace level, const Header& h, std::span<const std::byte> payload,
                   std::span<std::byte> out) override {
    Bytes p = EncodePacket(static_cast<int>(level), h.number, h.scid, h.token, payload);
    EXPECT_LE(p.size(), out.size());
    std::copy(p.begin(), p.end(), out.begin());
    last_dcid = Bytes(h.dcid.begin(), h.dcid.end());
    return p.size();
  }
  Opened OpenNext(std::span<std::byte>& datagram,
                  std::span<const PacketNumber, kPacketSpaces>) override {
    Opened o;
    auto packets = DecodeDatagram(datagram);
    if (packets.empty()) {
      if (datagram.empty()) return o;
      datagram = {};
      o.kind = Opened::Kind::kUndecryptable;
      return o;
    }
    Packet& p = packets.front();
    std::size_t size = 9 + p.scid.size() + p.token.size() + p.payload.size() + kTag;
    held_ = p;
    datagram = datagram.subspan(size);
    if (p.type == 3) {
      o.kind = Opened::Kind::kRetry;
      o.scid = held_.scid;
      o.token = held_.token;
      return o;
    }
    if (p.type == 4) {
      o.kind = Opened::Kind::kVersionNegotiation;
      return o;
    }
    if (!keys_[p.type] || discarded[p.type]) {
      o.kind = Opened::Kind::kUndecryptable;
      return o;
    }
    o.kind = Opened::Kind::kPacket;
    o.level = static_cast<PacketSpace>(p.type);
    o.number = p.pn;
    o.payload = held_.payload;
    o.scid = held_.scid;
    return o;
  }
  void OnRetry(std::span<const std::byte> dcid) override {
    retry_dcid.assign(dcid.begin(), dcid.end());
  }

  Bytes last_dcid;

 private:
  std::array<Bytes, 3> pending_;
  std::array<Bytes, 3> received_;
  std::array<bool, 3> keys_{true, false, false};
  bool complete_ = false;
  Packet held_;
};

// Frames built with the codec, as a payload.
class Payload {
 public:
  template <typename F>
  Payload& Add(const F& f) {
    std::size_t at = bytes_.size();
    bytes_.resize(at + frame::EncodedSize(f));
    frame::Writer w{std::span<std::byte>(bytes_).subspan(at)};
    frame::Write(w, f);
    return *this;
  }
  Payload& Ack(std::vector<frame::AckRange> ranges) {
    std::size_t at = bytes_.size();
    bytes_.resize(at + frame::AckSize(ranges, 0));
    frame::Writer w{std::span<std::byte>(bytes_).subspan(at)};
    frame::WriteAck(w, ranges, 0);
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

std::vector<frame::Frame> FramesOf(const Packet& p) {
  std::vector<frame::Frame> out;
  frame::Reader r(p.payload);
  while (!r.Empty()) {
    auto f = frame::Parse(r);
    EXPECT_TRUE(f.has_value());
    if (!f) break;
    out.push_back(*f);
  }
  return out;
}

template <typename F>
const F* FindFrame(const std::vector<Packet>& packets, int type = -1) {
  static thread_local std::deque<frame::Frame> keep;
  static thread_local std::deque<Packet> keep_packets;
  for (const auto& original : packets) {
    keep_packets.push_back(original);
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
  const Bytes kServerCid = B("server-cid");
  FakeCrypto crypto;
  Options options;
  std::unique_ptr<ConnectionCore> core;
  std::array<PacketNumber, 3> server_pn{};
  int now_ms = 1000;
  std::vector<std::size_t> datagram_sizes;

  void Start() {
    core = std::make_unique<ConnectionCore>(options, crypto, B("initial-dcid"), B("client"),
                                            At(now_ms));
  }
  Time Now() const { return At(now_ms); }

  // Every datagram the client sends now, decoded.
  std::vector<Packet> Flush() {
    std::vector<Packet> all;
    std::array<std::byte, 1500> buf;
    for (int i = 0; i < 1000; ++i) {
      std::size_t n = core->NextDatagram(buf, Now());
      if (n == 0) break;
      datagram_sizes.push_back(n);
      for (auto& p : DecodeDatagram(std::span(buf).first(n))) all.push_back(std::move(p));
    }
    return all;
  }
  void Deliver(std::vector<std::pair<int, Bytes>> packets) {
    Bytes d;
    for (auto& [type, payload] : packets) {
      Bytes p = EncodePacket(type, server_pn[type]++, type < 2 ? kServerCid : Bytes{}, {}, payload);
      d.insert(d.end(), p.begin(), p.end());
    }
    core->OnDatagram(d, Now());
  }
  void DeliverApp(const Payload& p) { Deliver({{2, p.bytes()}}); }

  void Handshake() {
    Start();
    auto first = Flush();
    ASSERT_EQ(first.size(), 1u);
    now_ms += 10;
    Deliver({{0, Payload().Ack({{0, 0}}).Add(frame::Crypto{0, B("SH")}).bytes()},
             {1, Payload().Add(frame::Crypto{0, B("SF")}).bytes()}});
    ASSERT_TRUE(core->HandshakeComplete());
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
  EXPECT_EQ(crypto.last_dcid, kServerCid);
  EXPECT_TRUE(crypto.discarded[0]);  // Initial keys go with the first Handshake packet
  EXPECT_FALSE(crypto.discarded[1]);
  DeliverApp(Payload().Add(frame::HandshakeDone{}));
  EXPECT_TRUE(core->HandshakeConfirmed());
  EXPECT_TRUE(crypto.discarded[1]);
}

TEST_F(CoreTest, StreamEchoAndFlowCredit) {
  options.initial_stream_receive_window = 1000;
  options.max_stream_receive_window = 1000;
  Handshake();
  auto id = core->OpenStream();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 0u);
  EXPECT_EQ(core->StreamWrite(*id, B("hello")), 5u);
  core->StreamFinish(*id);
  EXPECT_TRUE(core->StreamWriteClosed(*id));
  auto out = Flush();
  auto* s = FindFrame<frame::Stream>(out, 2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Bytes(s->data.begin(), s->data.end()), B("hello"));
  EXPECT_TRUE(s->fin);

  Bytes reply(800, std::byte{'r'});
  DeliverApp(Payload().Add(frame::Stream{0, 0, reply, false, true}));
  std::array<std::byte, 2000> buf;
  auto r = core->StreamRead(*id, buf, Now());
  EXPECT_EQ(r.count, 800u);
  EXPECT_FALSE(r.fin);
  // Most of the window was read: a new limit goes out.
  out = Flush();
  auto* msd = FindFrame<frame::MaxStreamData>(out);
  ASSERT_NE(msd, nullptr);
  EXPECT_EQ(msd->maximum, 1800u);
  DeliverApp(Payload().Add(frame::Stream{0, 800, {}, true, true}));
  r = core->StreamRead(*id, buf, Now());
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.fin);
}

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
         return Payload().Add(frame::Crypto{ConnectionCore::kMaxCryptoBuffer, big});
       },
       TransportErrorCode::kCryptoBufferExceeded},
      {"stream data beyond the window",
       [&] {
         return Payload().Add(frame::Stream{1, 10'000'000, big, false, true});
       },
       TransportErrorCode::kFlowControlError},
      {"connection IDs beyond the limit",
       [&] {
         Payload p;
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
         return Payload().Add(frame::Stream{3, 0, B("x"), false, true});
       },
       TransportErrorCode::kStreamLimitError},
      {"incoming stream beyond the limit",
       [&] {
         return Payload().Add(frame::Stream{4 * 100 + 1, 0, B("x"), false, true});
       },
       TransportErrorCode::kStreamLimitError},
      {"stream never opened",
       [&] {
         return Payload().Add(frame::Stream{8, 0, B("x"), false, true});
       },
       TransportErrorCode::kStreamStateError},
      {"acknowledgment of an unsent packet",
       [&] {
         return Payload().Ack({{1000, 1000}});
       },
       TransportErrorCode::kProtocolViolation},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    crypto = FakeCrypto();
    server_pn = {};
    Handshake();
    DeliverApp(c.payload());
    ASSERT_TRUE(core->Closing());
    EXPECT_EQ(core->Close()->source, CloseReason::Source::kLocalTransport);
    auto close = NextClose();
    ASSERT_TRUE(close);
    EXPECT_FALSE(close->application);
    EXPECT_EQ(close->error_code, static_cast<std::uint64_t>(c.code));
  }
}

TEST_F(CoreTest, IncomingStreamsAreAcceptedAndTheirDataDropped) {
  Handshake();
  Bytes big(1000, std::byte{1});
  for (std::uint64_t i = 0; i < 20; ++i) {
    DeliverApp(Payload().Add(frame::Stream{4 * i + 1, 0, big, false, true}));
  }
  EXPECT_FALSE(core->Closing());
  EXPECT_EQ(core->StreamCount(), 20u);
}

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
  EXPECT_EQ(FindFrame<frame::StreamsBlocked>(Flush()), nullptr);  // once per limit
  DeliverApp(Payload().Add(frame::MaxStreams{true, 3}));
  EXPECT_EQ(core->OpenStream(), 8u);
}

TEST_F(CoreTest, AcksEverySecondElicitingPacketOrAfterMaxAckDelay) {
  Handshake();
  now_ms += 25;  // the HANDSHAKE_DONE packet is acknowledged after max_ack_delay
  core->OnTimer(Now());
  ASSERT_NE(FindFrame<frame::Ack>(Flush()), nullptr);
  DeliverApp(Payload().Add(frame::Ping{}));
  EXPECT_EQ(FindFrame<frame::Ack>(Flush()), nullptr);
  EXPECT_EQ(core->NextDeadline(), Now() + ConnectionCore::kMaxAckDelay);
  DeliverApp(Payload().Add(frame::Ping{}));
  auto* a = FindFrame<frame::Ack>(Flush());
  ASSERT_NE(a, nullptr);
  DeliverApp(Payload().Add(frame::Ping{}));
  now_ms += 25;
  core->OnTimer(Now());
  EXPECT_NE(FindFrame<frame::Ack>(Flush()), nullptr);
}

TEST_F(CoreTest, IdleTimeoutEndsTheConnectionWithoutKeepAlive) {
  options.idle_timeout = std::chrono::seconds(5);
  Handshake();
  const Time last_heard = Now();
  Flush();
  for (int i = 0; i < 10 && !core->Ended(); ++i) {
    Time t = core->NextDeadline();
    ASSERT_NE(t, kNever);
    now_ms =
        static_cast<int>(std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count());
    core->OnTimer(Now());
    Flush();
  }
  EXPECT_TRUE(core->Ended());
  EXPECT_EQ(Now(), last_heard + std::chrono::seconds(5));
  EXPECT_EQ(core->Close()->source, CloseReason::Source::kIdleTimeout);
}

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

TEST_F(CoreTest, LocalCloseCarriesCodeAndReasonAndIsRepeatedInTheClosingPeriod) {
  Handshake();
  core->CloseWithError(7, "bye", Now());
  auto c = NextClose();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->application);
  EXPECT_EQ(c->error_code, 7u);
  EXPECT_EQ(Bytes(c->reason.begin(), c->reason.end()), B("bye"));
  EXPECT_FALSE(NextClose());
  DeliverApp(Payload().Add(frame::Ping{}));
  EXPECT_TRUE(NextClose());
  now_ms += 10'000;
  core->OnTimer(Now());
  EXPECT_TRUE(core->Ended());
}

TEST_F(CoreTest, PeerCloseDrainsWithoutSending) {
  Handshake();
  DeliverApp(Payload().Add(frame::ConnectionClose{true, 42, 0, B("done")}));
  ASSERT_TRUE(core->Closing());
  EXPECT_EQ(core->Close()->source, CloseReason::Source::kRemoteApplication);
  EXPECT_EQ(core->Close()->code, 42u);
  EXPECT_EQ(core->Close()->reason, "done");
  EXPECT_TRUE(Flush().empty());
  EXPECT_FALSE(core->Ended());
  now_ms += 10'000;
  core->OnTimer(Now());
  EXPECT_TRUE(core->Ended());
}

TEST_F(CoreTest, StatelessResetIsRecognised) {
  crypto.params.stateless_reset_token.emplace();
  crypto.params.stateless_reset_token->fill(std::byte{0x5a});
  Handshake();
  Bytes d(40, std::byte{0x42});
  std::fill(d.end() - 16, d.end(), std::byte{0x5a});
  core->OnDatagram(d, Now());
  EXPECT_TRUE(core->Ended());
  EXPECT_EQ(core->Close()->source, CloseReason::Source::kStatelessReset);
}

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

TEST_F(CoreTest, LostStreamDataIsSentAgain) {
  Handshake();
  auto id = *core->OpenStream();
  Bytes data(6000, std::byte{7});
  core->StreamWrite(id, data);
  auto out = Flush();
  std::vector<PacketNumber> pns;
  for (auto& p : out) {
    if (FindFrame<frame::Stream>(std::vector<Packet>{p})) pns.push_back(p.pn);
  }
  ASSERT_GE(pns.size(), 3u);
  // Later packets acknowledged, the first declared lost by the packet threshold.
  std::uint64_t last = static_cast<std::uint64_t>(out.back().pn);
  DeliverApp(Payload().Ack({{static_cast<std::uint64_t>(pns[1]), last}}));
  DeliverApp(Payload().Add(frame::Ping{}));
  auto again = Flush();
  auto* s = FindFrame<frame::Stream>(again);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->offset, 0u);
}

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
  std::sort(retired.begin(), retired.end());
  EXPECT_EQ(retired, (std::vector<std::uint64_t>{0, 1}));
}

}  // namespace
}  // namespace quic
