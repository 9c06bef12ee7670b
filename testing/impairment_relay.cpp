/*
 * Sits as a loopback UDP relay between a test client and server and impairs traffic per direction.
 * The constructor binds two sockets: the client sends to client_fd, and server_fd talks to the
 * server. It then seeds one generator per direction and starts Run on a thread. Run reads both
 * sockets and hands each datagram to State::Admit. Admit applies that direction's Impairment and
 * queues survivors by due time, and Run sends them once due. Set and Counters share State::mu with
 * that thread.
 */
#include "testing/impairment_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <queue>
#include <random>
#include <stdexcept>
#include <vector>

namespace testing_fixtures {
namespace {

using Clock = std::chrono::steady_clock;

// Port 0 lets the kernel pick a free port. The socket is non-blocking and close-on-exec, and any
// failure throws.
int BindLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("impairment relay: socket failed");
  int size = 8 << 20;
  // Forced where we may (root), so bursts are not lost in the socket before the relay sees them.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    // Without privilege the plain option applies, which the kernel caps at its configured maximum.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("impairment relay: bind failed");
  }
  return fd;
}

// With std::greater the queue yields the earliest `due` first. Ties go by `order`, so copies due
// at the same moment leave in the order they were admitted.
struct Pending {
  Clock::time_point due;
  std::uint64_t order;
  int direction;
  std::vector<unsigned char> bytes;
  bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
};

}  // namespace

struct ImpairmentRelay::State {
  int client_fd = -1;  // faces the client
  int server_fd = -1;  // faces the server
  sockaddr_in server{};
  sockaddr_in client{};
  // Replies toward the client can only go out once it has sent something, because only then is its
  // address known.
  bool have_client = false;

  mutable std::mutex mu;
  Impairment impairment[2];
  RelayCounters counters[2];
  std::mt19937_64 rng[2];
  // The moment this direction's bottleneck finishes sending what is already queued; it only moves
  // while a rate is set.
  Clock::time_point link_free[2];  // when the bottleneck finishes its current queue

  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
  std::uint64_t order = 0;

  // A uniform draw in [0, 1), so loss 0.2 drops about one datagram in five. Each draw advances the
  // direction's generator, so the same seed, settings and datagram order repeat every decision.
  double Draw(int d) { return std::uniform_real_distribution<double>(0, 1)(rng[d]); }

  // Decides what becomes of one datagram; called with the lock held.
  void Admit(int d, std::vector<unsigned char> bytes, Clock::time_point now) {
    const Impairment& imp = impairment[d];
    RelayCounters& c = counters[d];
    ++c.received;
    // Blackholed datagrams are counted as dropped_loss. Loss is checked before size, so an
    // oversized datagram that was lost counts only as loss.
    if (imp.blackhole || (imp.loss > 0 && Draw(d) < imp.loss)) {
      ++c.dropped_loss;
      return;
    }
    if (imp.max_datagram > 0 && bytes.size() > imp.max_datagram) {
      ++c.dropped_too_large;
      return;
    }
    // Flips bits in one random byte with a mask from 1 to 255, so the byte always changes. Both
    // copies of a duplicate carry the same damage.
    if (imp.corrupt > 0 && Draw(d) < imp.corrupt && !bytes.empty()) {
      std::size_t at = static_cast<std::size_t>(rng[d]() % bytes.size());
      bytes[at] ^= static_cast<unsigned char>(1 + rng[d]() % 255);
      ++c.corrupted;
    }
    int copies = 1;
    if (imp.duplicate > 0 && Draw(d) < imp.duplicate) {
      copies = 2;
      ++c.duplicated;
    }
    for (int i = 0; i < copies; ++i) {
      Clock::time_point departs = now;
      if (imp.rate_bits_per_second > 0) {
        // An idle link restarts from now, so time it spent idle gives no credit.
        if (link_free[d] < now) link_free[d] = now;
        // The backlog still to cross the bottleneck, in bytes.
        const auto backlog_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(link_free[d] - now).count();
        // Converts the time the link is busy into bytes, using a 128-bit product so ns × rate
        // cannot overflow. For example, 1 ms at 8,000,000 bit/s gives 1,000,000 × 8,000,000 / 8 /
        // 10⁹ = 1000 bytes.
        const auto backlog =
            static_cast<std::size_t>(static_cast<unsigned __int128>(backlog_ns) *
                                     imp.rate_bits_per_second / 8 / 1'000'000'000ull);
        // A dropped copy does not advance link_free. A duplicate's second copy is checked against
        // the backlog the first one just added.
        if (backlog + bytes.size() > imp.queue_bytes) {
          ++c.dropped_queue;
          continue;
        }
        // Time this datagram takes to cross the bottleneck: 100 bytes at 8,000,000 bit/s take 800
        // × 10⁹ / 8,000,000 ns = 100 µs.
        auto serialise = std::chrono::nanoseconds(bytes.size() * 8ull * 1'000'000'000ull /
                                                  imp.rate_bits_per_second);
        link_free[d] += serialise;
        departs = link_free[d];
      }
      // The fixed delay is added after the bottleneck. A reordered copy is held back by
      // reorder_extra more, so later datagrams can pass it.
      Clock::time_point due = departs + imp.delay;
      if (imp.reorder > 0 && Draw(d) < imp.reorder) {
        due += imp.reorder_extra;
        ++c.reordered;
      }
      pending.push(Pending{due, order++, d, bytes});
    }
  }
};

ImpairmentRelay::ImpairmentRelay(std::uint16_t server_port, std::uint64_t seed)
    : state_(std::make_unique<State>()) {
  // Both sockets take ephemeral ports. port_ reports client_fd's port, which is where clients must
  // send.
  state_->client_fd = BindLoopback(0);
  state_->server_fd = BindLoopback(0);
  state_->server.sin_family = AF_INET;
  state_->server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  state_->server.sin_port = htons(server_port);
  state_->rng[0].seed(seed);
  // XORs in a constant so the second direction gets a stream distinct from the first for the same
  // seed.
  state_->rng[1].seed(seed ^ 0x9e3779b97f4a7c15ull);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(state_->client_fd, reinterpret_cast<sockaddr*>(&local), &len);
  port_ = ntohs(local.sin_port);
  // Started last, after every State field is set, because the thread reads them through `this` at
  // once.
  thread_ = std::thread([this] { Run(); });
}

// The thread sees stop_ within one poll timeout of at most 20 ms. Joining before closing keeps it
// from using closed descriptors.
ImpairmentRelay::~ImpairmentRelay() {
  stop_ = true;
  thread_.join();
  ::close(state_->client_fd);
  ::close(state_->server_fd);
}

// Applies to datagrams admitted after this call; those already queued keep their due times.
void ImpairmentRelay::Set(Direction direction, const Impairment& impairment) {
  std::lock_guard lock(state_->mu);
  state_->impairment[static_cast<int>(direction)] = impairment;
}

RelayCounters ImpairmentRelay::Counters(Direction direction) const {
  std::lock_guard lock(state_->mu);
  return state_->counters[static_cast<int>(direction)];
}

void ImpairmentRelay::Run() {
  State& s = *state_;
  // 65536 bytes holds any UDP payload, so no datagram is truncated.
  std::vector<unsigned char> buffer(65536);
  pollfd fds[2] = {{s.client_fd, POLLIN, 0}, {s.server_fd, POLLIN, 0}};
  while (!stop_.load()) {
    // Capped at 20 ms so stop_ is checked regularly. It is shortened to the next due time, rounded
    // up so poll does not wake just before it, and 0 once that time has passed.
    int timeout = 20;
    {
      std::lock_guard lock(s.mu);
      if (!s.pending.empty()) {
        auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(s.pending.top().due - Clock::now());
        timeout = static_cast<int>(std::clamp<long>(wait.count(), 0, 20));
      }
    }
    ::poll(fds, 2, timeout);
    // One timestamp for every datagram read in this round, so they share an admission time.
    const auto now = Clock::now();
    std::lock_guard lock(s.mu);
    // Read everything waiting on both sides.
    for (int side = 0; side < 2; ++side) {
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fds[side].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
        // The socket is non-blocking, so an empty socket (EAGAIN) ends the reading, as does any
        // other error.
        if (n < 0) break;
        if (side == 0) {
          // The latest client sender becomes the target for replies.
          s.client = from;
          s.have_client = true;
        }
        s.Admit(side, std::vector<unsigned char>(buffer.begin(), buffer.begin() + n), now);
      }
    }
    // Deliver what is due.
    while (!s.pending.empty() && s.pending.top().due <= Clock::now()) {
      Pending p = s.pending.top();
      s.pending.pop();
      // Direction 0 came in on client_fd and leaves through server_fd, so the server sees the
      // relay's server-side port. The server's replies arrive there as side 1.
      if (p.direction == 0) {
        ::sendto(s.server_fd, p.bytes.data(), p.bytes.size(), 0,
                 reinterpret_cast<sockaddr*>(&s.server), sizeof s.server);
      } else if (s.have_client) {
        ::sendto(s.client_fd, p.bytes.data(), p.bytes.size(), 0,
                 reinterpret_cast<sockaddr*>(&s.client), sizeof s.client);
      }
      // Counts every copy handed on, including one for the client that was dropped because no
      // client address was known.
      ++s.counters[p.direction].delivered;
    }
  }
}

}  // namespace testing_fixtures
