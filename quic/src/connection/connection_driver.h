#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "connection/connection_core.h"
#include "connection/crypto_layer.h"
#include "quic/connection.h"

namespace quic::internal {

struct StreamState {
  explicit StreamState(std::uint64_t id) : id(id) {}
  const std::uint64_t id;
  tunnelcore::Signal write_closed;
  std::atomic<tunnelcore::Clock::rep> read_deadline{
      tunnelcore::Clock::time_point::max().time_since_epoch().count()};
  std::atomic<tunnelcore::Clock::rep> write_deadline{
      tunnelcore::Clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> released{false};
};

// Makes the TLS and packet-protection layer for a connection's first connection IDs.
using CryptoFactory = std::function<tunnelcore::Result<std::unique_ptr<CryptoLayer>>(
    const Options& options, std::span<const std::byte> dcid, std::span<const std::byte> scid)>;

// The error the application sees for how a connection ended.
tunnelcore::Error ErrorFor(const CloseReason& reason);

// Runs one connection: a thread owns the protocol core, the socket and the timers; application
// threads reach the core under a lock and wake the thread through an eventfd.
class ConnectionDriver : public std::enable_shared_from_this<ConnectionDriver> {
 public:
  static tunnelcore::Result<std::unique_ptr<Connection>> Dial(
      std::shared_ptr<DatagramSocket> socket, const UdpAddress& remote, const Options& options,
      const tunnelcore::ContextPtr& ctx, const CryptoFactory& factory);

  ConnectionDriver(std::shared_ptr<DatagramSocket> socket, UdpAddress remote);
  ~ConnectionDriver();

  // Connection
  tunnelcore::Result<std::shared_ptr<Stream>> OpenStreamSync(const tunnelcore::ContextPtr& ctx);
  void CloseWithError(std::uint64_t code, const std::string& reason);
  void SetCongestionController(std::unique_ptr<CongestionController> controller);
  RttStatistics Rtt() const;
  void SetRttTracer(RttTracer tracer);
  const UdpAddress& Remote() const { return remote_; }
  const tunnelcore::Signal& Done() const { return done_; }
  std::optional<tunnelcore::Error> Err() const;
  std::string LocalAddress() const { return socket_->LocalAddr().ToString(); }
  // Stops the thread; the connection is closed first if it is open.
  void Shutdown();

  // Stream
  tunnelcore::IoResult StreamRead(StreamState& s, std::span<std::byte> buffer);
  tunnelcore::IoResult StreamWrite(StreamState& s, std::span<const std::byte> data);
  tunnelcore::Status StreamCloseWrite(StreamState& s);
  void StreamClose(StreamState& s);
  void StreamCancelRead(StreamState& s, std::uint64_t code);
  void StreamCancelWrite(StreamState& s, std::uint64_t code);
  void StreamRelease(StreamState& s);
  // Wakes blocked readers and writers so they see new deadlines.
  void NotifyAll();

 private:
  void Run();
  void Wake();
  // Fires the signals the core's state calls for and wakes the waiting application threads
  // (always_notify false: only when a signal fired); call without the lock.
  void AfterEvents(bool always_notify = true);
  std::optional<tunnelcore::Error> ConnectionErrorLocked() const;

  std::shared_ptr<DatagramSocket> socket_;
  UdpAddress remote_;
  int event_fd_ = -1;
  std::atomic<bool> wake_pending_{false};
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<CryptoLayer> crypto_;
  std::unique_ptr<ConnectionCore> core_;
  bool stop_ = false;
  bool thread_done_ = false;
  bool close_flushed_ = false;  // a datagram built while closing has been sent
  std::map<std::uint64_t, std::weak_ptr<StreamState>> streams_;
  std::vector<std::uint64_t> write_closed_ids_;
  std::unique_ptr<CongestionController> pending_controller_;
  bool controller_pending_ = false;
  RttTracer tracer_;
  std::optional<tunnelcore::Error> err_;
  tunnelcore::Signal done_;
};

}  // namespace quic::internal
