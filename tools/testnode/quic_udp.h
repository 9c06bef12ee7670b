#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/cipher/quic_cipher.h"
#include "pkg/error.h"
#include "quic/datagram_socket.h"

namespace testnode {

// A UDP socket that moves datagrams in batches (recvmmsg, coalesced by the system where it
// can; sendmmsg, with runs of equal sizes segmented by the system) and applies the datagram
// obfuscation on the way in and out. Used from one thread.
class QuicUdpEndpoint {
 public:
  static constexpr std::size_t kSlotSize = 1500;
  static constexpr std::size_t kBatch = 64;
  // Messages one receive call takes, each room for a coalesced run of datagrams.
  static constexpr std::size_t kReceiveMessages = 16;
  static constexpr std::size_t kReceiveMessageSize = 65536;

  // key: the obfuscation key, or none for plain QUIC.
  static tunnelcore::Result<std::unique_ptr<QuicUdpEndpoint>> Bind(const std::string& ip,
                                                                   std::optional<std::string> key,
                                                                   std::uint16_t port = 0);
  ~QuicUdpEndpoint();
  QuicUdpEndpoint(const QuicUdpEndpoint&) = delete;
  QuicUdpEndpoint& operator=(const QuicUdpEndpoint&) = delete;

  int Fd() const { return fd_; }
  const quic::UdpAddress& Local() const { return local_; }

  // Reads what is waiting, at most a few batches, handing each datagram (already undone) to fn.
  // Returns how many arrived. With a bounded queue it reads everything waiting and hands on only
  // the first `datagrams` of it, dropping the rest (counted in QueueDrops).
  std::size_t Receive(
      const std::function<void(std::span<std::uint8_t>, const quic::UdpAddress&)>& fn);

  // Holds at most this many datagrams between two Receive calls, as a server whose receive
  // queue is bounded does; 0: as many as the socket's buffer takes.
  void BoundReceiveQueue(std::size_t datagrams) { queue_bound_ = datagrams; }
  // Datagrams dropped because the bounded queue was full.
  std::uint64_t QueueDrops() const { return queue_drops_; }

  // A slot for the next outgoing datagram; Commit queues it, and a full batch is sent (the
  // batch is obfuscated as a whole when it goes).
  std::span<std::uint8_t> Slot() { return std::span(out_[count_].data(), kSlotSize); }
  void Commit(std::size_t length, const quic::UdpAddress& to);
  // Sends what is queued.
  void Flush();
  // Sends one datagram at once (Retry, close), obfuscated like the rest.
  void SendNow(std::span<std::uint8_t> datagram, const quic::UdpAddress& to);

  // While silent every datagram is dropped in both directions.
  void SetSilent(bool silent) { silent_.store(silent); }
  bool Silent() const { return silent_.load(); }

 private:
  QuicUdpEndpoint(int fd, quic::UdpAddress local, std::optional<std::string> key);
  // Sends the queued datagrams from `first` on; returns how many are done with (sent or lost).
  std::size_t SendFrom(std::size_t first);
  // Segmentation offload takes one IP packet's worth of bytes at most.
  static constexpr std::size_t kMaxSegmentedBytes = 60000;
  int fd_;
  quic::UdpAddress local_;
  std::optional<tunnelcore::cipher::Obfuscator> key_;
  std::atomic<bool> silent_{false};
  std::vector<std::uint8_t> in_;
  // The datagrams of one receive call, undone together.
  std::vector<std::span<std::byte>> received_;
  std::vector<const quic::UdpAddress*> received_from_;
  std::vector<std::array<std::uint8_t, kSlotSize>> out_;
  std::vector<quic::UdpAddress> out_to_;
  std::vector<std::size_t> out_len_;
  std::size_t count_ = 0;
  bool segmentation_ = true;
  std::size_t queue_bound_ = 0;
  std::uint64_t queue_drops_ = 0;
};

}  // namespace testnode
