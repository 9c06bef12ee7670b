#include "connection/connection_driver.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace quic::internal {
namespace {

using base::Clock;
using base::Error;
using base::IoResult;

constexpr std::size_t kReceiveBatch = 64;
constexpr int kReceiveRounds = 4;
constexpr std::size_t kSendBatch = 64;
// Room for the largest datagram we accept (our max_udp_payload_size); anything longer is cut
// short and fails to open.
constexpr std::size_t kReceiveSlot = 2048;
// A blocked writer waits for at least this much room (or all it still wants).
constexpr std::size_t kWriteResume = 64 * 1024;
// A read is lent at least this much of what is readable; what its buffer leaves, the stream's
// next reads copy without the connection's lock. Window updates for it wait at most until it is
// read, or until the connection thread next looks.
constexpr std::size_t kReadAhead = 256 * 1024;
// While the connection is busy receiving, a blocked reader is woken at once for this much; less
// waits until its stream's bytes stop growing for kReadQuiet, at most kMaxReadHold, or until the
// connection goes quiet, so the reader takes it in fewer, larger reads.
constexpr std::size_t kWakeReadBytes = 64 * 1024;
constexpr Duration kReadQuiet = std::chrono::milliseconds(1);
constexpr Duration kMaxReadHold = std::chrono::milliseconds(5);
// On average one 1-RTT packet number in this many is left unused, against optimistic ACKs.
constexpr std::uint64_t kSkipPacketNumberEvery = 256;

Time Now() { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }

Clock::time_point FromRep(Clock::rep r) { return Clock::time_point(Clock::duration(r)); }

// Wakes a connection-wide wait when the context ends, for as long as it lives.
class ContextWatch {
 public:
  ContextWatch(const base::ContextPtr& ctx, std::function<void()> wake) : ctx_(ctx) {
    id_ = Listen().OnFire(std::move(wake));
  }
  ~ContextWatch() {
    if (id_ != 0) Listen().Remove(id_);
  }
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

 private:
  // A context hands out its signal read-only; listening changes only the callbacks.
  base::Signal& Listen() const { return const_cast<base::Signal&>(ctx_->Done()); }
  base::ContextPtr ctx_;
  base::Signal::CallbackId id_ = 0;
};

const char* TransportErrorName(std::uint64_t code) {
  static constexpr const char* kNames[] = {"NO_ERROR",
                                           "INTERNAL_ERROR",
                                           "CONNECTION_REFUSED",
                                           "FLOW_CONTROL_ERROR",
                                           "STREAM_LIMIT_ERROR",
                                           "STREAM_STATE_ERROR",
                                           "FINAL_SIZE_ERROR",
                                           "FRAME_ENCODING_ERROR",
                                           "TRANSPORT_PARAMETER_ERROR",
                                           "CONNECTION_ID_LIMIT_ERROR",
                                           "PROTOCOL_VIOLATION",
                                           "INVALID_TOKEN",
                                           "APPLICATION_ERROR",
                                           "CRYPTO_BUFFER_EXCEEDED",
                                           "KEY_UPDATE_ERROR",
                                           "AEAD_LIMIT_REACHED",
                                           "NO_VIABLE_PATH"};
  if (code < std::size(kNames)) return kNames[code];
  if (code >= 0x100 && code <= 0x1ff) return "CRYPTO_ERROR";
  return "transport error";
}

std::string Describe(const char* what, std::uint64_t code, const std::string& reason, bool remote) {
  std::string s = fmt::format("{} 0x{:x} ({})", what, code, remote ? "remote" : "local");
  if (!reason.empty()) s += ": " + reason;
  return s;
}

bool RandomBytes(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Error ErrorFor(const CloseReason& r) {
  using S = CloseReason::Source;
  switch (r.source) {
    case S::kLocalApplication:
      return Error(Describe("Application error", r.code, r.reason, false), Error::Kind::kClosed);
    case S::kRemoteApplication:
      return Error(Describe("Application error", r.code, r.reason, true), Error::Kind::kReset);
    case S::kLocalTransport:
      return Error(Describe(TransportErrorName(r.code), r.code, r.reason, false));
    case S::kRemoteTransport:
      return Error(Describe(TransportErrorName(r.code), r.code, r.reason, true),
                   Error::Kind::kReset);
    case S::kIdleTimeout:
      return Error("timeout: no recent network activity", Error::Kind::kTimeout);
    case S::kHandshakeTimeout:
      return Error("timeout: handshake did not complete in time", Error::Kind::kTimeout);
    case S::kStatelessReset:
      return Error("received a stateless reset", Error::Kind::kReset);
    case S::kVersionNegotiation:
      return Error("no compatible QUIC version found", Error::Kind::kRefused);
  }
  return Error("connection closed");
}

ConnectionDriver::ConnectionDriver(std::shared_ptr<DatagramSocket> socket, UdpAddress remote)
    : socket_(std::move(socket)), remote_(remote) {}

ConnectionDriver::~ConnectionDriver() { Shutdown(); }

base::Result<std::unique_ptr<Connection>> ConnectionDriver::Dial(
    std::shared_ptr<DatagramSocket> socket, const UdpAddress& remote, const Options& options,
    const base::ContextPtr& ctx, const CryptoFactory& factory) {
  if (!socket) return base::Fail("quic: no datagram socket");
  if (auto e = ctx->Err()) return std::unexpected(*e);
  auto d = std::make_shared<ConnectionDriver>(std::move(socket), remote);
  if (!d->wake_.Valid()) return base::Fail("quic: eventfd failed");
  std::array<std::byte, 8> dcid, scid, seed;
  if (!RandomBytes(dcid) || !RandomBytes(scid) || !RandomBytes(seed)) {
    return base::Fail("quic: no random connection IDs");
  }
  auto crypto = factory(options, dcid, scid);
  if (!crypto) return std::unexpected(crypto.error());
  d->crypto_ = std::move(*crypto);
  PacketNumberSkipping skipping{0, kSkipPacketNumberEvery};
  std::memcpy(&skipping.seed, seed.data(), seed.size());
  d->core_ = std::make_unique<ConnectionCore>(options, *d->crypto_, dcid, scid, Now(), skipping);

  d->write_resume_ =
      std::max<std::size_t>(1, std::min(kWriteResume, options.stream_send_buffer / 4));
  d->thread_ = std::thread([raw = d.get()] { raw->Run(); });

  // Wait for the handshake, the connection's end or the context's.
  std::optional<Error> failure;
  {
    std::unique_lock lock(d->mu_);
    d->WaitConnection(lock, ctx, [&] {
      return d->core_->HandshakeComplete() || d->core_->Closing() || d->core_->Ended() ||
             d->thread_done_;
    });
    if (!d->core_->HandshakeComplete() || d->core_->Closing()) {
      if (auto e = d->ConnectionErrorLocked()) {
        failure = *e;
      } else if (auto ce = ctx->Err()) {
        failure = *ce;
      } else {
        failure = Error("quic: connection ended during the handshake");
      }
    }
  }
  if (failure) {
    d->Shutdown();
    return std::unexpected(*failure);
  }
  return std::unique_ptr<Connection>(new Connection(std::move(d)));
}

std::optional<Error> ConnectionDriver::ConnectionErrorLocked() const {
  if (err_) return err_;
  if (core_ && core_->ClosedBecause()) return ErrorFor(*core_->ClosedBecause());
  return std::nullopt;
}

std::optional<Error> ConnectionDriver::Err() const {
  std::lock_guard lock(mu_);
  return ConnectionErrorLocked();
}

void ConnectionDriver::Wake() {
  if (wake_pending_.exchange(true)) return;
  wake_.Notify();
}

void ConnectionDriver::NotifyStream(StreamHandleState& s) {
  { std::lock_guard lock(mu_); }
  s.read_cv.notify_all();
  s.write_cv.notify_all();
}

std::uint64_t ConnectionDriver::WakeupsOf(const Stream& stream) {
  return stream.state_->wakeups.load();
}

bool ConnectionDriver::StreamBlocked(const Stream& stream) {
  std::lock_guard lock(stream.driver_->mu_);
  return stream.state_->read_waiting || stream.state_->write_waiting;
}

int ConnectionDriver::ConnectionWaiters(const Connection& connection) {
  std::lock_guard lock(connection.driver_->mu_);
  return connection.driver_->connection_waiters_;
}

std::uint64_t ConnectionDriver::ConnectionWakeups(const Connection& connection) {
  return connection.driver_->connection_wakeups_.load();
}

ConnectionDriver::WaitedState ConnectionDriver::WaitedStateLocked() const {
  return WaitedState{core_->PeerBidiStreamLimit(), core_->HandshakeComplete(), EndedLocked(),
                     close_flushed_};
}

template <typename Pred>
void ConnectionDriver::WaitConnection(std::unique_lock<std::mutex>& lock,
                                      const base::ContextPtr& ctx, Pred pred) {
  if (pred() || ctx->Ended()) return;
  // Registered without the lock: a context that has ended already runs the callback at once,
  // and the callback takes the lock. Removing it needs no care: the signal runs callbacks
  // outside its own lock and Remove does not wait for one that runs.
  lock.unlock();
  auto waiter = std::make_shared<ConnectionWaiter>();
  std::weak_ptr<ConnectionDriver> weak = weak_from_this();
  ContextWatch watch(ctx, [weak, waiter] {
    if (auto self = weak.lock()) {
      { std::lock_guard l(self->mu_); }
      waiter->cv.notify_one();
    }
  });
  lock.lock();
  ++connection_waiters_;
  context_waiters_.push_back(waiter);
  while (!pred() && !ctx->Ended()) {
    waiter->cv.wait(lock);
    connection_wakeups_.fetch_add(1, std::memory_order_relaxed);
  }
  std::erase(context_waiters_, waiter);
  --connection_waiters_;
}

bool ConnectionDriver::EndedLocked() const {
  return core_->Closing() || core_->Ended() || thread_done_;
}

bool ConnectionDriver::CanRead(const StreamHandleState& s, const StreamMap::ReadView& view) const {
  return s.released || EndedLocked() || view.readable;
}

bool ConnectionDriver::CanWrite(const StreamHandleState& s,
                                const StreamMap::WriteView& view) const {
  if (EndedLocked() || view.closed) return true;
  return view.space >= std::min(s.write_wanted, write_resume_);
}

void ConnectionDriver::AddWaiting(StreamHandleState& s) {
  if (s.listed) return;
  auto it = streams_.find(s.id);
  if (it == streams_.end()) return;
  s.listed = true;
  waiting_streams_.push_back(it->second);
}

bool ConnectionDriver::ReaderDue(StreamHandleState& s, const StreamMap::ReadView& view, Time now) {
  if (EndedLocked() || s.released || view.complete) return true;
  const std::size_t bytes = view.bytes;
  if (bytes >= kWakeReadBytes) return true;
  if (s.read_held_bytes == 0) {
    s.read_held_since = now;
    s.read_grew_at = now;
  } else if (bytes != s.read_held_bytes) {
    s.read_grew_at = now;
  }
  s.read_held_bytes = bytes;
  return now - s.read_grew_at >= kReadQuiet || now - s.read_held_since >= kMaxReadHold;
}

void ConnectionDriver::TakeReady(std::vector<Ready>& out, bool busy) {
  const Time now = busy ? Now() : Time{};
  reads_held_ = false;
  for (std::size_t i = 0; i < waiting_streams_.size();) {
    std::shared_ptr<StreamHandleState> s = waiting_streams_[i].lock();
    if (s) {
      bool reader = false;
      if (s->read_waiting) {
        const StreamMap::ReadView view = core_->StreamReading(s->id);
        reader = CanRead(*s, view);
        if (reader && busy && !ReaderDue(*s, view, now)) {
          reader = false;
          reads_held_ = true;
        }
      }
      const bool writer = s->write_waiting && CanWrite(*s, core_->StreamWriting(s->id));
      if (reader) {
        s->read_waiting = false;
        s->read_held_bytes = 0;
      }
      if (writer) s->write_waiting = false;
      if (reader || writer) out.push_back(Ready{s, reader, writer});
    }
    if (!s || (!s->read_waiting && !s->write_waiting)) {
      if (s) s->listed = false;
      waiting_streams_[i] = std::move(waiting_streams_.back());
      waiting_streams_.pop_back();
    } else {
      ++i;
    }
  }
}

void ConnectionDriver::Notify(std::vector<Ready>& ready) {
  for (auto& r : ready) {
    if (r.reader) r.stream->read_cv.notify_one();
    if (r.writer) r.stream->write_cv.notify_one();
  }
  ready.clear();
}

void ConnectionDriver::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (core_ && !core_->Closing()) core_->CloseWithError(0, "", Now());
    stop_ = true;
  }
  Wake();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  AfterEvents();
}

void ConnectionDriver::AfterEvents(bool busy) {
  bool ended = false;
  bool connection_waiters = false;
  RttTracer tracer;
  // Per thread, so the connection thread reuses their storage and other callers cannot race it.
  thread_local std::vector<std::shared_ptr<StreamHandleState>> fire;
  thread_local std::vector<Ready> ready;
  thread_local std::vector<ConnectionCore::RttSample> rtt_updates;
  thread_local std::vector<std::shared_ptr<ConnectionWaiter>> waiters;
  {
    std::lock_guard lock(mu_);
    if (!core_) return;
    for (std::uint64_t id : write_closed_ids_) {
      auto it = streams_.find(id);
      if (it == streams_.end()) continue;
      if (auto s = it->second.lock()) fire.push_back(std::move(s));
    }
    write_closed_ids_.clear();
    if (EndedLocked() && !done_.Fired()) {
      ended = true;
      std::optional<Error> err = ConnectionErrorLocked();
      err_ = err ? *err : Error("quic: connection ended");
      for (auto& [id, weak] : streams_) {
        if (auto s = weak.lock()) fire.push_back(std::move(s));
      }
    }
    TakeReady(ready, busy);
    const WaitedState waited = WaitedStateLocked();
    connection_waiters = connection_waiters_ > 0 && waited != waited_state_;
    if (connection_waiters || ended) waiters = context_waiters_;
    // Of the opens at the stream limit only the first looks when the limit moved; all of them
    // when the connection ended.
    if (!open_waiters_.empty()) {
      if (ended) {
        waiters.insert(waiters.end(), open_waiters_.begin(), open_waiters_.end());
      } else if (waited.stream_limit != waited_state_.stream_limit) {
        waiters.push_back(open_waiters_.front());
      }
    }
    waited_state_ = waited;
    core_->TakeRttUpdates(rtt_updates);
    if (!rtt_updates.empty()) tracer = tracer_;
  }
  for (auto& s : fire) s->write_closed.Fire();
  fire.clear();
  Notify(ready);
  if (tracer) {
    for (const auto& u : rtt_updates) tracer(RttStatistics{u.smoothed, u.min, u.latest});
  }
  if (ended) done_.Fire();
  if (connection_waiters || ended) cv_.notify_all();
  for (const auto& w : waiters) w->cv.notify_one();
  waiters.clear();
}

void ConnectionDriver::Run() {
  std::vector<std::array<std::byte, 1500>> send_bufs(kSendBatch);
  std::array<std::span<std::byte>, kSendBatch> outgoing;
  std::vector<std::byte> receive_storage(kReceiveBatch * kReceiveSlot);
  std::array<ReceivedDatagram, kReceiveBatch> received;
  for (std::size_t i = 0; i < kReceiveBatch; ++i) {
    received[i].buffer = std::span(receive_storage).subspan(i * kReceiveSlot, kReceiveSlot);
  }
  std::vector<ConnectionCore::OpenedDatagram> opened(kReceiveBatch);
  const int fd = socket_->PollHandle();
  for (;;) {
    std::size_t batch = 0;
    Time deadline = kNever;
    bool exit = false;
    bool stopping = false;
    bool closing = false;
    bool write_closed_events = false;
    bool reads_held = false;
    {
      std::lock_guard lock(mu_);
      Time now = Now();
      closing = core_->Closing();
      reads_held = reads_held_;
      if (controller_pending_) {
        core_->Recovery().SetController(std::move(pending_controller_));
        controller_pending_ = false;
      }
      // Bytes read from what reads were lent ahead: their window updates go out with this batch.
      SettleReadsLocked(now);
      for (auto id : core_->TakeWriteClosedEvents()) write_closed_ids_.push_back(id);
      write_closed_events = !write_closed_ids_.empty();
      while (batch < kSendBatch) {
        std::size_t n = core_->NextDatagram(send_bufs[batch], now);
        if (n == 0) break;
        outgoing[batch] = std::span(send_bufs[batch]).first(n);
        ++batch;
      }
      deadline = core_->NextDeadline();
      stopping = stop_;
      exit = core_->Ended() || (stop_ && core_->Closing() && batch == 0);
      if (exit) thread_done_ = true;
    }
    for (std::size_t i = 0; i < batch;) {
      // A failed send is a lost datagram; recovery deals with it.
      auto sent = socket_->WriteBatchTo(std::span(outgoing).subspan(i, batch - i), remote_);
      i += sent && *sent > 0 ? *sent : 1;
    }
    if (closing && batch > 0) {
      std::lock_guard lock(mu_);
      close_flushed_ = true;
    }
    // Sending changes nothing a stream waits for, but a flushed close, the end or a sending
    // side the peer stopped does (its signal fires now, not with the next datagram).
    if (closing || exit || write_closed_events) AfterEvents();
    if (exit) return;
    if (batch == kSendBatch || (stopping && batch > 0)) continue;  // more to send first

    // To the nanosecond: a spread burst's next packet is due in well under a millisecond, and a
    // wait rounded up to whole milliseconds would cap the connection at a burst per millisecond.
    Duration timeout(-1);
    if (deadline != kNever) {
      timeout = std::clamp<Duration>(deadline - Now(), Duration::zero(), std::chrono::seconds(60));
    }
    bool readable = false;
    std::size_t arrived = 0;
    bool open_ahead = !closing;
    if (fd >= 0) {
      // Datagrams the socket holds already are there to read whatever the descriptor says.
      const bool held = socket_->Buffered();
      base::Readiness ready =
          base::WaitReady(fd, POLLIN, &wake_, held || reads_held ? Duration::zero() : timeout);
      if (!held && reads_held && (ready.events & (POLLIN | POLLERR | POLLHUP)) == 0 &&
          !ready.woken) {
        // The connection goes quiet: the readers left waiting for more take what there is.
        AfterEvents();
        ready = base::WaitReady(fd, POLLIN, &wake_, timeout);
      }
      readable = held || (ready.events & (POLLIN | POLLERR | POLLHUP)) != 0;
      if (ready.woken) wake_pending_.store(false);
    } else {
      // A socket without a descriptor: wait in ReadBatch, briefly, so wakeups stay prompt.
      readable = true;
      wake_pending_.store(false);
    }
    if (readable) {
      Clock::time_point read_deadline =
          fd >= 0 ? Clock::time_point{} : Clock::now() + std::chrono::milliseconds(1);
      socket_->SetReadDeadline(read_deadline);
      // Gather what is waiting, a batch at a time, each handed to the core under one lock; up to
      // kReceiveRounds batches before the next send, so that one ACK covers them all.
      for (int round = 0; round < kReceiveRounds; ++round) {
        std::size_t count = 0;
        bool drained = false;
        while (count < kReceiveBatch) {
          const std::size_t room = kReceiveBatch - count;
          auto n = socket_->ReadBatch(std::span(received).subspan(count));
          if (!n || *n == 0) {
            drained = true;
            break;
          }
          count += *n;
          if (fd < 0) socket_->SetReadDeadline(Clock::time_point{});
          // A short batch has drained the socket; one at a time is all some sockets give.
          if (*n > 1 && *n < room) {
            drained = true;
            break;
          }
        }
        arrived += count;
        Receive(std::span(received).first(count), opened, open_ahead);
        if (drained) break;
        AfterEvents(true);  // readers whose turn has come start while the next batch is read
      }
    }
    bool timer = false;
    {
      std::lock_guard lock(mu_);
      Time now = Now();
      Time d = core_->NextDeadline();
      timer = d != kNever && now >= d;
      if (timer) core_->OnTimer(now);
    }
    // Without a descriptor the thread cannot tell when the socket goes quiet: every reader that
    // can go on is woken with the turn's last batch.
    if (arrived > 0 || timer) {
      AfterEvents(/*busy=*/arrived > 0 && fd >= 0);
    } else if (reads_held) {
      // Nothing came this turn: the readers held back take what there is.
      AfterEvents();
    }
  }
}

void ConnectionDriver::Receive(std::span<ReceivedDatagram> batch,
                               std::vector<ConnectionCore::OpenedDatagram>& opened,
                               bool& open_ahead) {
  auto from_peer = [&](const ReceivedDatagram& d) { return d.from == remote_; };
  std::size_t i = 0;
  while (i < batch.size()) {
    // Opened without the lock up to the first datagram the core must see whole; only this
    // thread uses the keys.
    std::size_t end = i;
    for (; open_ahead && end < batch.size(); ++end) {
      ReceivedDatagram& d = batch[end];
      if (from_peer(d) && !core_->OpenDatagram(d.buffer.first(d.size), opened[end])) break;
    }
    // While the connection closes, every datagram goes to OnDatagram, which answers it.
    const std::size_t last = open_ahead ? std::min(end + 1, batch.size()) : batch.size();
    std::lock_guard lock(mu_);
    const Time now = Now();
    for (; i < last; ++i) {
      ReceivedDatagram& d = batch[i];
      if (!from_peer(d)) continue;
      if (i < end) {
        core_->ProcessOpened(opened[i], now);
      } else {
        core_->OnDatagram(d.buffer.first(d.size), now);
      }
    }
    open_ahead = !core_->Closing();
  }
}

base::Result<std::shared_ptr<Stream>> ConnectionDriver::OpenStreamSync(
    const base::ContextPtr& ctx) {
  base::Result<std::shared_ptr<Stream>> out = base::Fail("quic: connection ended");
  // Opens that wait at the peer's stream limit get their streams in the order they came, and
  // only the first of them looks each time the limit moves: a newcomer opens at once only while
  // none waits, and the one that got a stream hands the turn on.
  std::shared_ptr<ConnectionWaiter> waiter;
  std::optional<ContextWatch> watch;
  std::shared_ptr<ConnectionWaiter> next;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (auto e = ConnectionErrorLocked(); e && core_->Closing()) {
        out = std::unexpected(*e);
        break;
      }
      if (thread_done_) break;
      if (open_waiters_.empty() || open_waiters_.front() == waiter) {
        if (auto id = core_->OpenStream()) {
          auto state = std::make_shared<StreamHandleState>(*id);
          streams_[*id] = state;
          out = std::shared_ptr<Stream>(new Stream(shared_from_this(), std::move(state)));
          break;
        }
      }
      if (auto e = ctx->Err()) {
        out = std::unexpected(*e);
        break;
      }
      Wake();  // a STREAMS_BLOCKED may be due
      if (!waiter) {
        // Watched without the lock: a context that has ended already runs the callback at
        // once, and the callback takes the lock.
        lock.unlock();
        waiter = std::make_shared<ConnectionWaiter>();
        std::weak_ptr<ConnectionDriver> weak = weak_from_this();
        watch.emplace(ctx, [weak, w = waiter] {
          if (auto self = weak.lock()) {
            { std::lock_guard l(self->mu_); }
            w->cv.notify_one();
          }
        });
        lock.lock();
        open_waiters_.push_back(waiter);
        ++connection_waiters_;
        continue;  // the limit may have moved meanwhile
      }
      waiter->cv.wait(lock);
      connection_wakeups_.fetch_add(1, std::memory_order_relaxed);
    }
    if (waiter) {
      const bool first = open_waiters_.front() == waiter;
      std::erase(open_waiters_, waiter);
      --connection_waiters_;
      if (first && !open_waiters_.empty()) next = open_waiters_.front();
    }
  }
  if (next) next->cv.notify_one();
  return out;
}

void ConnectionDriver::CloseWithError(std::uint64_t code, const std::string& reason) {
  bool was_closing = false;
  {
    std::lock_guard lock(mu_);
    was_closing = core_->Closing() || core_->Ended();
    core_->CloseWithError(code, reason, Now());
  }
  Wake();
  AfterEvents();
  // Return once the CONNECTION_CLOSE is on the wire, so a caller that closes the socket right
  // after does not swallow it; bounded, since a dead socket must not hold the caller.
  if (was_closing || thread_.get_id() == std::this_thread::get_id()) return;
  std::unique_lock lock(mu_);
  ++connection_waiters_;
  cv_.wait_for(lock, std::chrono::milliseconds(200),
               [this] { return close_flushed_ || thread_done_ || core_->Ended(); });
  --connection_waiters_;
}

void ConnectionDriver::SetCongestionController(std::unique_ptr<CongestionController> c) {
  {
    std::lock_guard lock(mu_);
    pending_controller_ = std::move(c);
    controller_pending_ = true;
  }
  Wake();
}

RttStatistics ConnectionDriver::Rtt() const {
  std::lock_guard lock(mu_);
  const RttStats& r = core_->Rtt();
  return RttStatistics{r.SmoothedRTT(), r.MinRTT(), r.LatestRTT()};
}

void ConnectionDriver::SetRttTracer(RttTracer tracer) {
  std::lock_guard lock(mu_);
  tracer_ = std::move(tracer);
}

bool ConnectionDriver::SettleReadLocked(StreamHandleState& s, Time now) {
  const std::size_t n = s.read_unsettled.exchange(0);
  return n > 0 && core_->StreamEndRead(s.id, n, now).credit_due;
}

void ConnectionDriver::SettleReadsLocked(Time now) {
  if (!reads_unsettled_.exchange(false)) return;
  for (auto& [id, weak] : streams_) {
    if (auto s = weak.lock()) SettleReadLocked(*s, now);
  }
}

std::optional<std::size_t> ConnectionDriver::ReadAhead(StreamHandleState& s,
                                                       std::span<std::byte> buffer) {
  if (s.read_ahead.size() == 0) return std::nullopt;
  if (s.read_stopped) {
    s.read_ahead = {};
    return std::nullopt;
  }
  const std::size_t n = s.read_ahead.CopyTo(buffer, s.read_ahead_used);
  s.read_ahead_used += n;
  s.read_unsettled.fetch_add(n);
  if (s.read_ahead_used < s.read_ahead.size()) {
    reads_unsettled_.store(true);
    return n;
  }
  // All of it read: taken off the stream now, so its window is announced as without a lease.
  s.read_ahead = {};
  bool credit_due = false;
  {
    std::lock_guard lock(mu_);
    credit_due = SettleReadLocked(s, Now());
  }
  if (credit_due) Wake();
  return n;
}

IoResult ConnectionDriver::StreamRead(StreamHandleState& s, std::span<std::byte> buffer) {
  if (buffer.empty()) return IoResult::Done(0);
  std::lock_guard turn(s.read_turn);
  if (auto n = ReadAhead(s, buffer)) return IoResult::Done(*n);
  std::unique_lock lock(mu_);
  for (;;) {
    // The bytes are lent out under the lock and copied without it, so the connection thread
    // goes on with the next datagrams meanwhile. A small buffer is lent up to kReadAhead, so
    // that the reads after it copy without the lock.
    const bool credit_due = SettleReadLocked(s, Now());
    if (auto lease = core_->StreamBeginRead(s.id, std::max(buffer.size(), kReadAhead));
        lease.bytes.size() > 0) {
      lock.unlock();
      const std::size_t n = lease.bytes.CopyTo(buffer);
      s.read_unsettled.fetch_add(n);
      if (n < lease.bytes.size()) {
        s.read_ahead = std::move(lease.bytes);
        s.read_ahead_used = n;
        reads_unsettled_.store(true);
      } else {
        lock.lock();
        const bool due = SettleReadLocked(s, Now());
        lock.unlock();
        if (due) Wake();
      }
      // The thread has work only when a read freed enough window to announce.
      if (credit_due) Wake();
      return IoResult::Done(n);
    }
    if (credit_due) Wake();
    auto r = core_->StreamRead(s.id, {}, Now());
    if (r.fin) return IoResult::Failed(base::EndOfData());
    if (r.reset_code) {
      return IoResult::Failed(
          Error(fmt::format("stream {} was reset with error code {}", s.id, *r.reset_code),
                Error::Kind::kReset));
    }
    if (core_->Closing() || thread_done_) {
      auto e = ConnectionErrorLocked();
      return IoResult::Failed(e ? *e : Error("quic: connection ended"));
    }
    if (s.released) return IoResult::Failed(base::ClosedConn());
    if (core_->StreamReadCanceled(s.id)) {
      return IoResult::Failed(
          Error(fmt::format("stream {} canceled read", s.id), Error::Kind::kCanceled));
    }
    auto deadline = FromRep(s.read_deadline.load());
    if (Clock::now() >= deadline) return IoResult::Failed(base::DeadlineExceeded());
    s.read_waiting = true;
    AddWaiting(s);
    if (deadline == Clock::time_point::max()) {
      s.read_cv.wait(lock);
    } else {
      s.read_cv.wait_until(lock, deadline);
    }
    s.read_waiting = false;
    s.wakeups.fetch_add(1, std::memory_order_relaxed);
  }
}

IoResult ConnectionDriver::StreamWrite(StreamHandleState& s, std::span<const std::byte> data) {
  std::size_t done = 0;
  std::lock_guard turn(s.write_turn);
  std::unique_lock lock(mu_);
  while (done < data.size()) {
    if (core_->Closing() || thread_done_) {
      auto e = ConnectionErrorLocked();
      return IoResult::Failed(e ? *e : Error("quic: connection ended"), done);
    }
    if (auto code = core_->StreamStopSendingCode(s.id)) {
      return IoResult::Failed(
          Error(fmt::format("stream {} was stopped by the peer with error code {}", s.id, *code),
                Error::Kind::kReset),
          done);
    }
    if (core_->StreamWriteClosed(s.id)) return IoResult::Failed(base::ClosedConn(), done);
    // Room is lent out under the lock and filled without it, so the connection thread goes on
    // meanwhile; a sending side reset or closed in between takes nothing, which the checks above
    // report on the next turn.
    if (auto room = core_->StreamBeginWrite(s.id, data.size() - done); room.size() > 0) {
      lock.unlock();
      const std::size_t copied = room.CopyFrom(data.subspan(done));
      lock.lock();
      // A stream already queued for sending is sent as soon as the connection may: only new
      // work needs the thread woken.
      const bool queued = core_->StreamQueuedForSending(s.id);
      const std::size_t n = core_->StreamEndWrite(s.id, copied);
      done += n;
      if (n > 0 && !queued) Wake();
      continue;
    }
    auto deadline = FromRep(s.write_deadline.load());
    if (Clock::now() >= deadline) {
      return IoResult::Failed(base::DeadlineExceeded(), done);
    }
    s.write_waiting = true;
    s.write_wanted = data.size() - done;
    AddWaiting(s);
    if (deadline == Clock::time_point::max()) {
      s.write_cv.wait(lock);
    } else {
      s.write_cv.wait_until(lock, deadline);
    }
    s.write_waiting = false;
    s.wakeups.fetch_add(1, std::memory_order_relaxed);
  }
  return IoResult::Done(done);
}

base::Status ConnectionDriver::StreamCloseWrite(StreamHandleState& s) {
  {
    std::lock_guard lock(mu_);
    core_->StreamFinish(s.id);
  }
  Wake();
  s.write_closed.Fire();
  return {};
}

void ConnectionDriver::StreamClose(StreamHandleState& s) {
  {
    std::lock_guard lock(mu_);
    core_->StreamFinish(s.id);
    core_->StreamCancelRead(s.id, 0);
    s.released = true;
  }
  s.read_stopped = true;
  Wake();
  s.write_closed.Fire();
  NotifyStream(s);
}

void ConnectionDriver::StreamCancelRead(StreamHandleState& s, std::uint64_t code) {
  {
    std::lock_guard lock(mu_);
    core_->StreamCancelRead(s.id, code);
  }
  s.read_stopped = true;
  Wake();
  NotifyStream(s);
}

void ConnectionDriver::StreamCancelWrite(StreamHandleState& s, std::uint64_t code) {
  bool closed;
  {
    std::lock_guard lock(mu_);
    core_->StreamCancelWrite(s.id, code);
    closed = core_->StreamWriteClosed(s.id);
  }
  Wake();
  if (closed) s.write_closed.Fire();
  NotifyStream(s);
}

void ConnectionDriver::StreamRelease(StreamHandleState& s) {
  {
    std::lock_guard lock(mu_);
    core_->StreamFinish(s.id);
    core_->StreamCancelRead(s.id, 0);
    core_->StreamRelease(s.id);
    streams_.erase(s.id);
  }
  Wake();
}

}  // namespace quic::internal

namespace quic {

using internal::ConnectionDriver;

Connection::Connection(std::shared_ptr<ConnectionDriver> driver) : driver_(std::move(driver)) {}
Connection::~Connection() { driver_->Shutdown(); }
base::Result<std::shared_ptr<Stream>> Connection::OpenStreamSync(const base::ContextPtr& ctx) {
  return driver_->OpenStreamSync(ctx);
}
void Connection::CloseWithError(std::uint64_t code, const std::string& reason) {
  driver_->CloseWithError(code, reason);
}
void Connection::SetCongestionController(std::unique_ptr<CongestionController> c) {
  driver_->SetCongestionController(std::move(c));
}
RttStatistics Connection::Rtt() const { return driver_->Rtt(); }
void Connection::SetRttTracer(RttTracer tracer) { driver_->SetRttTracer(std::move(tracer)); }
UdpAddress Connection::RemoteAddress() const { return driver_->Remote(); }
const base::Signal& Connection::Done() const { return driver_->Done(); }
std::optional<base::Error> Connection::Err() const { return driver_->Err(); }

Stream::Stream(std::shared_ptr<ConnectionDriver> driver,
               std::shared_ptr<internal::StreamHandleState> state)
    : driver_(std::move(driver)), state_(std::move(state)) {}
Stream::~Stream() { driver_->StreamRelease(*state_); }
std::uint64_t Stream::Id() const { return state_->id; }
base::IoResult Stream::Read(std::span<std::byte> b) { return driver_->StreamRead(*state_, b); }
base::IoResult Stream::Write(std::span<const std::byte> d) {
  return driver_->StreamWrite(*state_, d);
}
base::Status Stream::CloseWrite() { return driver_->StreamCloseWrite(*state_); }
void Stream::Close() { driver_->StreamClose(*state_); }
void Stream::CancelRead(std::uint64_t code) { driver_->StreamCancelRead(*state_, code); }
void Stream::CancelWrite(std::uint64_t code) { driver_->StreamCancelWrite(*state_, code); }
void Stream::Abort() {
  driver_->StreamCancelWrite(*state_, 0);
  driver_->StreamCancelRead(*state_, 0);
}
void Stream::SetReadDeadline(base::Clock::time_point d) {
  state_->read_deadline.store(d.time_since_epoch().count());
  driver_->NotifyStream(*state_);
}
void Stream::SetWriteDeadline(base::Clock::time_point d) {
  state_->write_deadline.store(d.time_since_epoch().count());
  driver_->NotifyStream(*state_);
}
std::string Stream::LocalAddress() const { return driver_->LocalAddress(); }
std::string Stream::RemoteAddress() const { return driver_->Remote().ToString(); }
const base::Signal& Stream::WriteClosed() const { return state_->write_closed; }

}  // namespace quic
