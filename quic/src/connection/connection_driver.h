#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/wakeup.h"
#include "connection/connection_core.h"
#include "connection/crypto_layer.h"
#include "quic/connection.h"

namespace quic::internal {

struct StreamState {
  explicit StreamState(std::uint64_t id) : id(id) {}
  const std::uint64_t id;
  base::Signal write_closed;
  std::atomic<base::Clock::rep> read_deadline{
      base::Clock::time_point::max().time_since_epoch().count()};
  std::atomic<base::Clock::rep> write_deadline{
      base::Clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> released{false};
};

// Makes the TLS and packet-protection layer for a connection's first connection IDs.
using CryptoFactory = std::function<base::Result<std::unique_ptr<CryptoLayer>>(
    const Options& options, std::span<const std::byte> dcid, std::span<const std::byte> scid)>;

// The error the application sees for how a connection ended.
base::Error ErrorFor(const CloseReason& reason);

// Runs one connection: a thread owns the protocol core, the socket and the timers; application
// threads reach the core under a lock and wake the thread through its wake-up descriptor.
class ConnectionDriver : public std::enable_shared_from_this<ConnectionDriver> {
 public:
  static base::Result<std::unique_ptr<Connection>> Dial(std::shared_ptr<DatagramSocket> socket,
                                                        const UdpAddress& remote,
                                                        const Options& options,
                                                        const base::ContextPtr& ctx,
                                                        const CryptoFactory& factory);

  ConnectionDriver(std::shared_ptr<DatagramSocket> socket, UdpAddress remote);
  ~ConnectionDriver();

  // Connection
  base::Result<std::shared_ptr<Stream>> OpenStreamSync(const base::ContextPtr& ctx);
  void CloseWithError(std::uint64_t code, const std::string& reason);
  void SetCongestionController(std::unique_ptr<CongestionController> controller);
  RttStatistics Rtt() const;
  void SetRttTracer(RttTracer tracer);
  const UdpAddress& Remote() const { return remote_; }
  const base::Signal& Done() const { return done_; }
  std::optional<base::Error> Err() const;
  std::string LocalAddress() const { return socket_->LocalAddr().ToString(); }
  // Stops the thread; the connection is closed first if it is open.
  void Shutdown();

  // Stream
  base::IoResult StreamRead(StreamState& s, std::span<std::byte> buffer);
  base::IoResult StreamWrite(StreamState& s, std::span<const std::byte> data);
  base::Status StreamCloseWrite(StreamState& s);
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
  std::optional<base::Error> ConnectionErrorLocked() const;

  std::shared_ptr<DatagramSocket> socket_;
  UdpAddress remote_;
  base::Wakeup wake_;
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
  std::optional<base::Error> err_;
  base::Signal done_;
};

}  // namespace quic::internal
