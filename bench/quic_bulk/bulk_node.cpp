/*
 * Runs a bulk-transfer QUIC node in a forked child process that the parent stops by closing a
 * pipe. The child reports its port on one pipe, or 0 if the node failed to start. It then serves
 * until the other pipe reaches end of file. Each stream's BulkHandler gathers the request header.
 * Uploads are counted and answered at the stream's end with an 8-byte count, lowest byte first.
 * Downloads register a Source in Sources, which a refill thread tops up every 500 µs by posting
 * work to the node's thread, keeping up to 8 MiB unsent.
 */
#include "bulk_node.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "bulk_protocol.h"
#include "testnode/quic_node.h"

namespace quic_bulk {
namespace {

// A download keeps this much queued at the node, refilled from another thread: the node tells
// its handlers about arriving data only, not about room to send.
constexpr std::uint64_t kSourceQueue = 8u << 20;
// Bytes per write. The pattern is this many zero bytes, from the vector's value-initialisation.
constexpr std::size_t kSourceChunk = 256u << 10;
constexpr auto kRefillPeriod = std::chrono::microseconds(500);

// Names its stream by connection and id, so the refill thread can post work to it without holding
// the stream.
struct Source {
  std::uint64_t connection;
  std::int64_t stream_id;
  std::uint64_t remaining;  // touched on the node's thread only
  bool done = false;        // likewise
};

// Downloads in progress, shared by the handlers (node thread) and the refill thread.
struct Sources {
  std::mutex mu;
  std::list<std::shared_ptr<Source>> active;
  std::vector<std::byte> pattern = std::vector<std::byte>(kSourceChunk);
  // Set by RunChild once the node starts. The refill thread, which dereferences it, starts only
  // after that.
  testnode::QuicNode* node = nullptr;

  void Add(std::shared_ptr<Source> s) {
    std::lock_guard lock(mu);
    active.push_back(std::move(s));
  }
  // Removing a Source that is absent is a no-op. Done, OnClose and the destructor may each call
  // this.
  void Remove(const Source* s) {
    std::lock_guard lock(mu);
    active.remove_if([&](const auto& a) { return a.get() == s; });
  }
  // On the node's thread.
  void Refill(Source& src, testnode::QuicNodeStream& stream) {
    // Example: with 20 MiB left and nothing unsent, 32 chunks of 256 KiB queue 8 MiB. The other 12
    // MiB wait for later passes.
    while (src.remaining > 0 && stream.Unsent() < kSourceQueue) {
      std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(src.remaining, kSourceChunk));
      stream.Write(std::span(pattern).first(n));
      src.remaining -= n;
    }
    // done makes Finish run once. Posts already queued may still reach Refill afterwards, and they
    // find nothing to do.
    if (src.remaining == 0 && !src.done) {
      src.done = true;
      stream.Finish();
      Remove(&src);
    }
  }
  // The list is copied under the lock and posted without it. Each shared_ptr capture keeps its
  // Source alive until the posted refill runs, even if the handler removes it first.
  void RefillAll() {
    std::vector<std::shared_ptr<Source>> now;
    {
      std::lock_guard lock(mu);
      now.assign(active.begin(), active.end());
    }
    for (auto& s : now) {
      node->PostToStream(s->connection, s->stream_id,
                         [this, s](testnode::QuicNodeStream& stream) { Refill(*s, stream); });
    }
  }
};

class BulkHandler final : public testnode::QuicStreamHandler {
 public:
  // sources is declared in RunChild before the node's block, so it outlives every handler.
  explicit BulkHandler(Sources& sources) : sources_(sources) {}
  ~BulkHandler() override {
    if (source_) sources_.Remove(source_.get());
  }

  void OnData(testnode::QuicNodeStream& stream, std::span<const std::byte> data,
              bool fin) override {
    // The header may arrive split across calls. Begin runs once, on its last byte, and the rest of
    // this data counts as body.
    while (header_used_ < kRequestSize && !data.empty()) {
      header_[header_used_++] = data.front();
      data = data.subspan(1);
      if (header_used_ == kRequestSize) Begin(stream);
    }
    received_ += data.size();
    // A complete upload answers at fin. A fin before the full header resets the stream with code
    // 1. A download's fin needs no reply.
    if (fin && header_used_ == kRequestSize &&
        static_cast<Direction>(header_[0]) == Direction::kUpload) {
      std::array<std::byte, 8> count;
      for (int i = 0; i < 8; ++i) count[i] = static_cast<std::byte>(received_ >> (8 * i));
      stream.Write(count);
      stream.Finish();
    } else if (fin && header_used_ < kRequestSize) {
      stream.Reset(1);
    }
  }
  void OnClose(testnode::QuicNodeStream&) override {
    if (source_) sources_.Remove(source_.get());
    source_.reset();
  }

 private:
  // Uploads need no setup. A download reads its length from the header bytes that follow the
  // direction byte.
  void Begin(testnode::QuicNodeStream& stream) {
    if (static_cast<Direction>(header_[0]) != Direction::kDownload) return;
    source_ = std::make_shared<Source>(
        Source{stream.Info().connection, stream.Id(), DecodeCount(header_.data() + 1)});
    sources_.Add(source_);
    // The first refill runs at once on the node's thread, without waiting for the next refill
    // pass.
    sources_.Refill(*source_, stream);
  }

  Sources& sources_;
  std::array<std::byte, kRequestSize> header_{};
  std::size_t header_used_ = 0;
  std::uint64_t received_ = 0;
  std::shared_ptr<Source> source_;
};

// Retries interrupted and partial writes; returns false on any other error or on a zero-byte
// write.
bool WriteFull(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Ends in _exit, so nothing inherited from the parent through fork is flushed or destroyed here.
[[noreturn]] void RunChild(const testing_fixtures::KeyPair& pair, std::optional<int> cpu,
                           int report_fd, int control_fd) {
  if (cpu) PinToCpu(*cpu);
  Sources sources;
  testnode::QuicNodeOptions o;
  o.cert_pem = pair.cert_pem;
  o.key_pem = pair.key_pem;
  o.obfuscation_key = std::nullopt;
  o.handler = [&sources](const testnode::QuicStreamInfo&) {
    return std::make_unique<BulkHandler>(sources);
  };
  // Left at 0 if the node fails to start; the parent reads 0 as failure.
  std::uint16_t port = 0;
  {
    auto node = testnode::QuicNode::Start(std::move(o));
    if (node) {
      sources.node = node->get();
      port = (*node)->Port();
    }
    WriteFull(report_fd, &port, sizeof port);
    ::close(report_fd);
    if (node) {
      std::atomic<bool> stop{false};
      std::thread refill([&] {
        while (!stop.load()) {
          sources.RefillAll();
          std::this_thread::sleep_for(kRefillPeriod);
        }
      });
      char c;
      // Blocks until the parent closes its end, when read returns 0. An interruption retries; any
      // other result stops the node too.
      while (::read(control_fd, &c, 1) != 0) {
        if (errno != EINTR) break;
      }
      // The refill thread is joined before the node leaves scope, so RefillAll never posts to a
      // destroyed node.
      stop.store(true);
      refill.join();
    }
  }
  ::_exit(port != 0 ? 0 : 1);
}

}  // namespace

// pid 0 sets the calling thread. The threads the node starts later inherit the mask.
bool PinToCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

tunnelcore::Result<std::unique_ptr<BulkNodeProcess>> BulkNodeProcess::Start(
    const testing_fixtures::KeyPair& pair, std::optional<int> cpu) {
  int report[2], control[2];
  // Each side closes the ends it does not use, so EOF works as a signal. The parent's read ends if
  // the child dies before reporting, and the child's read ends when control[1] is closed.
  if (::pipe2(report, O_CLOEXEC) != 0) return tunnelcore::Fail("pipe failed");
  if (::pipe2(control, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return tunnelcore::Fail("pipe failed");
  }
  pid_t pid = ::fork();
  if (pid < 0) return tunnelcore::Failf("fork failed: {}", std::strerror(errno));
  if (pid == 0) {
    ::close(report[0]);
    ::close(control[1]);
    RunChild(pair, cpu, report[1], control[0]);
  }
  ::close(report[1]);
  ::close(control[0]);
  std::uint16_t port = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &port, sizeof port);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // The process object is built before the check, so on failure its destructor still closes
  // control and reaps the child.
  auto process = std::unique_ptr<BulkNodeProcess>(new BulkNodeProcess(pid, control[1], port));
  if (n != sizeof port || port == 0) return tunnelcore::Fail("the node did not start");
  return process;
}

// Closing control is the stop signal; waitpid then blocks until the child has exited.
BulkNodeProcess::~BulkNodeProcess() {
  ::close(control_fd_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace quic_bulk
