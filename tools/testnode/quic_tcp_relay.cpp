#include "tools/testnode/quic_tcp_relay.h"

#include <vector>

namespace testnode {
namespace {

constexpr std::uint64_t kQueueLimit = 4u << 20;  // per direction
// A reader that had to wait goes on once the queue fell this low, so it wakes for a batch of
// room rather than for every packet sent.
constexpr std::uint64_t kResumeBelow = kQueueLimit / 2;
// Client bytes that wake the target's writer at once.
constexpr std::size_t kWakeBatch = 64 * 1024;

}  // namespace

bool QuicTcpRelay::Attach(std::shared_ptr<tunnelcore::TcpConn> target) {
  std::lock_guard lock(mu_);
  if (aborted_) return false;
  target_ = std::move(target);
  users_ = 1;
  return true;
}

void QuicTcpRelay::Enter() {
  std::lock_guard lock(mu_);
  ++users_;
}

void QuicTcpRelay::Leave() {
  std::lock_guard lock(mu_);
  if (--users_ == 0 && target_) target_->Close();
}

void QuicTcpRelay::Abort() {
  {
    std::lock_guard lock(mu_);
    aborted_ = true;
    up_.clear();
    down_.clear();
    down_bytes_ = 0;
    // Wakes a thread blocked on the socket; the object lives on until the last user leaves.
    if (target_) target_->Close();
  }
  up_cv_.notify_all();
  down_cv_.notify_all();
}

void QuicTcpRelay::FromClient(QuicNodeStream& s, std::string_view bytes, bool fin) {
  std::uint64_t held = 0;
  bool wake = false;
  Poster flush;
  {
    std::lock_guard lock(mu_);
    if (aborted_ || up_end_) return;
    up_.append(bytes);
    if (fin) up_end_ = true;
    held = up_.size() + up_writing_;
    if (writer_waiting_) {
      // The node hands over a packet's worth at a time: a waiting writer is woken for a batch,
      // or at the end of the node's turn by a task, not for every packet.
      if (fin || up_.size() >= kWakeBatch || !poster_) {
        wake = true;
        writer_waiting_ = false;
      } else if (!flush_posted_) {
        flush_posted_ = true;
        flush = poster_;
      }
    }
  }
  if (wake) up_cv_.notify_one();
  if (flush) flush([self = shared_from_this()](QuicNodeStream&) { self->FlushUp(); });
  s.SetHeld(held);
}

void QuicTcpRelay::FlushUp() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    flush_posted_ = false;
    wake = writer_waiting_ && (!up_.empty() || up_end_);
    if (wake) writer_waiting_ = false;
  }
  if (wake) up_cv_.notify_one();
}

void QuicTcpRelay::ClientReset(QuicNodeStream& s) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    up_.clear();
    up_end_ = true;
    wake = writer_waiting_;
    writer_waiting_ = false;
  }
  if (wake) up_cv_.notify_one();
  s.SetHeld(0);
}

void QuicTcpRelay::Sent(QuicNodeStream& s) { StreamQueueChanged(s); }

void QuicTcpRelay::StreamQueueChanged(QuicNodeStream& s) {
  // Runs for every packet the node sends: the lock is taken only for a reader that waits.
  const std::uint64_t unsent = s.Unsent();
  down_unsent_.store(unsent);
  if (unsent >= kResumeBelow || !reader_waiting_.load()) return;
  {
    std::lock_guard lock(mu_);
    if (down_bytes_ + unsent >= kResumeBelow) return;
    reader_waiting_.store(false);
  }
  down_cv_.notify_one();
}

void QuicTcpRelay::ReportHeld(QuicNodeStream& s) {
  std::uint64_t held = 0;
  {
    std::lock_guard lock(mu_);
    held_report_posted_ = false;
    held = up_.size() + up_writing_;
  }
  s.SetHeld(held);
}

void QuicTcpRelay::TakeDown(QuicNodeStream& s, const Ended& ended) {
  bool end = false, clean = false;
  {
    std::lock_guard lock(mu_);
    down_posted_ = false;
    taking_.swap(down_);
    down_bytes_ = 0;
    end = down_ended_;
    clean = down_clean_;
  }
  for (QuicBlockRange& range : taking_) s.Write(std::move(range));
  taking_.clear();
  if (end) ended(s, clean);
  StreamQueueChanged(s);
}

void QuicTcpRelay::WriteTarget(const Poster& post, const Counter& count) {
  {
    std::lock_guard lock(mu_);
    poster_ = post;
  }
  std::string chunk;
  for (;;) {
    bool report = false;
    {
      std::unique_lock lock(mu_);
      while (!aborted_ && up_.empty() && !up_end_) {
        writer_waiting_ = true;
        up_cv_.wait(lock);
      }
      writer_waiting_ = false;
      if (aborted_) break;
      if (up_.empty()) {
        // The client's end: the target sees ours, and may still answer.
        (void)target_->CloseWrite();
        break;
      }
      chunk.clear();
      chunk.swap(up_);
      up_writing_ = chunk.size();
    }
    if (!tunnelcore::WriteAll(*target_, tunnelcore::AsBytes(chunk))) {
      Abort();
      post([](QuicNodeStream& s) { s.Reset(0); });
      break;
    }
    count(true, chunk.size());
    {
      std::lock_guard lock(mu_);
      up_writing_ = 0;
      report = !held_report_posted_;
      held_report_posted_ = true;
    }
    // The node grants the client more credit once it knows these bytes left; one report on
    // its way covers every write until it runs.
    if (report) post([self = shared_from_this()](QuicNodeStream& s) { self->ReportHeld(s); });
  }
  {
    // The poster holds the stream, which holds this relay.
    std::lock_guard lock(mu_);
    poster_ = nullptr;
  }
  Leave();
}

void QuicTcpRelay::ReadTarget(const Poster& post, const Counter& count, const Ended& ended) {
  // The block being filled; ranges of it already handed over are not written again.
  std::shared_ptr<std::uint8_t[]> block;
  std::size_t filled = 0;
  auto take = [self = shared_from_this(), ended](QuicNodeStream& s) { self->TakeDown(s, ended); };
  for (;;) {
    {
      std::unique_lock lock(mu_);
      while (!aborted_ && down_bytes_ + down_unsent_.load() >= kQueueLimit) {
        reader_waiting_.store(true);
        // Looked at again after the flag is set: the node's thread reads the flag after it
        // stores the count, so one of the two sees the other.
        if (down_bytes_ + down_unsent_.load() < kQueueLimit) break;
        down_cv_.wait(lock);
      }
      reader_waiting_.store(false);
      if (aborted_) break;
    }
    if (!block || filled == QuicBlockPool::kBlockSize) {
      block = QuicBlockPool::Shared().Take();
      filled = 0;
    }
    tunnelcore::IoResult r = target_->Read(std::span(
        reinterpret_cast<std::byte*>(block.get()) + filled, QuicBlockPool::kBlockSize - filled));
    bool ask = false;
    {
      std::lock_guard lock(mu_);
      if (aborted_) break;
      if (r.count > 0) {
        // Bytes that follow the last range queued in the same block extend it.
        if (!down_.empty() && down_.back().block == block &&
            down_.back().offset + down_.back().size == filled) {
          down_.back().size += r.count;
        } else {
          down_.push_back({block, filled, r.count});
        }
        down_bytes_ += r.count;
        filled += r.count;
      }
      if (r.error) {
        down_ended_ = true;
        down_clean_ = r.error->IsEndOfData();
      }
      ask = !down_posted_;
      down_posted_ = true;
    }
    if (r.count > 0) count(false, r.count);
    if (ask) post(take);
    if (r.error) break;
  }
  Leave();
}

}  // namespace testnode
