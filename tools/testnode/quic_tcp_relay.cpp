#include "quic_tcp_relay.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace testnode {
namespace {

// The targets' bytes read ahead of the streams' sending, over all the relays of the process: with
// more the bytes go cold in the cache before the node copies them into packets, which costs more
// than reading ahead saves. One relay alone reads ahead up to kMaxReadAhead; many share the
// budget, each at least kMinReadAhead: a stream's turn at sending (QuicReadyQueue) ends when its
// relay has no more, so with less each turn would be cut short, and the client would wake its
// reader of the stream for every little piece. (Toward the target the node's own limit on held
// bytes applies.)
constexpr std::uint64_t kReadAheadBudget = 2u << 20;
constexpr std::uint64_t kMaxReadAhead = 1u << 20;
constexpr std::uint64_t kMinReadAhead = 256u << 10;
std::atomic<std::uint64_t> reading_relays{0};

std::uint64_t ReadAheadLimit() {
  const std::uint64_t relays = std::max<std::uint64_t>(1, reading_relays.load());
  return std::clamp(kReadAheadBudget / relays, kMinReadAhead, kMaxReadAhead);
}

// A reader that had to wait goes on once its queue fell this low, so it wakes for a batch of
// room rather than for every packet sent.
std::uint64_t ResumeBelow() { return ReadAheadLimit() / 2; }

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
    up_bytes_ = 0;
    down_.clear();
    down_bytes_ = 0;
    // Wakes a thread blocked on the socket; the object lives on until the last user leaves.
    if (target_) target_->Close();
  }
  up_cv_.notify_all();
  down_cv_.notify_all();
}

void QuicTcpRelay::FromClient(QuicNodeStream& s, std::string_view bytes, bool fin) {
  if (up_closed_) return;
  // Copied into a block without the lock; the writer gets the block's bytes in whole ranges.
  while (!bytes.empty()) {
    if (!up_block_ || up_filled_ == QuicBlockPool::kBlockSize) {
      if (up_block_) HandOverUp(false);
      up_block_ = QuicBlockPool::Shared().Take();
      up_filled_ = up_handed_ = 0;
    }
    const std::size_t n = std::min(bytes.size(), QuicBlockPool::kBlockSize - up_filled_);
    std::memcpy(up_block_.get() + up_filled_, bytes.data(), n);
    up_filled_ += n;
    bytes.remove_prefix(n);
  }
  if (fin) {
    up_closed_ = true;
    HandOverUp(true);
  } else if (!flush_posted_) {
    // The node hands over a packet's worth at a time: the writer gets what arrived once at the
    // end of the node's turn, by a task, not for every packet. Before the writer runs there is
    // no one to wake.
    Poster flush;
    {
      std::lock_guard lock(mu_);
      flush = poster_;
    }
    if (flush) {
      flush_posted_ = true;
      flush([self = shared_from_this()](QuicNodeStream& s) { self->FlushUp(s); });
    } else {
      HandOverUp(false);
    }
  }
  s.SetHeld(up_held_seen_ + UpPending());
}

void QuicTcpRelay::HandOverUp(bool fin) {
  const std::size_t from = up_handed_, size = up_filled_ - up_handed_;
  up_handed_ = up_filled_;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (aborted_ || up_end_) return;
    if (size > 0) {
      QueueRange(up_, up_block_, from, size);
      up_bytes_ += size;
    }
    if (fin) up_end_ = true;
    up_held_seen_ = up_bytes_ + up_writing_;
    wake = writer_waiting_ && (!up_.empty() || up_end_);
    if (wake) writer_waiting_ = false;
  }
  if (wake) up_cv_.notify_one();
}

void QuicTcpRelay::FlushUp(QuicNodeStream& s) {
  flush_posted_ = false;
  HandOverUp(false);
  s.SetHeld(up_held_seen_ + UpPending());
}

void QuicTcpRelay::ClientReset(QuicNodeStream& s) {
  up_closed_ = true;
  up_handed_ = up_filled_;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    up_.clear();
    up_bytes_ = 0;
    up_end_ = true;
    wake = writer_waiting_;
    writer_waiting_ = false;
  }
  if (wake) up_cv_.notify_one();
  up_held_seen_ = 0;
  s.SetHeld(0);
}

void QuicTcpRelay::Sent(QuicNodeStream& s) { StreamQueueChanged(s); }

void QuicTcpRelay::StreamQueueChanged(QuicNodeStream& s) {
  // Runs for every packet the node sends: the lock is taken only for a reader that waits.
  const std::uint64_t unsent = s.Unsent();
  down_unsent_.store(unsent);
  if (!reader_waiting_.load()) return;
  const std::uint64_t resume = ResumeBelow();
  if (unsent >= resume) return;
  {
    std::lock_guard lock(mu_);
    if (down_bytes_ + unsent >= resume) return;
    reader_waiting_.store(false);
  }
  down_cv_.notify_one();
}

void QuicTcpRelay::ReportHeld(QuicNodeStream& s) {
  std::uint64_t held = 0;
  {
    std::lock_guard lock(mu_);
    held_report_posted_ = false;
    held = up_bytes_ + up_writing_;
  }
  up_held_seen_ = held;
  s.SetHeld(held + UpPending());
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
  std::vector<QuicBlockRange> chunk;  // swapped with up_: both keep their capacity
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
      chunk.swap(up_);
      up_writing_ = up_bytes_;
      up_bytes_ = 0;
    }
    std::uint64_t written = 0;
    bool failed = false;
    for (const QuicBlockRange& range : chunk) {
      if (!tunnelcore::WriteAll(
              *target_, std::span(reinterpret_cast<const std::byte*>(range.data()), range.size))) {
        failed = true;
        break;
      }
      written += range.size;
    }
    chunk.clear();  // the blocks go back to the pool
    if (failed) {
      Abort();
      post([](QuicNodeStream& s) { s.Reset(0); });
      break;
    }
    count(true, written);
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
  reading_relays.fetch_add(1);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      while (!aborted_ && down_bytes_ + down_unsent_.load() >= ReadAheadLimit()) {
        reader_waiting_.store(true);
        // Looked at again after the flag is set: the node's thread reads the flag after it
        // stores the count, so one of the two sees the other.
        if (down_bytes_ + down_unsent_.load() < ReadAheadLimit()) break;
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
        QueueRange(down_, block, filled, r.count);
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
  reading_relays.fetch_sub(1);
  Leave();
}

}  // namespace testnode
