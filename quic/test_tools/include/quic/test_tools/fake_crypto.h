#pragma once

// A plaintext stand-in for the TLS and packet-protection layer, and its packet format, for tests
// of the connection without cryptography.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection/crypto_layer.h"
#include "frame/frame.h"

namespace quic::testing {

using std::chrono::milliseconds;
using Bytes = std::vector<std::byte>;

inline Bytes B(std::string_view s) {
  Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}
inline Time At(int ms) { return Time{} + milliseconds(ms); }

// A plaintext packet format standing in for QUIC's protected packets:
// type (0 Initial, 1 Handshake, 2 1-RTT, 3 Retry, 4 Version Negotiation), 4-byte packet number,
// 2-byte payload length, SCID length and SCID, token length and token (Initial, Retry), payload,
// then a 16-byte "tag" of zeros (anything else fails to open).
inline constexpr std::size_t kTag = 16;

inline void Put(Bytes& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xff));
}
inline std::uint64_t Get(std::span<const std::byte> in, std::size_t pos, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[pos + i]);
  return v;
}

inline Bytes EncodePacket(int type, PacketNumber pn, std::span<const std::byte> scid,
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
inline std::vector<Packet> DecodeDatagram(std::span<const std::byte> d) {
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
  TransportParameters params;
  std::array<bool, 3> discarded{};
  Bytes retry_dcid;
  Bytes client_hello = Bytes(300, std::byte{'C'});

  FakeCrypto() {
    pending_[0] = client_hello;
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_remote = 1 << 18;
    params.initial_max_streams_bidi = 10;
    params.max_idle_timeout_ms = 30'000;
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
  const TransportParameters* PeerParameters() const override {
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
      ++failed_opens;
      o.kind = Opened::Kind::kUndecryptable;
      return o;
    }
    Packet& p = packets.front();
    if (p.type == 2 && NextPhase(p.pn)) {
      next_phase_from = kInvalidPacketNumber;  // the read keys move on
      previous_read_keys = true;
      ++phase_changes;
    }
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
    o.reserved_bits = std::exchange(next_reserved_bits, 0);
    return o;
  }
  // Opens a datagram of one 1-RTT packet of the current phase, pointing into the datagram as
  // the real layer does; a bad tag fails as in OpenNext.
  std::optional<Opened> OpenCurrent(std::span<std::byte> datagram, PacketNumber largest) override {
    if (datagram.empty() || datagram[0] != std::byte{2} || !keys_[2] || discarded[2]) {
      return std::nullopt;
    }
    Opened o;
    auto packets = DecodeDatagram(datagram);
    if (packets.empty()) {
      ++failed_opens;
      o.kind = Opened::Kind::kUndecryptable;
      return o;
    }
    const Packet& p = packets.front();
    const std::size_t at = 9 + p.scid.size() + p.token.size();
    if (packets.size() != 1 || at + p.payload.size() + kTag != datagram.size() || NextPhase(p.pn)) {
      return std::nullopt;
    }
    largest_when_opened.push_back(largest);
    ++opened_current;
    o.kind = Opened::Kind::kPacket;
    o.level = PacketSpace::kApplication;
    o.number = p.pn;
    o.payload = datagram.subspan(at, p.payload.size());
    o.reserved_bits = std::exchange(next_reserved_bits, 0);
    return o;
  }
  void OnRetry(std::span<const std::byte> dcid) override {
    retry_dcid.assign(dcid.begin(), dcid.end());
  }

  void OnApplicationAck(PacketNumber largest) override { app_largest_acked = largest; }
  bool KeyUpdateDue() const override { return key_update_due; }
  bool InitiateKeyUpdate() override {
    if (!key_update_possible) return false;
    ++key_updates_initiated;
    key_update_due = false;
    return true;
  }
  bool HasPreviousReadKeys() const override { return previous_read_keys; }
  void DiscardPreviousReadKeys() override { previous_read_keys = false; }
  bool AeadLimitReached() const override { return aead_limit_reached; }

  Bytes last_dcid;
  PacketNumber app_largest_acked = kInvalidPacketNumber;
  bool key_update_due = false;
  bool key_update_possible = true;
  int key_updates_initiated = 0;
  bool previous_read_keys = false;
  bool aead_limit_reached = false;
  std::uint8_t next_reserved_bits = 0;  // for the next packet that opens
  int failed_opens = 0;
  // 1-RTT packets from this number on are of the peer's next key phase, until one opens.
  PacketNumber next_phase_from = kInvalidPacketNumber;
  int phase_changes = 0;
  // What OpenCurrent opened, and the largest packet number it was given for each.
  int opened_current = 0;
  std::vector<PacketNumber> largest_when_opened;

 private:
  std::array<Bytes, 3> pending_;
  std::array<Bytes, 3> received_;
  std::array<bool, 3> keys_{true, false, false};
  bool complete_ = false;
  bool NextPhase(PacketNumber pn) const {
    return next_phase_from != kInvalidPacketNumber && pn >= next_phase_from;
  }
  Packet held_;
};

// Frames built with the codec, as a payload.
class Payload {
 public:
  template <typename F>
  Payload& Add(const F& f) {
    std::size_t at = bytes_.size();
    bytes_.resize(at + frame::EncodedSize(f));
    wire::Writer w{std::span<std::byte>(bytes_).subspan(at)};
    frame::Write(w, f);
    return *this;
  }
  Payload& Ack(std::vector<frame::AckRange> ranges) {
    std::size_t at = bytes_.size();
    bytes_.resize(at + frame::AckSize(ranges, 0));
    wire::Writer w{std::span<std::byte>(bytes_).subspan(at)};
    frame::WriteAck(w, ranges, 0);
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

inline std::vector<frame::Frame> FramesOf(const Packet& p) {
  std::vector<frame::Frame> out;
  wire::Reader r(p.payload);
  while (!r.Empty()) {
    auto f = frame::Parse(r);
    EXPECT_TRUE(f.has_value());
    if (!f) break;
    out.push_back(*f);
  }
  return out;
}

}  // namespace quic::testing
