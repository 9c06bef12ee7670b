#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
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

// What stands behind an application's quic::Stream: its blocked reader and writer, its deadlines
// and whether the handle was let go. The stream's protocol state is the core's (StreamState).
struct StreamHandleState {
  explicit StreamHandleState(std::uint64_t id) : id(id) {}
  const std::uint64_t id;
  base::Signal write_closed;
  // The stream's own reader and writer wait here (under the connection's lock) and are woken
  // only when this stream can move, so another stream's data never wakes them.
  std::condition_variable read_cv;
  std::condition_variable write_cv;
  bool read_waiting = false;     // under the connection's lock
  bool write_waiting = false;    // under the connection's lock
  bool listed = false;           // on the connection's waiting list; under its lock
  std::size_t write_wanted = 0;  // what the blocked writer still has to write
  // A read (a write) copies the stream's bytes without the connection's lock, one at a time:
  // taken before the connection's lock, held across the copy.
  std::mutex read_turn;
  std::mutex write_turn;
  // Readable bytes a read was lent beyond what its buffer took, for the stream's next reads to
  // copy without the connection's lock (under read_turn), and how many of them were copied.
  ByteRing::Lease read_ahead;
  std::size_t read_ahead_used = 0;
  // Bytes reads copied and not yet taken off the stream: whoever next holds the connection's
  // lock for the stream (its next read that needs it, the connection thread) takes them off.
  std::atomic<std::size_t> read_unsettled{0};
  // The application cancelled the read side or closed the stream: bytes lent ahead are dropped.
  std::atomic<bool> read_stopped{false};
  // While the connection is busy receiving, a blocked reader with only a little to read is left
  // waiting for more (see ReaderDue); under the connection's lock: what it had to read when last
  // looked at (0: nothing held back), since when, and when that last grew.
  std::size_t read_held_bytes = 0;
  Time read_held_since{};
  Time read_grew_at{};
  // Times a blocked reader or writer of this stream was woken (a test seam).
  std::atomic<std::uint64_t> wakeups{0};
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
// threads reach the core under a lock and wake the thread through its wake-up descriptor, only
// when they gave it something to send. After the datagrams it read in a turn, or its timers, the
// thread wakes just the blocked readers and writers whose own stream can move (between the
// batches of a turn, only readers with much to read); context ends reach waiters through the
// context's signal, never by polling.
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
  base::IoResult StreamRead(StreamHandleState& s, std::span<std::byte> buffer);
  base::IoResult StreamWrite(StreamHandleState& s, std::span<const std::byte> data);
  base::Status StreamCloseWrite(StreamHandleState& s);
  void StreamClose(StreamHandleState& s);
  void StreamCancelRead(StreamHandleState& s, std::uint64_t code);
  void StreamCancelWrite(StreamHandleState& s, std::uint64_t code);
  void StreamRelease(StreamHandleState& s);
  // Wakes the stream's blocked reader and writer so they see a new deadline.
  void NotifyStream(StreamHandleState& s);
  // Test seams: how often the stream's blocked reader or writer was woken, whether one of
  // them waits now, and how many threads wait on the connection as a whole.
  static std::uint64_t WakeupsOf(const Stream& stream);
  static bool StreamBlocked(const Stream& stream);
  static int ConnectionWaiters(const Connection& connection);
  // Times a connection-wide wait (a dial, an open at the stream limit, a close) was woken.
  static std::uint64_t ConnectionWakeups(const Connection& connection);

 private:
  void Run();
  // Hands a batch of received datagrams to the core in arrival order: the packets it can open
  // without the lock are opened first, then processed under one lock; open_ahead is false while
  // the connection closes.
  void Receive(std::span<ReceivedDatagram> batch,
               std::vector<ConnectionCore::OpenedDatagram>& opened, bool& open_ahead);
  void Wake();
  // Fires the signals the core's state calls for and wakes the application threads that wait
  // for something that became true; call without the lock.
  // busy: the connection is receiving; a blocked reader is woken then only when its stream's
  // turn to be read has come (ReaderDue), the rest once the connection goes quiet.
  void AfterEvents(bool busy = false);
  // Under the lock: the streams whose blocked reader or writer can go on (all of them once the
  // connection ends), taken off the waiting list, so each is woken once per batch.
  struct Ready {
    std::shared_ptr<StreamHandleState> stream;
    bool reader = false;
    bool writer = false;
  };
  void TakeReady(std::vector<Ready>& out, bool busy);
  // Under the lock, for a stream whose blocked reader could go on while the connection is busy:
  // whether to wake it now. It is woken for a good share of bytes (kWakeReadBytes), for the end
  // of its data, once its bytes stopped growing for a while (the peer's burst for it is over)
  // or have waited long enough; else it waits, so that many streams received at once are read
  // in fewer, larger reads rather than a wakeup per datagram each.
  bool ReaderDue(StreamHandleState& s, const StreamMap::ReadView& view, Time now);
  bool CanRead(const StreamHandleState& s, const StreamMap::ReadView& view) const;
  bool CanWrite(const StreamHandleState& s, const StreamMap::WriteView& view) const;
  bool EndedLocked() const;
  // Wakes what TakeReady found, and the connection-wide waiters when there are any; call
  // without the lock.
  void Notify(std::vector<Ready>& ready);
  // Under the lock: puts the stream on the waiting list.
  void AddWaiting(StreamHandleState& s);
  // Waits on cv (under lock) until pred holds, the deadline passes or ctx ends; ctx's end
  // reaches the wait through its signal.
  template <typename Pred>
  void WaitConnection(std::unique_lock<std::mutex>& lock, const base::ContextPtr& ctx, Pred pred);
  std::optional<base::Error> ConnectionErrorLocked() const;
  // What the connection-wide waits look at: they are woken only when it changed, not for every
  // batch, since hundreds may wait at the peer's stream limit while the streams open move data.
  struct WaitedState {
    std::uint64_t stream_limit = 0;
    bool handshake_complete = false;
    bool ended = false;
    bool close_flushed = false;
    bool operator==(const WaitedState&) const = default;
  };
  WaitedState WaitedStateLocked() const;
  // Under the lock: takes the bytes reads of s copied off the stream; whether that made a
  // window update due.
  bool SettleReadLocked(StreamHandleState& s, Time now);
  // Under the lock: the same for every stream, when a read left bytes to take off.
  void SettleReadsLocked(Time now);
  // Copies from the bytes an earlier read of s was lent ahead, if there are any; nullopt
  // when the read needs the connection.
  std::optional<std::size_t> ReadAhead(StreamHandleState& s, std::span<std::byte> buffer);

  std::shared_ptr<DatagramSocket> socket_;
  UdpAddress remote_;
  base::Wakeup wake_;
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> reads_unsettled_{false};  // a stream's read_unsettled may be above 0
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // the wait for a close to be flushed
  // The connection-wide waits bound by a context (a dial, an open at the stream limit), each on
  // its own, so that one whose context ends wakes alone, not every other waiter with it. The
  // opens wait apart, in a queue: only the first is woken when the limit moves, not hundreds
  // for the one stream that came free.
  struct ConnectionWaiter {
    std::condition_variable cv;
  };
  std::vector<std::shared_ptr<ConnectionWaiter>> context_waiters_;  // under the lock
  // The opens that wait at the peer's stream limit, in the order they came (under the lock).
  std::deque<std::shared_ptr<ConnectionWaiter>> open_waiters_;
  int connection_waiters_ = 0;
  WaitedState waited_state_;  // as the connection-wide waits were last woken for
  std::atomic<std::uint64_t> connection_wakeups_{0};
  // A blocked writer goes on once this much room is free (or all it still wants), not for
  // every acknowledged packet.
  std::size_t write_resume_ = 1;
  // With a blocked reader or writer, each once (StreamHandleState::listed).
  std::vector<std::weak_ptr<StreamHandleState>> waiting_streams_;
  bool reads_held_ = false;  // a blocked reader that could go on was left waiting
  std::unique_ptr<CryptoLayer> crypto_;
  std::unique_ptr<ConnectionCore> core_;
  bool stop_ = false;
  bool thread_done_ = false;
  bool close_flushed_ = false;  // a datagram built while closing has been sent
  std::map<std::uint64_t, std::weak_ptr<StreamHandleState>> streams_;
  std::vector<std::uint64_t> write_closed_ids_;
  std::unique_ptr<CongestionController> pending_controller_;
  bool controller_pending_ = false;
  RttTracer tracer_;
  std::optional<base::Error> err_;
  base::Signal done_;
};

}  // namespace quic::internal
