/*
 * Resolves host names through getaddrinfo on a detached thread, so a caller can give up at its
 * deadline while the lookup goes on. The caller and the thread share a Pending block through
 * shared_ptr. The thread stores the result and sets done under the mutex, and the caller waits on
 * the condition variable until done or the deadline. Addresses come back in getaddrinfo's order
 * with repeats removed.
 */
#include "routerule/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace tunnelcore::routerule {
namespace {

// What the lookup thread and the waiting caller share; whichever leaves last frees it.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Placeholder only. The caller reads result after seeing done, which the thread sets together
  // with the real result.
  Result<std::vector<IP>> result = Fail("");
};

Result<std::vector<IP>> GetAddrInfo(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for a single socket type keeps getaddrinfo from listing each address once per protocol.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // Both not-found codes give the text callers compare against; other codes carry gai_strerror's
    // message.
    if (rc == EAI_NONAME || rc == EAI_NODATA) return Failf("lookup {}: no such host", host);
    return Failf("lookup {}: {}", host, gai_strerror(rc));
  }
  std::vector<IP> ips;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    IP ip;
    if (a->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      ip = IP::FromV4(ntohl(sa->sin_addr.s_addr));
    } else if (a->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      std::memcpy(ip.bytes.data(), sa->sin6_addr.s6_addr, 16);
    } else {
      continue;
    }
    // Keeps the first occurrence of each address, so order is preserved.
    bool seen = false;
    for (const IP& known : ips) seen = seen || known == ip;
    if (!seen) ips.push_back(ip);
  }
  freeaddrinfo(list);
  // An answer holding no IPv4 or IPv6 entries is reported as no such host, not as an empty
  // success.
  if (ips.empty()) return Failf("lookup {}: no such host", host);
  return ips;
}

class SystemResolverImpl final : public Resolver {
 public:
  Result<std::vector<IP>> LookupIP(const std::string& host, Clock::time_point deadline) override {
    if (host.empty()) return Failf("lookup {}: no such host", host);
    auto timeout = [&] {
      return std::unexpected(
          Error(fmt::format("lookup {}: i/o timeout", host), Error::Kind::kTimeout));
    };
    // A deadline already past fails at once without starting a thread.
    if (Clock::now() >= deadline) return timeout();
    auto pending = std::make_shared<Pending>();
    // The thread captures its own copy of host and of the shared_ptr, so its state stays valid
    // after this call returns on timeout.
    std::thread([pending, host] {
      auto result = GetAddrInfo(host);
      std::lock_guard lock(pending->mu);
      pending->result = std::move(result);
      pending->done = true;
      pending->cv.notify_all();
    }).detach();
    std::unique_lock lock(pending->mu);
    // On timeout the thread is left running. Its late result lands in the Pending block, which the
    // thread alone still holds.
    if (!pending->cv.wait_until(lock, deadline, [&] { return pending->done; })) return timeout();
    return pending->result;
  }
};

}  // namespace

std::shared_ptr<Resolver> SystemResolver() {
  // A single instance, created on the first call and returned to every caller.
  static auto resolver = std::make_shared<SystemResolverImpl>();
  return resolver;
}

}  // namespace tunnelcore::routerule
