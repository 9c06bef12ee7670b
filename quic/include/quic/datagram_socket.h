#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "base/wakeup.h"

namespace quic {

// A UDP peer address (IPv4 or IPv6).
struct UdpAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  static base::Result<UdpAddress> FromIpPort(const std::string& ip, std::uint16_t port);
  // Resolves "host:port" to one address, IPv4 first when the name has both: a socket bound to
  // the wildcard of that family then reaches it.
  static base::Result<UdpAddress> Resolve(const std::string& host_port);
  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage); }
  std::uint16_t Port() const;
  // "ip:port", with brackets around IPv6.
  std::string ToString() const;
  bool operator==(const UdpAddress& other) const;
};

// One received datagram of a batch: the caller's buffer, and what arrived in it.
struct ReceivedDatagram {
  std::span<std::byte> buffer;
  std::size_t size = 0;
  UdpAddress from;
};

// A datagram socket as the QUIC connection sees it: a plain UDP socket, or a wrapper that
// transforms datagrams on their way (the obfuscation layer).
//
// The bytes handed to WriteTo and WriteBatchTo: the socket may transform them in place while it
// sends. A datagram that went out may be left transformed; the caller does not reuse it. A
// datagram that did not go out (WriteTo failed; in a batch, every one from the returned count
// on, or all of them on a failure) is left as it was handed in, restored if the socket
// transformed it: the caller hands such datagrams in again (the connection sends the unsent
// tail of a batch in a further call), and they must go out as the connection built them.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  // Sends one datagram; see above for what happens to its bytes.
  virtual base::Result<std::size_t> WriteTo(std::span<std::byte> datagram,
                                            const UdpAddress& to) = 0;
  // Receives one datagram into buffer. A datagram already waiting is returned even when the read
  // deadline has passed; otherwise waits until one arrives, the deadline passes (kTimeout) or the
  // socket is closed (kClosed).
  virtual base::Result<std::size_t> ReadFrom(std::span<std::byte> buffer, UdpAddress& from) = 0;
  // Sends datagrams to one peer in order, as WriteTo would one by one, in as few system calls as
  // the socket can; returns how many went out before the first failure (the failure itself when
  // it was the first). The default calls WriteTo for each.
  virtual base::Result<std::size_t> WriteBatchTo(std::span<const std::span<std::byte>> datagrams,
                                                 const UdpAddress& to);
  // Receives what is waiting, up to one datagram per slot, waiting like ReadFrom when nothing
  // is; returns how many slots were filled. The default reads one with ReadFrom.
  virtual base::Result<std::size_t> ReadBatch(std::span<ReceivedDatagram> slots);
  virtual void SetReadDeadline(base::Clock::time_point deadline) = 0;
  virtual void SetWriteDeadline(base::Clock::time_point deadline) = 0;
  void SetDeadline(base::Clock::time_point deadline) {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }
  virtual UdpAddress LocalAddr() const = 0;
  // The peer of a connected socket, else none.
  virtual std::optional<UdpAddress> RemoteAddr() const = 0;
  // Idempotent; wakes a blocked reader.
  virtual void Close() = 0;
  // A descriptor that polls readable when a datagram waits, for event loops; -1 if none.
  virtual int PollHandle() const = 0;
  // Datagrams already taken from the system and not yet handed out: the next read returns them
  // at once although the poll handle may not poll readable.
  virtual bool Buffered() const { return false; }
};

// A plain UDP socket bound to a local address.
class UdpSocket final : public DatagramSocket {
 public:
  // Binds to ip:port (port 0: the system chooses). "0.0.0.0" or "::" for all interfaces.
  static base::Result<std::unique_ptr<UdpSocket>> Bind(const std::string& ip, std::uint16_t port);
  ~UdpSocket() override;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  base::Result<std::size_t> WriteTo(std::span<std::byte> datagram, const UdpAddress& to) override;
  base::Result<std::size_t> ReadFrom(std::span<std::byte> buffer, UdpAddress& from) override;
  // One sendmsg per run of equal-sized datagrams with UDP segmentation offload where the system
  // has it, else sendmmsg.
  base::Result<std::size_t> WriteBatchTo(std::span<const std::span<std::byte>> datagrams,
                                         const UdpAddress& to) override;
  // recvmmsg. Where the system coalesces the datagrams of a burst (UDP GRO), one message
  // carries many; they are held and handed out one per slot, in order. One reader at a time.
  base::Result<std::size_t> ReadBatch(std::span<ReceivedDatagram> slots) override;
  void SetReadDeadline(base::Clock::time_point deadline) override;
  void SetWriteDeadline(base::Clock::time_point deadline) override;
  UdpAddress LocalAddr() const override { return local_; }
  std::optional<UdpAddress> RemoteAddr() const override { return std::nullopt; }
  void Close() override;
  int PollHandle() const override { return fd_; }
  bool Buffered() const override { return held_next_ < held_.size(); }

 private:
  UdpSocket(int fd, UdpAddress local, bool coalescing);
  // Waits for the descriptor (POLLIN or POLLOUT) as the deadline allows; false once it passed.
  bool WaitReady(short events, const std::atomic<base::Clock::rep>& deadline);
  base::Result<std::size_t> SendSegmented(std::span<const std::span<std::byte>> datagrams,
                                          const UdpAddress& to);
  base::Result<std::size_t> SendEach(std::span<const std::span<std::byte>> datagrams,
                                     const UdpAddress& to);
  // ReadBatch on a coalescing socket: the held datagrams first, else what the system has.
  base::Result<std::size_t> ReadCoalesced(std::span<ReceivedDatagram> slots);
  // Receives coalesced messages into the holding area, split into datagrams; false when none
  // waited.
  base::Result<bool> ReceiveCoalesced();
  int fd_;
  // Counted: a new deadline or Close wakes a blocked reader once each.
  base::Wakeup wake_{base::Wakeup::Mode::kCounted};
  UdpAddress local_;
  std::atomic<bool> closed_{false};
  std::atomic<base::Clock::rep> read_deadline_;
  std::atomic<base::Clock::rep> write_deadline_;
  // Cleared the first time the system refuses segmentation offload.
  std::atomic<bool> segmentation_{true};
  // Datagrams received coalesced, held until a read hands them out (the reader's own).
  struct Held {
    std::size_t offset = 0;
    std::size_t size = 0;
    UdpAddress from;
  };
  const bool coalescing_;
  std::vector<std::byte> coalesced_;
  std::vector<Held> held_;
  std::size_t held_next_ = 0;
};

}  // namespace quic
