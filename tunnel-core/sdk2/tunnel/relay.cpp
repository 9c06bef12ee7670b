#include "relay.h"

#include <algorithm>
#include <array>
#include <future>

#include "internal/buffer/pool.h"
#include "message_writer.h"
#include "pkg/splice_pipe.h"
#include "pkg/tcp.h"
#include "sdk2/tunnel/pool/pool.h"

namespace tunnelcore::tunnel {
namespace {

// How a copy ended, and on which side a failure was.
struct CopyEnd {
  Status status = Ok();
  bool source_failed = false;
};

// Moves a source's data to a destination through a stage until the source ends or either
// fails: the stage takes what the source has (Fill) and writes it on (Drain).
template <typename Stage, typename Source, typename Destination>
CopyEnd Pump(Stage& stage, Destination& destination, Source& source,
             std::atomic<std::int64_t>* counter,
             const std::function<bool(const Error&)>& orderly_end) {
  CopyEnd end;
  for (;;) {
    IoResult r = stage.Fill(source);
    if (r.count > 0) {
      if (counter)
        counter->fetch_add(static_cast<std::int64_t>(r.count), std::memory_order_relaxed);
      if (auto st = stage.Drain(destination, r.count); !st) {
        end.status = st;
        break;
      }
    }
    if (r.error) {
      if (!r.error->IsEndOfData() && !(orderly_end && orderly_end(*r.error))) {
        end.status = std::unexpected(*r.error);
        end.source_failed = true;
      }
      break;
    }
  }
  return end;
}

// A pooled buffer the bytes are read into and written from.
class BufferStage {
 public:
  explicit BufferStage(std::size_t size) : buf_(buffer::GlobalPoolManager().Get(size)) {
    if (buf_.empty()) buf_ = buffer::Get32KB();
  }
  ~BufferStage() { buffer::Put(std::move(buf_)); }
  BufferStage(const BufferStage&) = delete;
  BufferStage& operator=(const BufferStage&) = delete;

  IoResult Fill(Reader& source) { return source.Read(std::span<std::byte>(buf_)); }
  Status Drain(Writer& destination, std::size_t count) {
    return WriteAll(destination, std::span<const std::byte>(buf_).first(count));
  }

 private:
  buffer::Buffer buf_;
};

// Several pooled buffers that one read of a TCP connection fills in turn, for a destination that
// keeps the bounds of its writes: each buffer's bytes are one write (one message), as if each
// buffer had been read on its own, and all of them go in one call. A source with much to send
// costs one read and one send for several messages.
class MessageBatchStage {
 public:
  static constexpr std::size_t kBuffers = 4;

  explicit MessageBatchStage(std::size_t size) {
    for (auto& b : bufs_) {
      b = buffer::GlobalPoolManager().Get(size);
      if (b.empty()) b = buffer::Get32KB();
    }
  }
  ~MessageBatchStage() {
    for (auto& b : bufs_) buffer::Put(std::move(b));
  }
  MessageBatchStage(const MessageBatchStage&) = delete;
  MessageBatchStage& operator=(const MessageBatchStage&) = delete;

  IoResult Fill(TcpConn& source) {
    std::array<std::span<std::byte>, kBuffers> into;
    for (std::size_t i = 0; i < kBuffers; ++i) into[i] = bufs_[i];
    return source.ReadScattered(into);
  }
  Status Drain(MessageWriter& destination, std::size_t count) {
    std::array<std::span<const std::byte>, kBuffers> parts;
    std::size_t n = 0;
    for (std::size_t i = 0; i < kBuffers && count > 0; ++i) {
      const std::size_t take = std::min(count, bufs_[i].size());
      parts[n++] = std::span<const std::byte>(bufs_[i]).first(take);
      count -= take;
    }
    return destination.WriteEach(std::span(parts).first(n));
  }

 private:
  std::array<buffer::Buffer, kBuffers> bufs_;
};

CopyEnd Copy(Writer& destination, Reader& source, std::atomic<std::int64_t>* counter,
             std::size_t size, const std::function<bool(const Error&)>& orderly_end) {
  // Between two TCP sockets the bytes need not pass through user space at all.
  auto* tcp_source = dynamic_cast<TcpConn*>(&source);
  auto* tcp_destination = dynamic_cast<TcpConn*>(&destination);
  if (tcp_source && tcp_destination) {
    if (auto pipe = SplicePipe::Open(size)) {
      const SigpipeHeld held;
      return Pump(*pipe, *tcp_destination, *tcp_source, counter, orderly_end);
    }
  }
  // Toward a destination of messages, one read of a TCP connection may fill several.
  if (auto* messages = dynamic_cast<MessageWriter*>(&destination); tcp_source && messages) {
    MessageBatchStage stage(size);
    return Pump(stage, *messages, *tcp_source, counter, orderly_end);
  }
  BufferStage stage(size);
  return Pump(stage, destination, source, counter, orderly_end);
}

// What both halves share.
struct RelayState {
  std::shared_ptr<Conn> local;
  std::shared_ptr<Conn> remote;
  RelayPolicy policy;
  std::atomic<bool> upload_complete{false};
  std::atomic<bool> failed{false};

  // Whichever half sees a failure first makes both sides abort.
  void Fail() {
    if (failed.exchange(true)) return;
    remote->Abort();
    local->Abort();
  }
  bool RemoteWriteClosed() const {
    return policy.remote_write_closed && policy.remote_write_closed->Fired();
  }
};

Status Upload(RelayState& s) {
  const CopyEnd end =
      Copy(*s.remote, *s.local, s.policy.upload_counter, s.policy.buffer_size, nullptr);
  if (end.status) {
    s.upload_complete.store(true);
    // The local application's end goes on, so a remote side that waits for it can answer and
    // end; the download still runs.
    (void)s.remote->CloseWrite();
  } else if (s.RemoteWriteClosed()) {
    // The remote side stopped taking our data: only the upload is over; the download tells
    // how the remote side ends.
  } else if (end.source_failed || !s.policy.remote_write_closed) {
    // The local side failed, or a write upstream failed on a path that cannot tell a stop from
    // a failure: the remote side must see a failure, not an end.
    s.Fail();
  }
  return end.status;
}

Status Download(RelayState& s) {
  const CopyEnd end = Copy(*s.local, *s.remote, s.policy.download_counter, s.policy.buffer_size,
                           s.policy.orderly_end);
  if (end.status) {
    // The remote side has ended its data: pass the end on, as a direct connection would, so
    // the local application can finish and end the upload.
    (void)s.local->CloseWrite();
  } else {
    s.Fail();
  }
  return end.status;
}

}  // namespace

RelayResult Relay(const std::shared_ptr<Conn>& local, const std::shared_ptr<Conn>& remote,
                  RelayPolicy policy) {
  auto state = std::make_shared<RelayState>();
  state->local = local;
  state->remote = remote;
  state->policy = std::move(policy);

  // No thread waits for the remote write side: when it closes early, a passed read deadline
  // wakes the upload's read without touching the download.
  Signal::CallbackId watch = 0;
  if (const Signal* closed = state->policy.remote_write_closed) {
    std::weak_ptr<RelayState> weak = state;
    watch = const_cast<Signal*>(closed)->OnFire([weak] {
      auto s = weak.lock();
      if (!s) return;
      if (!s->upload_complete.load()) s->local->SetReadDeadline(Clock::now());
      if (s->policy.remote_write_closed_seen) s->policy.remote_write_closed_seen();
    });
  }

  auto upload_done = std::make_shared<std::promise<Status>>();
  std::future<Status> upload_result = upload_done->get_future();
  pool::RelayHalves().Submit([state, done = upload_done] {
    Status st = Upload(*state);
    if (state->policy.upload_ended) state->policy.upload_ended(st);
    done->set_value(std::move(st));
  });

  RelayResult result;
  result.download = Download(*state);
  if (state->policy.download_ended) state->policy.download_ended(result.download);
  result.upload = upload_result.get();

  if (watch != 0) const_cast<Signal*>(state->policy.remote_write_closed)->Remove(watch);
  remote->Close();
  local->Close();
  return result;
}

}  // namespace tunnelcore::tunnel
