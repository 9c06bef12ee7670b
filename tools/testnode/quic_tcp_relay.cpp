#include "tools/testnode/quic_tcp_relay.h"

#include <vector>

namespace testnode {
namespace {

constexpr std::uint64_t kQueueLimit = 4u << 20;  // per direction
constexpr std::size_t kReadChunk = 64 * 1024;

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
    // Wakes a thread blocked on the socket; the object lives on until the last user leaves.
    if (target_) target_->Close();
  }
  cv_.notify_all();
}

void QuicTcpRelay::FromClient(QuicNodeStream& s, std::string_view bytes, bool fin) {
  std::uint64_t held = 0;
  {
    std::lock_guard lock(mu_);
    if (aborted_ || up_end_) return;
    up_.append(bytes);
    if (fin) up_end_ = true;
    held = up_.size();
  }
  cv_.notify_all();
  s.SetHeld(held);
}

void QuicTcpRelay::ClientReset(QuicNodeStream& s) {
  {
    std::lock_guard lock(mu_);
    up_.clear();
    up_end_ = true;
  }
  cv_.notify_all();
  s.SetHeld(0);
}

void QuicTcpRelay::Sent(QuicNodeStream& s) {
  {
    std::lock_guard lock(mu_);
    down_unsent_ = s.Unsent();
  }
  cv_.notify_all();
}

void QuicTcpRelay::WriteTarget(const Poster& post, const Counter& count) {
  std::string chunk;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return aborted_ || !up_.empty() || up_end_; });
      if (aborted_) break;
      if (up_.empty()) {
        // The client's end: the target sees ours, and may still answer.
        (void)target_->CloseWrite();
        break;
      }
      chunk.clear();
      chunk.swap(up_);
    }
    if (!tunnelcore::WriteAll(*target_, tunnelcore::AsBytes(chunk))) {
      Abort();
      post([](QuicNodeStream& s) { s.Reset(0); });
      break;
    }
    count(true, chunk.size());
    post([self = shared_from_this()](QuicNodeStream& s) {
      std::uint64_t held = 0;
      {
        std::lock_guard lock(self->mu_);
        held = self->up_.size();
      }
      s.SetHeld(held);
    });
  }
  Leave();
}

void QuicTcpRelay::ReadTarget(const Poster& post, const Counter& count, const Ended& ended) {
  std::vector<std::byte> buf(kReadChunk);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return aborted_ || down_posted_ + down_unsent_ < kQueueLimit; });
      if (aborted_) break;
    }
    tunnelcore::IoResult r = target_->Read(buf);
    if (r.count > 0) {
      {
        std::lock_guard lock(mu_);
        down_posted_ += r.count;
      }
      count(false, r.count);
      post([self = shared_from_this(), data = std::string(reinterpret_cast<const char*>(buf.data()),
                                                          r.count)](QuicNodeStream& s) {
        s.Write(tunnelcore::AsBytes(data));
        {
          std::lock_guard lock(self->mu_);
          self->down_posted_ -= data.size();
          self->down_unsent_ = s.Unsent();
        }
        self->cv_.notify_all();
      });
    }
    if (r.error) {
      const bool clean = r.error->IsEndOfData();
      post([ended, clean](QuicNodeStream& s) { ended(s, clean); });
      break;
    }
  }
  Leave();
}

}  // namespace testnode
