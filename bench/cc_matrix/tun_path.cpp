/*
 * Builds two network namespaces, each with a TUN device, and a forwarding thread. That thread
 * reads IP packets from each device, passes them through that direction's impairment in
 * Direction::Admit, and writes them into the other device when they fall due. Set swaps the spec
 * under the mutex the thread holds while forwarding, and it empties both queues. RunIn lets
 * callers make sockets inside either namespace. The destructor stops and joins the thread before
 * it closes descriptors and deletes the namespaces.
 */
#include "tun_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace ccmatrix {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the command through the shell with all output discarded; a non-zero status becomes an error
// naming the command.
tunnelcore::Status Sh(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) return tunnelcore::Failf("`{}` failed", command);
  return tunnelcore::Ok();
}

// IFF_NO_PI makes reads and writes bare IP packets. O_NONBLOCK lets the forwarding loop read until
// the device is drained.
tunnelcore::Result<int> OpenTun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return tunnelcore::Failf("/dev/net/tun: {}", std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return tunnelcore::Failf("TUNSETIFF {}: {}", name, std::strerror(e));
  }
  return fd;
}

}  // namespace

// Holds packets read from one side on their way to the other; dir_[0] carries client-to-server
// traffic.
struct TunPath::Direction {
  struct Pending {
    Clock::time_point due;
    std::vector<unsigned char> bytes;
  };
  PathSpec spec;
  bool limited = false;  // the upload direction; the other only delays
  std::mt19937_64 random;
  Clock::time_point last_departure{};
  std::deque<Pending> pending;  // due times only grow: constant delay after a FIFO

  // The order is loss, then queue limit, then serialization at the rate, then half the round trip.
  // A dropped packet takes no room in the queue.
  void Admit(Clock::time_point now, const unsigned char* data, std::size_t size) {
    Clock::time_point departure = now;
    if (limited) {
      // The top 53 bits scaled by 2^-53 give a uniform value in [0, 1); with a loss of 0.01, about
      // one packet in a hundred is dropped.
      if (spec.loss > 0 && static_cast<double>(random() >> 11) * 0x1.0p-53 < spec.loss) return;
      if (spec.rate_bits_per_second > 0) {
        // The time still needed to send what is queued, converted to bytes at the rate: 8 ms at 10
        // Mbit/s is 10,000 bytes. The 128-bit product cannot overflow.
        const auto backlog_ns =
            last_departure > now ? (last_departure - now).count() : Clock::duration::rep{0};
        const auto backlog =
            static_cast<std::size_t>(static_cast<unsigned __int128>(backlog_ns) *
                                     spec.rate_bits_per_second / 8 / 1'000'000'000);
        // Tail drop: a packet that would push the queue past queue_bytes is discarded.
        if (backlog + size > spec.queue_bytes) return;
        // Sending starts when the link is free. A 1,500-byte packet at 10 Mbit/s takes 1,200,000
        // ns to send.
        departure = std::max(now, last_departure) +
                    std::chrono::nanoseconds(
                        static_cast<std::int64_t>(static_cast<unsigned __int128>(size) * 8 *
                                                  1'000'000'000 / spec.rate_bits_per_second));
        last_departure = departure;
      }
    }
    // The unlimited direction departs at once and only gains half the round trip.
    pending.push_back({departure + spec.rtt / 2, {data, data + size}});
  }
};

// Names carry the process ID, so two runs at once do not collide. Each TUN is opened in this
// process's namespace, then moved into its own, and the descriptor keeps working after the move.
// On any failure the partly built path is destroyed, which deletes every namespace already added.
tunnelcore::Result<std::unique_ptr<TunPath>> TunPath::Create(std::uint64_t seed) {
  if (::geteuid() != 0) return tunnelcore::Fail("needs root for network namespaces");
  std::unique_ptr<TunPath> p(new TunPath());
  const int pid = static_cast<int>(::getpid());
  const char* side_name[2] = {"c", "s"};
  const char* ip[2] = {kClientIp, kServerIp};
  for (int i = 0; i < 2; ++i) {
    p->ns_[i] = fmt::format("ccm{}{}", side_name[i], pid);
    if (auto s = Sh("ip netns add " + p->ns_[i]); !s) {
      // Cleared so the destructor does not try to delete a namespace that was never added.
      p->ns_[i].clear();
      return std::unexpected(s.error());
    }
    const std::string dev = fmt::format("ccm{}t{}", side_name[i], pid);
    auto fd = OpenTun(dev);
    if (!fd) return std::unexpected(fd.error());
    p->tun_[i] = *fd;
    const std::string n = "ip -n " + p->ns_[i] + " ";
    for (const std::string& c :
         {"ip link set " + dev + " netns " + p->ns_[i], n + "link set lo up",
          n + "addr add " + ip[i] + " peer " + ip[1 - i] + " dev " + dev,
          n + "link set " + dev + " mtu 1500 up",
          // Room for the windows of the largest bandwidth-delay products of the matrix.
          "ip netns exec " + p->ns_[i] +
              " sysctl -qw net.ipv4.tcp_rmem='4096 131072 67108864'"
              " net.ipv4.tcp_wmem='4096 65536 67108864'"}) {
      if (auto s = Sh(c); !s) return std::unexpected(s.error());
    }
    // Opened to give RunIn a descriptor for setns.
    p->ns_fd_[i] = ::open(("/var/run/netns/" + p->ns_[i]).c_str(), O_RDONLY | O_CLOEXEC);
    if (p->ns_fd_[i] < 0) return tunnelcore::Failf("open namespace: {}", std::strerror(errno));
  }
  for (int i = 0; i < 2; ++i) {
    p->dir_[i] = std::make_unique<Direction>();
    // Each direction gets its own seed, but only direction 0 is limited, so only its generator is
    // drawn from.
    p->dir_[i]->random.seed(seed + static_cast<std::uint64_t>(i));
    p->dir_[i]->limited = i == 0;
  }
  // Started last, once every descriptor and direction is in place.
  p->thread_ = std::thread([raw = p.get()] { raw->Run(); });
  return p;
}

// The loop wakes at least every 50 ms, so it sees stop_ within that time. It is joined before the
// descriptors it uses are closed.
TunPath::~TunPath() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int i = 0; i < 2; ++i) {
    if (tun_[i] >= 0) ::close(tun_[i]);
    if (ns_fd_[i] >= 0) ::close(ns_fd_[i]);
    if (!ns_[i].empty()) (void)Sh("ip netns del " + ns_[i]);
  }
}

// Both directions get the same spec; the limited flag decides which one applies the rate, queue
// and loss. Queued packets are discarded and the departure clock resets.
void TunPath::Set(const PathSpec& spec) {
  std::lock_guard lock(mu_);
  for (auto& d : dir_) {
    d->spec = spec;
    d->pending.clear();
    d->last_departure = {};
  }
}

// setns changes only the new thread. If it fails, fn never runs and the thread just returns.
std::thread TunPath::RunIn(Side side, std::function<void()> fn) const {
  const int fd = ns_fd_[side == Side::kClient ? 0 : 1];
  return std::thread([fd, fn = std::move(fn)] {
    if (::setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "setns: %s\n", std::strerror(errno));
      return;
    }
    fn();
  });
}

void TunPath::Run() {
  // Microsecond wake-ups: at 200 Mbit/s a full packet leaves every 60 µs.
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  std::vector<unsigned char> buf(65536);
  while (!stop_) {
    // Caps the wait at 50 ms so stop_ is checked even when no packet is due or arriving.
    Clock::time_point next = Clock::now() + std::chrono::milliseconds(50);
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      for (int i = 0; i < 2; ++i) {
        auto& q = dir_[i]->pending;
        while (!q.empty() && q.front().due <= now) {
          // Into the other side's stack; a full device queue drops like a router would.
          (void)!::write(tun_[1 - i], q.front().bytes.data(), q.front().bytes.size());
          q.pop_front();
        }
        // The front packet is the earliest due, because due times only grow.
        if (!q.empty()) next = std::min(next, q.front().due);
      }
    }
    pollfd fds[2] = {{tun_[0], POLLIN, 0}, {tun_[1], POLLIN, 0}};
    const auto wait = std::max(next - Clock::now(), Clock::duration::zero());
    timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000),
                static_cast<long>(wait.count() % 1'000'000'000)};
    // On a timeout or an interrupted wait, the loop goes round to release packets that have fallen
    // due.
    if (::ppoll(fds, 2, &ts, nullptr) <= 0) continue;
    std::lock_guard lock(mu_);
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (;;) {
        // The device is non-blocking, so reading stops once it is drained; each packet is stamped
        // with the time it was read.
        const ssize_t n = ::read(tun_[i], buf.data(), buf.size());
        if (n <= 0) break;
        dir_[i]->Admit(Clock::now(), buf.data(), static_cast<std::size_t>(n));
      }
    }
  }
}

}  // namespace ccmatrix
