/*
 * Checks parsing and printing of both families, the private and unspecified tests, and CIDR
 * parsing with canonical text and membership, including IPv4 addresses written in mapped IPv6
 * form.
 */
#include "routerule/constant/ip.h"

#include <gtest/gtest.h>

namespace tunnelcore::routerule {
namespace {

TEST(IP, ParsesBothFamiliesAndNothingElse) {
  EXPECT_EQ(IP::Parse("10.1.2.3")->String(), "10.1.2.3");
  EXPECT_TRUE(IP::Parse("10.1.2.3")->IsV4());
  // The two zero runs tie at length 2, so the first one is compressed.
  EXPECT_EQ(IP::Parse("2001:DB8:0:0:1::1")->String(), "2001:db8::1:0:0:1");
  EXPECT_EQ(IP::Parse("::")->String(), "::");
  EXPECT_EQ(IP::Parse("2001:db8:0:1:1:1:1:1")->String(), "2001:db8:0:1:1:1:1:1");
  EXPECT_TRUE(IP::Parse("::ffff:1.2.3.4")->IsV4());
  for (const char* bad : {"010.0.0.1", "1.2.3", "fe80::1%eth0", "[::1]", "example.com", ""}) {
    EXPECT_FALSE(IP::Parse(bad).has_value()) << bad;
  }
}

TEST(IP, PrivateAndUnspecified) {
  for (const char* ip : {"10.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.1.1", "fd00::1"}) {
    EXPECT_TRUE(IP::Parse(ip)->IsPrivate()) << ip;
  }
  for (const char* ip : {"127.0.0.1", "172.32.0.1", "8.8.8.8", "::1", "fe80::1", "0.0.0.0"}) {
    EXPECT_FALSE(IP::Parse(ip)->IsPrivate()) << ip;
  }
  EXPECT_TRUE(IP::Parse("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(IP::Parse("::")->IsUnspecified());
  EXPECT_FALSE(IP::Parse("::1")->IsUnspecified());
}

TEST(IPNet, ParseMasksAndContains) {
  struct Case {
    const char* cidr;
    const char* canonical;
    const char* inside;
    const char* outside;
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8", "10.200.0.1", "11.0.0.1"},
      {"0.0.0.0/0", "0.0.0.0/0", "1.2.3.4", "::1"},
      {"2001:db8::1/32", "2001:db8::/32", "2001:db8:ffff::1", "2001:db9::1"},
      {"::/0", "::/0", "2001::1", "1.2.3.4"},  // an IPv6 network holds no IPv4 address
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", "10.9.9.9", "11.0.0.0"},
      {"1.2.3.4/32", "1.2.3.4/32", "::ffff:1.2.3.4", "1.2.3.5"},
  };
  // Each case tests one address on each side of the boundary; the zero-length rows show that a
  // network never crosses families.
  for (const auto& c : cases) {
    auto net = IPNet::ParseCIDR(c.cidr);
    ASSERT_TRUE(net.has_value()) << c.cidr;
    EXPECT_EQ(net->String(), c.canonical);
    EXPECT_TRUE(net->Contains(*IP::Parse(c.inside))) << c.cidr << " " << c.inside;
    EXPECT_FALSE(net->Contains(*IP::Parse(c.outside))) << c.cidr << " " << c.outside;
  }
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1",
                          "10.0.0.0/+8", "x/8", "10.0.0.0/8/8"}) {
    EXPECT_FALSE(IPNet::ParseCIDR(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tunnelcore::routerule
