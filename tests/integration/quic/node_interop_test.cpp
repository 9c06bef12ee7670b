// The TLS client, packet protection and key phases against the test node (ngtcp2's server, an
// independent implementation): a handshake driven by a minimal client (one CRYPTO, ACK and STREAM
// frame parser of its own, no loss recovery; loopback does not lose), Retry, and key updates
// started by either side. The connection layer's own tests cover the full client.
#include <gtest/gtest.h>

#include <map>

#include "crypto/initial_keys.h"
#include "crypto/one_rtt_keys.h"
#include "crypto/packet_protector.h"
#include "crypto/retry_integrity.h"
#include "crypto/tls_client.h"
#include "packet/header.h"
#include "packet/packet_number.h"
#include "quic/datagram_socket.h"
#include "testing/test_ca.h"
#include "testnode/quic_node.h"
#include "wire/cursor.h"

namespace quic {
namespace {

// Frame bytes written as octets and characters.
std::vector<std::byte> Octets(std::initializer_list<unsigned char> octets) {
  std::vector<std::byte> out;
  for (unsigned char o : octets) out.push_back(std::byte{o});
  return out;
}
// Copies the bytes into a string as they are, with no check on encoding; used for echoed stream
// data and close reasons.
std::string InteropText(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A hand-run QUIC client whose arrays are indexed 0, 1 and 2 for Initial, Handshake and 1-RTT, the
// order PollKeys casts to EncryptionLevel. CRYPTO data from received packets goes to tls, PollKeys
// collects the keys that tls then yields, and the 1-RTT pair moves into one_rtt, which handles key
// phases from then on.
struct Driver {
  std::unique_ptr<UdpSocket> socket;
  UdpAddress server;
  ConnectionId dcid, scid, odcid;
  std::unique_ptr<TlsClient> tls;
  // read[2] and write[2] only hold the 1-RTT keys until PollKeys has both and moves them into
  // one_rtt.
  std::optional<PacketProtection> read[3], write[3];
  std::optional<OneRttKeys> one_rtt;
  std::uint64_t next_pn[3] = {0, 0, 0};
  // Largest packet number opened at each level, used to decode the next packet number and as the
  // one packet that Ack acknowledges.
  std::optional<std::uint64_t> largest[3];
  // Only in-order CRYPTO data is taken, so these track the next expected incoming offset and the
  // next outgoing offset at each level.
  std::uint64_t crypto_offset_in[3] = {0, 0, 0};
  std::uint64_t crypto_offset_out[3] = {0, 0, 0};
  bool handshake_done = false;
  std::string echoed;
  bool closed = false;
  std::string close_reason;
  std::vector<std::byte> token;

  void PollKeys() {
    for (int l = 0; l < 3; ++l) {
      if (auto k = tls->TakeReadKeys(EncryptionLevel(l))) read[l] = std::move(*k);
      if (auto k = tls->TakeWriteKeys(EncryptionLevel(l))) write[l] = std::move(*k);
    }
    // The !one_rtt guard creates OneRttKeys only once, from the first complete pair.
    if (!one_rtt && read[2] && write[2]) {
      auto k = OneRttKeys::Create(std::move(*read[2]), std::move(*write[2]));
      ASSERT_TRUE(k);
      one_rtt.emplace(std::move(*k));
    }
  }

  // Level 0 sends an Initial packet and any other level a Handshake packet, always with a
  // four-byte packet number. With pad, the plaintext grows until header, plaintext and 16-byte tag
  // reach kMinInitialDatagramSize; the added bytes are the vector's zeros, which the peer reads as
  // PADDING frames.
  void SendLong(int level, std::span<const std::byte> frames, bool pad) {
    LongHeader h{level == 0 ? PacketType::kInitial : PacketType::kHandshake, kVersion1, dcid, scid,
                 token};
    std::uint64_t pn = next_pn[level]++;
    std::size_t pn_length = 4;
    std::size_t hs = LongHeaderSize(h, pn_length);
    std::size_t plaintext = frames.size();
    if (pad) plaintext = std::max(plaintext, kMinInitialDatagramSize - hs - 16);
    std::vector<std::byte> dg(hs + plaintext + 16);
    // The length passed covers the plaintext plus the 16-byte AEAD tag that ProtectPacket appends.
    ASSERT_TRUE(WriteLongHeader(h, pn, pn_length, plaintext + 16, dg));
    std::copy(frames.begin(), frames.end(), dg.begin() + hs);
    auto size = ProtectPacket(dg, hs, plaintext, pn, *write[level]);
    ASSERT_TRUE(size);
    ASSERT_TRUE(socket->WriteTo(dg, server));
  }

  void SendShort(std::span<const std::byte> frames) {
    std::uint64_t pn = next_pn[2]++;
    // Room for one flags byte, the DCID, a four-byte packet number, the frames, the 16-byte tag
    // and four spare bytes. A short header has no length field, so the datagram is cut to
    // ProtectPacket's size before sending.
    std::vector<std::byte> dg(1 + dcid.size() + 4 + frames.size() + 16 + 4);
    auto hs = WriteShortHeader(dcid, one_rtt->WriteKeyPhase(), false, pn, 4, dg);
    ASSERT_TRUE(hs);
    std::copy(frames.begin(), frames.end(), dg.begin() + *hs);
    auto size = ProtectPacket(dg, *hs, frames.size(), pn, one_rtt->Write());
    ASSERT_TRUE(size);
    // Reports each packet number sent under the current write keys to one_rtt.
    one_rtt->OnPacketSent(pn);
    dg.resize(*size);
    ASSERT_TRUE(socket->WriteTo(dg, server));
  }

  // The 20 extra bytes cover the type byte and two varints of at most 8 bytes each. The outgoing
  // offset advances, so a second call continues the stream; Receive resets it to 0 to resend the
  // ClientHello after a Retry.
  std::vector<std::byte> CryptoFrame(int level, std::span<const std::byte> data) {
    std::vector<std::byte> f(data.size() + 20);
    wire::Writer w(f);
    w.Byte(0x06);
    w.Varint(crypto_offset_out[level]);
    w.Varint(data.size());
    w.Bytes(data);
    crypto_offset_out[level] += data.size();
    f.resize(w.Size());
    return f;
  }
  // Returns an empty vector when nothing has been received at the level yet, so callers test for
  // empty before sending it.
  std::vector<std::byte> Ack(int level) {
    std::vector<std::byte> f(32);
    wire::Writer w(f);
    if (!largest[level]) return {};
    w.Byte(0x02);
    w.Varint(*largest[level]);
    w.Varint(0);
    w.Varint(0);
    w.Varint(0);  // acknowledges just the largest
    f.resize(w.Size());
    return f;
  }

  // Parses the frames of one decrypted packet. ASSERT and FAIL only return from this function,
  // which is why RunAgainstNode checks HasFatalFailure after each Receive.
  void Frames(int level, std::span<const std::byte> payload) {
    wire::Reader r(payload);
    auto varint = [&r](std::uint64_t& out) {
      auto v = r.Varint();
      if (v) out = *v;
      return v.has_value();
    };
    auto bytes = [&r](std::uint64_t n, std::span<const std::byte>& out) {
      auto v = r.Bytes(n);
      if (v) out = *v;
      return v.has_value();
    };
    while (!r.Empty()) {
      std::uint64_t type;
      ASSERT_TRUE(varint(type));
      std::uint64_t a, b, c, d;
      std::span<const std::byte> data;
      switch (type) {
        case 0x00:
        case 0x01:
          break;
        // ACK and ACK_ECN: a is the largest acknowledged, b the delay, c the count of further
        // ranges, d the first range. Only 1-RTT acknowledgements go to one_rtt; the c gap and
        // length pairs are skipped, and 0x03 adds three ECN counts.
        case 0x02:
        case 0x03: {
          ASSERT_TRUE(varint(a) && varint(b) && varint(c) && varint(d));
          if (level == 2) one_rtt->OnAckReceived(a);
          for (std::uint64_t i = 0; i < c; ++i) ASSERT_TRUE(varint(a) && varint(b));
          if (type == 0x03) {
            ASSERT_TRUE(varint(a) && varint(b) && varint(c));
          }
          break;
        }
        case 0x06: {
          ASSERT_TRUE(varint(a) && varint(b) && bytes(b, data));
          // A piece that is not at the expected offset, such as a repeat, is dropped rather than
          // buffered.
          if (a == crypto_offset_in[level]) {
            crypto_offset_in[level] += b;
            auto res = tls->ProvideData(EncryptionLevel(level), data);
            ASSERT_TRUE(res) << res.error().reason;
            // Keys can appear after any piece, e.g. Handshake keys after the ServerHello; a
            // Handshake packet later in the same datagram is then opened with them.
            PollKeys();
          }
          break;
        }
        // NEW_TOKEN: a length and the token, skipped.
        case 0x07:
          ASSERT_TRUE(varint(a) && bytes(a, data));
          break;
        // NEW_CONNECTION_ID: sequence, retire-prior-to, a one-byte length, the ID and a 16-byte
        // reset token, all skipped.
        case 0x18: {
          ASSERT_TRUE(varint(a) && varint(b));
          auto len = r.Byte();
          ASSERT_TRUE(len && bytes(*len, data) && bytes(16, data));
          break;
        }
        // CONNECTION_CLOSE: 0x1c also carries the frame type in b, 0x1d does not. Parsing stops
        // and closed ends the loop in RunAgainstNode.
        case 0x1c:
        case 0x1d: {
          ASSERT_TRUE(varint(a));
          if (type == 0x1c) {
            ASSERT_TRUE(varint(b));
          }
          ASSERT_TRUE(varint(c) && bytes(c, data));
          closed = true;
          close_reason = fmt::format("code {:#x}: {}", a, InteropText(data));
          return;
        }
        case 0x1e:
          handshake_done = true;
          break;
        default:
          // STREAM: bit 0x04 adds an offset and bit 0x02 a length; without a length the data runs
          // to the packet's end. The offset is not used, so echoed data is appended in the order
          // it arrives.
          if (type >= 0x08 && type <= 0x0f) {
            ASSERT_TRUE(varint(a));
            if (type & 4) {
              ASSERT_TRUE(varint(b));
            }
            if (type & 2) {
              ASSERT_TRUE(varint(c) && bytes(c, data));
            } else {
              data = r.Rest();
            }
            echoed += InteropText(data);
            break;
          }
          // Flow-control and blocked frames with one varint; 0x11 and 0x15 carry two.
          if (type == 0x10 || type == 0x12 || type == 0x13 || type == 0x14 || type == 0x16 ||
              type == 0x17) {
            ASSERT_TRUE(varint(a));
            break;
          }
          if (type == 0x11 || type == 0x15) {
            ASSERT_TRUE(varint(a) && varint(b));
            break;
          }
          // Any other type fails the test, since its length cannot be skipped.
          FAIL() << "frame type " << type;
      }
    }
  }

  // Our SCID length is passed because a short header does not state its DCID's length.
  void Receive(std::vector<std::byte>& dg) {
    auto packets = ParseDatagram(dg, scid.size());
    for (const ParsedPacket& p : packets.View()) {
      auto bytes = std::span(dg).subspan(p.offset, p.length);
      // The Retry's integrity tag is checked against the original DCID. The server's SCID becomes
      // our DCID, and Initial keys are derived again from it; packet numbers carry on.
      if (p.type == PacketType::kRetry) {
        ASSERT_TRUE(VerifyRetryIntegrity(odcid.Span(), bytes));
        dcid = p.scid;
        retry_scid = p.scid;
        token.assign(p.token.begin(), p.token.end());
        auto keys = DeriveInitialKeys(dcid.Span());
        write[0] = std::move(keys->write);
        read[0] = std::move(keys->read);
        // Resend the ClientHello from offset 0 with the token.
        crypto_offset_out[0] = 0;
        SendLong(0, CryptoFrame(0, hello), true);
        retried = true;
        continue;
      }
      // Every type other than Initial and Handshake is treated as 1-RTT; a packet at a level with
      // no read keys yet is skipped.
      int level = p.type == PacketType::kInitial ? 0 : p.type == PacketType::kHandshake ? 1 : 2;
      if (level < 2) {
        if (!read[level]) continue;
        auto opened = UnprotectPacket(bytes, p.pn_offset, *read[level], largest[level]);
        ASSERT_TRUE(opened) << "level " << level;
        ASSERT_EQ(opened->header.reserved_bits, 0);
        largest[level] = std::max(largest[level].value_or(0), opened->header.packet_number);
        // The server's SCID from its Initial replaces our DCID; the end of RunAgainstNode compares
        // it with the server's initial_source_connection_id.
        if (level == 0) dcid = p.scid;
        Frames(level, opened->payload);
      } else {
        if (!one_rtt) continue;
        // Header protection is the same in every key phase, so it comes off first; the revealed
        // phase bit and packet number then choose the read keys, and a kNext choice counts as an
        // update by the peer.
        auto header =
            RemoveHeaderProtection(bytes, p.pn_offset, one_rtt->HeaderProtection(), largest[2]);
        ASSERT_TRUE(header);
        auto choice = one_rtt->ReadKeysFor(header->key_phase, header->packet_number);
        ASSERT_NE(choice.keys, nullptr);
        auto payload = DecryptPayload(bytes, *header, *choice.keys);
        ASSERT_TRUE(payload) << "1-RTT pn " << header->packet_number << " phase "
                             << header->key_phase;
        ASSERT_TRUE(one_rtt->OnPacketOpened(choice.generation, header->packet_number));
        if (choice.generation == OneRttKeys::Generation::kNext) ++peer_updates_seen;
        largest[2] = std::max(largest[2].value_or(0), header->packet_number);
        Frames(2, *payload);
      }
    }
  }
  // The ClientHello, kept to be sent again after a Retry.
  std::vector<std::byte> hello;
  bool retried = false;
  ConnectionId retry_scid;
  int peer_updates_seen = 0;
};

void RunAgainstNode(bool retry, bool node_updates, bool we_update) {
  auto pair = testing_fixtures::SharedTestCa().IssueLocalhost();
  testnode::QuicNodeOptions options;
  options.cert_pem = pair.cert_pem;
  options.key_pem = pair.key_pem;
  options.obfuscation_key = std::nullopt;
  options.send_retry = retry;
  // A threshold of 5 bytes makes the node update its keys right after the first stream data.
  if (node_updates) options.key_update_after_bytes = 5;
  auto node = testnode::QuicNode::Start(options);
  ASSERT_TRUE(node) << node.error().Text();
  Driver d;
  auto sock = UdpSocket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(sock);
  d.socket = std::move(*sock);
  d.server = (*node)->Address();
  d.dcid = ConnectionId::Random(8);
  d.odcid = d.dcid;
  d.scid = ConnectionId::Random(8);
  TlsClientConfig config;
  config.server_name = "127.0.0.1";
  // "x-other" is offered first; the node is expected to pick "h3".
  config.alpn = {"x-other", "h3"};
  config.extra_trust_anchors_pem = {testing_fixtures::SharedTestCa().CertPem()};
  TransportParameters tp;
  // Must equal the SCID in our long headers.
  tp.initial_source_connection_id = d.scid;
  tp.initial_max_data = 1 << 20;
  tp.initial_max_stream_data_bidi_local = 1 << 20;
  tp.initial_max_stream_data_bidi_remote = 1 << 20;
  tp.initial_max_streams_bidi = 10;
  tp.max_idle_timeout_ms = 10000;
  config.transport_parameters = tp.Encode();
  auto tls = TlsClient::Create(config);
  ASSERT_TRUE(tls);
  d.tls = std::move(*tls);
  // Initial keys come from the original DCID until a Retry replaces them.
  auto keys = DeriveInitialKeys(d.dcid.Span());
  d.write[0] = std::move(keys->write);
  d.read[0] = std::move(keys->read);
  ASSERT_TRUE(d.tls->Start());
  d.hello = d.tls->TakePendingData(EncryptionLevel::kInitial);
  d.SendLong(0, d.CryptoFrame(0, d.hello), true);

  bool sent_finished = false, sent_stream = false, sent_second = false;
  auto deadline = base::Clock::now() + std::chrono::seconds(5);
  std::vector<std::byte> buf(65536);
  while (base::Clock::now() < deadline && !d.closed) {
    d.socket->SetReadDeadline(deadline);
    UdpAddress from;
    auto n = d.socket->ReadFrom(buf, from);
    // Any read failure, the deadline included, ends the loop, and the expectations below report
    // what is missing.
    if (!n) break;
    std::vector<std::byte> dg(buf.begin(), buf.begin() + *n);
    d.Receive(dg);
    if (::testing::Test::HasFatalFailure()) return;
    // The client Finished appears once the server's Handshake flight is processed; it goes out
    // with an ACK in a Handshake packet.
    auto hs = d.tls->TakePendingData(EncryptionLevel::kHandshake);
    if (!hs.empty() && d.write[1]) {
      auto frames = d.Ack(1);
      auto c = d.CryptoFrame(1, hs);
      frames.insert(frames.end(), c.begin(), c.end());
      d.SendLong(1, frames, false);
      sent_finished = true;
    }
    if (d.handshake_done && !sent_stream) {
      // 0x0a is STREAM with the length bit: stream 0, length 5, no offset.
      auto f = Octets({0x0a, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'});  // stream 0, len
      d.SendShort(f);
      sent_stream = true;
    }
    // Each datagram with 1-RTT packets is answered with an ACK; the second half waits until
    // "hello" is echoed and, with we_update, until one_rtt allows an update.
    if (sent_stream && d.largest[2]) {
      auto ack = d.Ack(2);
      if (!ack.empty() && d.echoed.size() >= 5 && !sent_second &&
          (!we_update || d.one_rtt->CanInitiate())) {
        // Our own key update once the server acknowledged something of this phase.
        if (we_update) {
          ASSERT_TRUE(d.one_rtt->CanInitiate());
          ASSERT_TRUE(d.one_rtt->Initiate());
        }
        // STREAM with offset, length and FIN.
        auto f = Octets({0x0f, 0x00, 0x05, 0x06, ' ', 'w', 'o', 'r', 'l', 'd'});
        f.insert(f.begin(), ack.begin(), ack.end());
        d.SendShort(f);
        sent_second = true;
      } else if (!ack.empty()) {
        d.SendShort(ack);
      }
    }
    if (d.echoed == "hello world") break;
  }
  EXPECT_FALSE(d.closed) << d.close_reason;
  EXPECT_TRUE(sent_finished);
  EXPECT_TRUE(d.handshake_done);
  EXPECT_TRUE(d.tls->HandshakeComplete());
  EXPECT_EQ(d.tls->NegotiatedAlpn(), "h3");
  EXPECT_EQ(d.echoed, "hello world");
  EXPECT_EQ(d.retried, retry);
  ASSERT_TRUE(d.tls->PeerTransportParameters());
  // odcid stays the first DCID even after a Retry, so the server must quote it.
  EXPECT_EQ(d.tls->PeerTransportParameters()->original_destination_connection_id, d.odcid);
  EXPECT_EQ(d.tls->PeerTransportParameters()->initial_source_connection_id, d.dcid);
  if (retry) {
    EXPECT_EQ(d.tls->PeerTransportParameters()->retry_source_connection_id, d.retry_scid);
  }
  if (node_updates) {
    // The node's update, answered: one read and one write update.
    EXPECT_EQ(d.peer_updates_seen, 1);
    EXPECT_EQ(d.one_rtt->Updates(), 1u);
  }
  if (we_update) {
    // Ours, followed by the node: its echo came in the new phase.
    EXPECT_EQ(d.peer_updates_seen, 1);
    EXPECT_EQ(d.one_rtt->Updates(), 2u);
    EXPECT_TRUE(d.one_rtt->WriteKeyPhase());
  }
}

// The arguments are retry, node_updates and we_update; each test turns on at most one.
TEST(NodeInteropTest, HandshakeAndEcho) { RunAgainstNode(false, false, false); }
TEST(NodeInteropTest, Retry) { RunAgainstNode(true, false, false); }
TEST(NodeInteropTest, NodeStartsKeyUpdate) { RunAgainstNode(false, true, false); }
TEST(NodeInteropTest, ClientStartsKeyUpdate) { RunAgainstNode(false, false, true); }

}  // namespace
}  // namespace quic
