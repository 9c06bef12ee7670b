#include "routerule/component/mmdb/mmdb.h"

#include <gtest/gtest.h>

#include <thread>

#include "routerule/test_support.h"

namespace tunnelcore::routerule::mmdb {
namespace {

TEST(EmbeddedDatabase, OpensAndAnswersPrivateAndPublicAddresses) {
  ASSERT_FALSE(EmbeddedImage().empty());
  const Reader* reader = Instance();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(Instance(), reader);  // made once
  EXPECT_EQ(reader->DatabaseType(), "GeoLite2-Country");
  EXPECT_EQ(reader->LookupCode(*IP::Parse("192.168.1.1")), "PRIVATE");
  EXPECT_EQ(reader->LookupCode(*IP::Parse("fd00::1")), "PRIVATE");
  EXPECT_EQ(reader->LookupCode(*IP::Parse("104.16.132.229")), "CLOUDFLARE");
  EXPECT_EQ(reader->LookupCode(*IP::Parse("::ffff:172.64.80.1")), "CLOUDFLARE");
  EXPECT_EQ(reader->LookupCode(*IP::Parse("127.0.0.1")), "");
  // Country data is there when the build found the tor-geoipdb ranges (the image is then several
  // megabytes; the labels alone take a few kilobytes).
  if (EmbeddedImage().size() > (1u << 20)) {
    EXPECT_EQ(reader->LookupCode(*IP::Parse("8.8.8.8")), "US");
    EXPECT_EQ(reader->LookupCode(*IP::Parse("223.5.5.5")), "CN");
    EXPECT_EQ(reader->LookupCode(*IP::Parse("2001:da8::1")), "CN");
  }
  // Pre-loading after first use is refused, so the reader in use never changes.
  EXPECT_FALSE(LoadFromBytes(EmbeddedImage()).has_value());
}

TEST(Reader, FixtureLookupsRunConcurrently) {
  auto reader = testing::FixtureCountries();
  ASSERT_NE(reader, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(reader->LookupCode(*IP::Parse("1.2.3.9")), "CN");
        EXPECT_EQ(reader->LookupCode(*IP::Parse("2001:db8::9")), "JP");
        EXPECT_EQ(reader->LookupCode(*IP::Parse("9.9.9.9")), "");
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(Reader, AnImageThatIsNoDatabaseIsReportedNotFatal) {
  testing::LogCapture log;
  testing::ScopedEvents events;
  std::vector<std::uint8_t> junk(64, 7);
  EXPECT_EQ(OpenOrReport(junk), nullptr);
  auto got = events->All();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "rule_error");
  EXPECT_TRUE(got[0].second.starts_with("Can't load embedded mmdb: ")) << got[0].second;
  EXPECT_FALSE(log.Records().empty());
  EXPECT_FALSE(Reader::FromBytes({}).has_value());
}

}  // namespace
}  // namespace tunnelcore::routerule::mmdb
