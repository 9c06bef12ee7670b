/*
 * Tests the fake DNS responder from the wire bytes up: the question parser and the response
 * builders, the SOCKS5 UDP header check, the server's address pool with its least-recently-used
 * recycling, and the relay over a real loopback UDP socket. Query and Socks5Udp build datagrams by
 * hand, so replies can be compared byte for byte. The relay fixture starts one server per test and
 * checks that it published itself and its port. TearDown clears both, so each test starts from
 * none.
 */
#include "sdk2/fakedns/fakedns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace tunnelcore::fakedns {
namespace {

// Appends by hand: g++ 12 warns falsely about vector::insert into a freshly sized vector.
void Append(Bytes& to, std::initializer_list<std::uint8_t> more) {
  for (auto b : more) to.push_back(b);
}
template <typename It>
void Append(Bytes& to, It first, It last) {
  for (; first != last; ++first) to.push_back(static_cast<std::uint8_t>(*first));
}

// A query for `name` (labels split at dots) with the given QTYPE.
Bytes Query(const std::string& name, std::uint16_t qtype, std::uint16_t id = 0xBEEF) {
  // Header: ID big-endian, flags 0x0100 (only RD set), QDCOUNT 1, and zero answer, authority and
  // additional counts.
  Bytes q = {static_cast<std::uint8_t>(id >> 8),
             static_cast<std::uint8_t>(id),
             0x01,
             0x00,
             0,
             1,
             0,
             0,
             0,
             0,
             0,
             0};
  std::size_t start = 0;
  // Empty labels are skipped, so "" yields only the terminating zero (the root). For "ab.cd":
  // start 0, dot 2 gives 02 'a' 'b'; start 3, dot 5 gives 02 'c' 'd'; start 6 ends the loop.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    if (dot > start) {
      q.push_back(static_cast<std::uint8_t>(dot - start));
      Append(q, name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    }
    start = dot + 1;
  }
  // The terminating zero, then QTYPE big-endian, then QCLASS 1 (IN).
  q.push_back(0);
  q.push_back(static_cast<std::uint8_t>(qtype >> 8));
  q.push_back(static_cast<std::uint8_t>(qtype));
  q.push_back(0);
  q.push_back(1);
  return q;
}

Bytes Socks5Udp(std::uint8_t frag, std::uint16_t port, const Bytes& dns) {
  Bytes d = {0,
             0,
             frag,
             0x01,
             192,
             0,
             2,
             53,
             static_cast<std::uint8_t>(port >> 8),
             static_cast<std::uint8_t>(port)};
  for (auto b : dns) d.push_back(b);
  return d;
}

TEST(DnsMessageTest, ParsesTheFirstQuestion) {
  struct Case {
    const char* name;
    Bytes msg;
    std::optional<std::pair<std::string, bool>> want;
  };
  // The header followed by a QNAME that is the compression pointer C0 0C; the parser does not
  // follow pointers, so it yields none.
  Bytes pointer = Query("x", 1);
  pointer.resize(12);
  Append(pointer, {0xC0, 0x0C, 0, 1, 0, 1});
  // Drops the last byte of QCLASS.
  Bytes cut = Query("example.com", 1);
  cut.resize(cut.size() - 1);
  const Case cases[] = {
      {"A", Query("Example.com", 1), std::pair{std::string("Example.com"), false}},
      {"AAAA", Query("a.b.c", 28), std::pair{std::string("a.b.c"), true}},
      {"MX", Query("mail.test", 15), std::pair{std::string("mail.test"), false}},
      {"root", Query("", 1), std::pair{std::string(""), false}},
      {"header only", Bytes(11, 0), std::nullopt},
      {"compression pointer", pointer, std::nullopt},
      {"question cut short", cut, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDomainAndIsAAAA(c.msg), c.want) << c.name;
}

TEST(DnsMessageTest, BuildsAnswersAfterTheCopiedQuestion) {
  Bytes q = Query("ab.cd", 15, 0x1234);
  Append(q, {0xAA, 0xBB});         // trailing records are not copied
  const std::size_t qlen = 7 + 4;  // QNAME 02 a b 02 c d 00, QTYPE, QCLASS
  Bytes a = buildFakeDNSResponse(q, IPv4{198, 18, 0, 7});
  // The ID is copied, flags 0x8180 (QR, RD, RA), QDCOUNT 1, ANCOUNT 1. An A record is given even
  // though QTYPE here is 15.
  Bytes want = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
  Append(want, q.begin() + 12, q.begin() + 12 + static_cast<long>(qlen));
  // Name pointer to offset 12 (the question), TYPE A, CLASS IN, TTL 0x0000012C = 300, RDLENGTH 4,
  // then the address.
  Append(want, {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x01, 0x2C, 0, 4, 198, 18, 0, 7});
  EXPECT_EQ(a, want);

  Bytes empty = buildResponseNoAAAA(Query("ab.cd", 28, 0x1234));
  ASSERT_EQ(empty.size(), 12 + qlen);
  EXPECT_EQ(empty[7], 0);  // ANCOUNT 0
  // 0x80 is RA with RCODE 0; 0x85 below is RCODE 5, REFUSED.
  EXPECT_EQ(empty[3], 0x80);
  EXPECT_EQ(buildRefusedResponse(Query("ab.cd", 1))[3], 0x85);
}

TEST(DnsMessageTest, AcceptsOnlySocks5DnsDatagrams) {
  const Bytes dns = Query("a.b", 1);
  EXPECT_EQ(Socks5DnsHeaderLength(Socks5Udp(0, 53, dns)), 10u);
  EXPECT_EQ(Socks5DnsHeaderLength(Socks5Udp(1, 53, dns)), std::nullopt);
  EXPECT_EQ(Socks5DnsHeaderLength(Socks5Udp(0, 5353, dns)), std::nullopt);
  EXPECT_EQ(Socks5DnsHeaderLength(Bytes(9, 0)), std::nullopt);
  // ATYP 3: length 3, "dns", then port 00 35 (53); 4 + 1 + 3 + 2 = 10 bytes.
  Bytes domain = {0, 0, 0, 0x03, 3, 'd', 'n', 's', 0, 53};
  EXPECT_EQ(Socks5DnsHeaderLength(domain), 10u);
  // ATYP 4: 4 header bytes + 16 address bytes + 2 port bytes = 22, with the port's low byte at
  // index 21.
  Bytes v6(22, 0);
  v6[3] = 0x04;
  v6[21] = 53;
  EXPECT_EQ(Socks5DnsHeaderLength(v6), 22u);
  Bytes atyp2 = Socks5Udp(0, 53, dns);
  atyp2[3] = 2;
  EXPECT_EQ(Socks5DnsHeaderLength(atyp2), std::nullopt);
}

TEST(FakeDNSServerTest, AssignsStableAddressesAndMapsThemBack) {
  FakeDNSServer server;
  auto a = server.getOrAssignIP("example.com");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], 198);
  EXPECT_LT((*a)[1] - 18, 2);
  EXPECT_EQ(server.getOrAssignIP("example.com"), a);
  // Names are keyed by their exact bytes, so a case change is another name.
  EXPECT_NE(server.getOrAssignIP("EXAMPLE.com"), a);  // another name
  EXPECT_EQ(server.GetDomain(IPv4Text(*a)), "example.com");
  EXPECT_EQ(server.GetDomain("198.18.255.255"), "");
}

TEST(FakeDNSServerTest, FullPoolRecyclesTheLeastRecentlyUsedName) {
  FakeDNSServer server;
  std::set<IPv4> seen;
  std::vector<IPv4> first;
  // Gives each pool slot to a distinct name, n0 being the oldest.
  for (std::size_t i = 0; i < FakeDNSServer::kPoolSize; ++i) {
    auto ip = server.getOrAssignIP("n" + std::to_string(i));
    ASSERT_TRUE(ip);
    seen.insert(*ip);
    if (i < 2) first.push_back(*ip);
  }
  EXPECT_EQ(seen.size(), FakeDNSServer::kPoolSize);  // every name its own address
  // Get marks n0 as recently used, which leaves n1 at the tail of the order.
  server.getOrAssignIP("n0");                        // n0 is recent again; n1 is the oldest
  auto fresh = server.getOrAssignIP("new.name");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, first[1]);
  EXPECT_EQ(server.GetDomain(IPv4Text(*fresh)), "new.name");
  EXPECT_EQ(server.GetDomain(IPv4Text(first[0])), "n0");
  // n1 needs a slot again, so it takes the address of whichever name is the oldest by then.
  EXPECT_NE(server.getOrAssignIP("n1"), fresh);  // n1 comes back with another address
}

class FakeDNSRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = NewFakeDNSServer();
    auto port = server->Start();
    ASSERT_TRUE(port);
    // Start returns the port as decimal text, which must match the published FakeDNSPort.
    EXPECT_EQ(*port, std::to_string(FakeDNSPort()));
    EXPECT_EQ(FakeDNS(), server);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  void TearDown() override {
    ::close(fd);
    server->Close();
    SetFakeDNS(nullptr);
    SetFakeDNSPort(0);
  }
  // Sends one datagram and returns the answer, or nothing within 300 ms.
  std::optional<Bytes> Ask(const Bytes& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server->Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    // A reply that does not come within the 300 ms poll counts as dropped.
    if (::poll(&p, 1, 300) != 1) return std::nullopt;
    Bytes buf(2048);
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    // A failed recv (-1) becomes an empty answer rather than a negative size.
    buf.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return buf;
  }

  std::shared_ptr<FakeDNSServer> server;
  int fd = -1;
};

TEST_F(FakeDNSRelayTest, AnswersOverTheSocks5UdpHeader) {
  const Bytes query = Query("relay.test", 1);
  auto reply = Ask(Socks5Udp(0, 53, query));
  ASSERT_TRUE(reply);
  // The reply repeats the request's SOCKS5 header in front of the DNS answer.
  Bytes header(reply->begin(), reply->begin() + 10);
  EXPECT_EQ(header, (Bytes{0, 0, 0, 0x01, 192, 0, 2, 53, 0, 53}));
  auto ip = server->getOrAssignIP("relay.test");
  Bytes want = Socks5Udp(0, 53, buildFakeDNSResponse(query, *ip));
  EXPECT_EQ(*reply, want);

  auto aaaa = Ask(Socks5Udp(0, 53, Query("v6only.test", 28)));
  ASSERT_TRUE(aaaa);
  // Offset 17 is ANCOUNT's low byte, after the 10-byte SOCKS5 header.
  EXPECT_EQ((*aaaa)[10 + 7], 0);  // ANCOUNT 0
  // Nothing was assigned for it: relay.test's address, drawn at random, is the only one held.
  for (std::size_t i = 0; i < FakeDNSServer::kPoolSize; ++i) {
    // Address i is 198.18.(i/256).(i%256); for example, i = 300 gives 198.18.1.44.
    const std::string address = "198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    if (address != IPv4Text(*ip)) EXPECT_EQ(server->GetDomain(address), "") << address;
  }
  EXPECT_FALSE(Ask(Socks5Udp(1, 53, query)));         // FRAG 1
  EXPECT_FALSE(Ask(Socks5Udp(0, 5353, query)));       // not DNS
  EXPECT_FALSE(Ask(Bytes(9, 0)));                     // too short
  // A query for the root gets no reply at all.
  EXPECT_FALSE(Ask(Socks5Udp(0, 53, Query("", 1))));  // the root
}

// On Linux, /proc/self/task has one entry per thread of the process.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// A flood of queries is answered on the relay's own thread: the process's thread count stays
// where it was, and the relay still answers afterwards.
TEST_F(FakeDNSRelayTest, AFloodOfQueriesTakesNoMoreThreads) {
  // The relay answers once before the baseline, so `before` counts the threads of a relay that is
  // already serving.
  ASSERT_TRUE(Ask(Socks5Udp(0, 53, Query("warm.test", 1))));
  const std::size_t before = ThreadCount();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server->Port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr int kQueries = 20000;
  constexpr int kBurst = 64;
  std::size_t peak = before;
  Bytes buf(2048);
  // 20000 queries go out in bursts of 64. The names cycle through 3000, more than kPoolSize, so
  // the pool keeps recycling addresses during the flood.
  for (int sent = 0; sent < kQueries; sent += kBurst) {
    for (int i = 0; i < kBurst; ++i) {
      const Bytes d =
          Socks5Udp(0, 53, Query("n" + std::to_string((sent + i) % 3000) + ".flood", 1));
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Reads what came back so far; a lost answer is no fault here.
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 5) == 1) ::recv(fd, buf.data(), buf.size(), 0);
    // Since sent advances by 64, this samples the thread count on every sixteenth burst.
    if (sent % 1024 == 0) peak = std::max(peak, ThreadCount());
  }
  peak = std::max(peak, ThreadCount());
  EXPECT_LE(peak, before);
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 200) == 1) ::recv(fd, buf.data(), buf.size(), 0);
  EXPECT_TRUE(Ask(Socks5Udp(0, 53, Query("after.flood", 1))));
  EXPECT_LE(ThreadCount(), before);
}

}  // namespace
}  // namespace tunnelcore::fakedns
