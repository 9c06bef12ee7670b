#include "sdk2/fakedns/fakedns.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "sdk2/tunnel/event/event.h"
#include "sdk2/tunnel/pool/pool.h"

namespace tunnelcore::fakedns {
namespace {

std::atomic<std::shared_ptr<FakeDNSServer>>& FakeDNSSlot() {
  static std::atomic<std::shared_ptr<FakeDNSServer>> slot;
  return slot;
}
std::atomic<std::uint16_t> fake_dns_port{0};

std::string SockaddrText(const void* sa, std::uint32_t len) {
  char buf[INET6_ADDRSTRLEN] = {};
  auto* base = static_cast<const sockaddr*>(sa);
  // Only IPv4 addresses are formatted, as "address:port"; anything else prints "?".
  if (len >= sizeof(sockaddr_in) && base->sa_family == AF_INET) {
    auto* in = static_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  return "?";
}

}  // namespace

std::shared_ptr<FakeDNSServer> FakeDNS() { return FakeDNSSlot().load(); }
void SetFakeDNS(std::shared_ptr<FakeDNSServer> server) { FakeDNSSlot().store(std::move(server)); }
std::uint16_t FakeDNSPort() { return fake_dns_port.load(); }
void SetFakeDNSPort(std::uint16_t port) { fake_dns_port.store(port); }

FakeDNSServer::FakeDNSServer() {
  // 198.18.0.0 onwards: slots 0 to 255 are 198.18.0.x, the rest continue into 198.18.1.x-3.x.
  ipPool.reserve(kPoolSize);
  for (std::size_t i = 0; i < kPoolSize; ++i) {
    // Slot i is 198.18.(i >> 8).(i & 0xFF), so slot 300 is 198.18.1.44.
    ipPool.push_back(
        IPv4{198, 18, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xFF)});
  }
}

FakeDNSServer::~FakeDNSServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<FakeDNSServer> NewFakeDNSServer() { return std::make_shared<FakeDNSServer>(); }

Result<std::string> FakeDNSServer::Start() {
  auto fail = [](const std::string& text) -> Result<std::string> {
    event::TriggerEvent("proxy_error", "UDP listen error:" + text);
    return Fail(text);
  };
  // A second Start is refused and leaves the running socket untouched.
  if (fd_ >= 0) return fail("listen udp 127.0.0.1:0: already started");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("listen udp 127.0.0.1:0: socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel choose a port, and getsockname reads back the one it chose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return fail(fmt::format("listen udp 127.0.0.1:0: bind: {}", std::strerror(err)));
  }
  fd_ = fd;
  port_ = ntohs(addr.sin_port);
  SetFakeDNSPort(port_);
  event::TriggerEvent("debug", fmt::format("UDP relay listening on port:{}", port_));
  // The task holds a shared_ptr, so the server lives until ReadLoop returns; shared_from_this
  // needs the server to be owned by a shared_ptr already, as NewFakeDNSServer arranges.
  pool::Pool().Submit([self = shared_from_this()] { self->ReadLoop(); });
  SetFakeDNS(shared_from_this());
  return std::to_string(port_);
}

void FakeDNSServer::Close() {
  // exchange makes every call after the first do nothing.
  if (closed_.exchange(true)) return;
  wake_.Notify();
}

void FakeDNSServer::ReadLoop() {
  std::uint8_t buf[1024];
  while (!closed_.load()) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // recvfrom cuts any datagram longer than buf to 1024 bytes.
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        // The socket is non-blocking: wait until it is readable or Close notifies wake_, then
        // check closed_ again.
        base::WaitReady(fd_, POLLIN, &wake_, -1);
        continue;
      }
      event::TriggerEvent("proxy_error", fmt::format("UDP read error:{}", std::strerror(errno)));
      continue;
    }
    // Answered here: an answer is a parse, a lookup and one send, and a worker per datagram let
    // a flood of queries take hundreds of threads that then idled on.
    handleUDPRequest(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), &from,
                     from_len);
  }
}

void FakeDNSServer::Send(std::span<const std::uint8_t> bytes, const void* client,
                         std::uint32_t client_len, bool report_error) {
  ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                       static_cast<const sockaddr*>(client), client_len);
  // AAAA replies pass false, so a failed send of one of them raises no event.
  if (n < 0 && report_error) {
    event::TriggerEvent("proxy_error", fmt::format("UDP write error:{}", std::strerror(errno)));
  }
}

void FakeDNSServer::handleUDPRequest(std::span<const std::uint8_t> datagram, const void* client,
                                     std::uint32_t client_len) {
  auto header = Socks5DnsHeaderLength(datagram);
  if (!header) return;
  auto msg = datagram.subspan(*header);
  auto q = ParseQuestion(msg);
  if (!q || q->domain.empty()) return;
  event::TriggerEvent("fake_dns",
                      fmt::format("FakeDNS: domain={} isAAAA={}", q->domain, q->is_aaaa));

  // The reply starts with the request's SOCKS5 header, so it carries the same address and port
  // back to the client.
  Bytes reply(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(*header));
  reply[2] = 0;  // FRAG
  // AAAA queries get their question back with no answer, and they never take a fake address.
  if (q->is_aaaa) {
    event::TriggerEvent("fake_dns", fmt::format("FakeDNS: AAAA request, domain={}", q->domain));
    Bytes answer = buildResponseNoAAAA(msg);
    reply.insert(reply.end(), answer.begin(), answer.end());
    Send(reply, client, client_len, false);
    return;
  }
  auto address = getOrAssignIP(q->domain);
  // When no address can be given, the client gets a refusal.
  if (!address) {
    Bytes answer = buildRefusedResponse(msg);
    reply.insert(reply.end(), answer.begin(), answer.end());
    Send(reply, client, client_len, true);
    return;
  }
  event::TriggerEvent(
      "fake_dns", fmt::format("FakeDNS123: ip={} domain={} from {}", IPv4Text(*address), q->domain,
                              SockaddrText(client, client_len)));
  Bytes answer = buildFakeDNSResponse(msg, *address);
  reply.insert(reply.end(), answer.begin(), answer.end());
  Send(reply, client, client_len, true);
}

std::optional<IPv4> FakeDNSServer::getOrAssignIP(const std::string& domain) {
  std::lock_guard lock(mu);
  // A name that already has an address keeps that address.
  if (auto hit = ipCache.Get(domain)) return *hit;
  if (ipPool.empty()) return std::nullopt;

  std::optional<IPv4> taken;
  thread_local std::mt19937 rng{std::random_device{}()};
  // First, up to pool-size random picks, which spread the addresses over the pool.
  std::uniform_int_distribution<std::size_t> pick(0, ipPool.size() - 1);
  for (std::size_t i = 0; i < ipPool.size() && !taken; ++i) {
    const IPv4& candidate = ipPool[pick(rng)];
    if (!ipUsed.contains(IPv4Text(candidate))) taken = candidate;
  }
  // Random tries can miss the last few free slots; look at each before taking one back.
  for (std::size_t i = 0; i < ipPool.size() && !taken; ++i) {
    if (!ipUsed.contains(IPv4Text(ipPool[i]))) taken = ipPool[i];
  }
  if (!taken) {
    // Every address is held: the name used least recently gives its address up, so a new name
    // never shares an address with another (a shared one would send connections astray).
    auto oldest = ipCache.RemoveOldest();
    // If the cache is empty while the pool is full, no address can be given.
    if (!oldest) return std::nullopt;
    ipUsed.erase(IPv4Text(oldest->second));
    taken = oldest->second;
  }
  ipCache.Add(domain, *taken);
  // ipUsed is keyed by the dotted text address, the same form that GetDomain is given.
  ipUsed[IPv4Text(*taken)] = domain;
  return taken;
}

std::string FakeDNSServer::GetDomain(const std::string& address) {
  std::lock_guard lock(mu);
  auto it = ipUsed.find(address);
  // An unknown address gives an empty string.
  if (it == ipUsed.end()) return {};
  ipCache.Get(it->second);  // a name that is being connected to is in use
  return it->second;
}

}  // namespace tunnelcore::fakedns
