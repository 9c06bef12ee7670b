#pragma once

// A scripted peer for tests of the connection over real sockets, speaking the plaintext stand-in
// of QUIC's packet format (fake_crypto.h).

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "quic/datagram_socket.h"
#include "quic/test_tools/fake_crypto.h"
#include "stream/interval_set.h"

namespace quic::testing {

// A server speaking the plaintext packet format on loopback: completes the scripted handshake,
// acknowledges everything, echoes stream data at the offsets it came with, and records the
// close it receives.
class PlaintextEchoServer {
 public:
  explicit PlaintextEchoServer(bool silent = false, std::uint64_t stream_limit = 10)
      : silent_(silent), stream_limit_(stream_limit) {
    socket_ = std::move(*UdpSocket::Bind("127.0.0.1", 0));
    thread_ = std::thread([this] { Run(); });
  }
  ~PlaintextEchoServer() {
    stop_ = true;
    socket_->Close();
    thread_.join();
  }
  UdpAddress Address() const { return socket_->LocalAddr(); }
  std::optional<frame::ConnectionClose> close;  // read after the connection ended
  std::string close_reason;
  std::atomic<bool> got_close{false};

 private:
  void Run() {
    std::array<std::byte, 2048> buf;
    while (!stop_) {
      UdpAddress from;
      socket_->SetReadDeadline(base::Clock::now() + std::chrono::milliseconds(50));
      auto n = socket_->ReadFrom(buf, from);
      if (!n) continue;
      if (silent_) continue;
      peer_ = from;
      for (auto& p : DecodeDatagram(std::span(buf).first(*n))) Handle(p);
      Flush();
    }
  }
  void Handle(const Packet& p) {
    received_[p.type].Add(static_cast<std::uint64_t>(p.pn), static_cast<std::uint64_t>(p.pn) + 1);
    ack_due_[p.type] = true;
    for (auto& f : FramesOf(p)) {
      if (auto* c = std::get_if<frame::Crypto>(&f)) {
        if (p.type == 0 && c->offset + c->data.size() >= 300 && !sent_sh_) {
          sent_sh_ = true;
          out_[0].Add(frame::Crypto{0, sh_});
          out_[1].Add(frame::Crypto{0, sf_});
        }
        if (p.type == 1 && !sent_done_) {
          sent_done_ = true;
          out_[2].Add(frame::HandshakeDone{});
        }
      } else if (auto* s = std::get_if<frame::StreamFrame>(&f)) {
        keep_.emplace_back(s->data.begin(), s->data.end());
        out_[2].Add(frame::StreamFrame{s->stream_id, s->offset, keep_.back(), s->fin, true});
        if (s->fin) {
          // A finished stream makes room for another one.
          out_[2].Add(frame::MaxStreams{true, stream_limit_ + ++finished_});
        }
      } else if (auto* cc = std::get_if<frame::ConnectionClose>(&f);
                 cc && p.type == 2 && !got_close) {
        // Before confirmation the client also closes in Handshake packets, without details.
        const auto* c = cc;
        close = *c;
        close_reason.assign(reinterpret_cast<const char*>(c->reason.data()), c->reason.size());
        got_close = true;
      }
    }
  }
  void Flush() {
    for (int t = 0; t < 3; ++t) {
      Payload p;
      if (ack_due_[t]) {
        std::vector<frame::AckRange> ranges;
        const auto& m = received_[t].Ranges();
        for (auto it = m.rbegin(); it != m.rend(); ++it) {
          ranges.push_back({it->first, it->second - 1});
        }
        p.Ack(ranges);
        ack_due_[t] = false;
      }
      const Bytes& extra = out_[t].bytes();
      Bytes payload = p.bytes();
      // Keep datagrams small: split the queued frames' bytes only at frame boundaries.
      payload.insert(payload.end(), extra.begin(), extra.end());
      out_[t] = Payload();
      if (payload.empty()) continue;
      Bytes d = EncodePacket(t, pn_[t]++, t < 2 ? Bytes{std::byte{'s'}} : Bytes{}, {}, payload);
      (void)socket_->WriteTo(d, peer_);
    }
    keep_.clear();
  }

  bool silent_;
  std::uint64_t stream_limit_;
  std::uint64_t finished_ = 0;
  std::unique_ptr<UdpSocket> socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  UdpAddress peer_;
  std::array<IntervalSet, 3> received_;
  std::array<bool, 3> ack_due_{};
  std::array<Payload, 3> out_;
  std::array<PacketNumber, 3> pn_{};
  std::deque<Bytes> keep_;
  bool sent_sh_ = false, sent_done_ = false;
  const Bytes sh_ = B("SH"), sf_ = B("SF");
};

}  // namespace quic::testing
