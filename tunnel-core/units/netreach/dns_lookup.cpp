/*
 * Resolves a name with c-ares on a private channel that knows only the one resolver given. The
 * channel is driven with poll on the calling thread until the getaddrinfo callback marks the
 * lookup done. The callback gathers each returned address as text into a LookupState on the
 * caller's stack. LookupHost then turns a failed status, a failed wait or an empty list into an
 * error.
 */
#include "units/netreach/dns_lookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>

#include <cstring>
#include <mutex>

namespace tunnelcore::units::netreach {
namespace {

// The callback sets done whatever the outcome, and done is what ends the poll loop.
struct LookupState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

// This runs once per lookup, from inside ares_process_fd or during the channel's destruction; it
// owns result and frees it.
void OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* state = static_cast<LookupState*>(arg);
  state->done = true;
  state->status = status;
  if (result == nullptr) return;
  for (ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    // Families other than AF_INET are read as IPv6, and an address inet_ntop cannot format is
    // skipped.
    const void* raw =
        n->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr);
    if (inet_ntop(n->ai_family, raw, text, sizeof text) != nullptr)
      state->addresses.emplace_back(text);
  }
  ares_freeaddrinfo(result);
}

// The channel is destroyed on every return path of LookupHost, including the failures that follow
// a successful init.
class Channel {
 public:
  ~Channel() {
    if (channel_ != nullptr) ares_destroy(channel_);
  }
  ares_channel& get() { return channel_; }

 private:
  ares_channel channel_ = nullptr;
};

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Result<std::vector<std::string>> LookupHost(const std::string& host, const DnsServer& server) {
  if (IsIpLiteral(host)) return std::vector<std::string>{host};
  // c-ares's global init runs once per process, at the first lookup that needs a query.
  static std::once_flag library_once;
  std::call_once(library_once, [] { ares_library_init(ARES_LIB_INIT_ALL); });

  ares_options options{};
  options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  // With ARES_OPT_TIMEOUTMS this field is in milliseconds, e.g. the default 3000 with 2 tries.
  options.timeout = static_cast<int>(server.timeout.count());
  options.tries = server.tries;
  char lookups[] = "b";  // DNS only, never the hosts file
  options.lookups = lookups;
  options.ndomains = 0;
  options.domains = nullptr;
  const int mask =
      ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS;
  LookupState state;  // outlives the channel, whose destruction may still call back
  Channel channel;
  int rc = ares_init_options(&channel.get(), &options, mask);
  if (rc != ARES_SUCCESS) return Failf("lookup {}: {}", host, ares_strerror(rc));

  ares_addr_port_node node{};
  node.family = AF_INET;
  if (inet_pton(AF_INET, server.ip.c_str(), &node.addr.addr4) != 1) {
    node.family = AF_INET6;
    if (inet_pton(AF_INET6, server.ip.c_str(), &node.addr.addr6) != 1) {
      return Failf("lookup {}: invalid resolver address {}", host, server.ip);
    }
  }
  node.udp_port = server.port;
  node.tcp_port = server.port;
  rc = ares_set_servers_ports(channel.get(), &node);
  if (rc != ARES_SUCCESS) return Failf("lookup {}: {}", host, ares_strerror(rc));

  ares_addrinfo_hints hints{};
  // AF_UNSPEC asks for both A and AAAA records.
  hints.ai_family = AF_UNSPEC;
  ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, &OnAddrInfo, &state);

  while (!state.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel.get(), socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back(pollfd{socks[i], events, 0});
    }
    timeval wait{};
    timeval* tv = ares_timeout(channel.get(), nullptr, &wait);
    // ares_timeout gives the time until the next retry falls due, and 1 ms is added so poll does
    // not wake just before it, e.g. 2 s 500 µs becomes 2001 ms. With no timer pending, the loop
    // waits 1 s.
    const int ms =
        tv == nullptr ? 1000 : static_cast<int>(tv->tv_sec * 1000 + tv->tv_usec / 1000) + 1;
    const int ready = ::poll(fds.data(), fds.size(), ms);
    // A poll error other than EINTR leaves the loop with done still false, which is reported
    // below.
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      // Processing with no ready sockets lets c-ares expire timed-out queries and retry or fail
      // them.
      ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (const auto& p : fds) {
      // Errors and hangups are passed as readable, so c-ares sees the failure on that socket.
      ares_process_fd(channel.get(),
                      (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                      (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
    }
  }
  if (!state.done) return Failf("lookup {}: resolver wait failed", host);
  if (state.status != ARES_SUCCESS)
    return Failf("lookup {}: {}", host, ares_strerror(state.status));
  // A successful status that yields no usable address is reported as no such host.
  if (state.addresses.empty()) return Failf("lookup {}: no such host", host);
  return state.addresses;
}

}  // namespace tunnelcore::units::netreach
