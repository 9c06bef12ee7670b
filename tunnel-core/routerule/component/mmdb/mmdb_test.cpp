#include "routerule/component/mmdb/mmdb.h"

#include <gtest/gtest.h>
#include <maxminddb.h>

#include <algorithm>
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

// A database whose metadata lists a language that is no text (found by fuzzing) is refused with
// the library's reason, like any other broken image. libmaxminddb itself leaks the list it read
// on this path (fuzz/lsan_suppressions.txt).
TEST(Reader, AnImageWithALanguageThatIsNoTextIsRefused) {
  mmdbgen::Writer w;
  w.Insert(*mmdbgen::Network::Parse("1.2.3.0/24"), "CN");
  std::vector<std::uint8_t> image = w.Build(1700000000);
  ASSERT_TRUE(Reader::FromBytes(image).has_value());
  // "languages" => ["en"]: an array of one (0x01 0x04), a two-byte text (0x42) "en".
  const std::string languages = std::string("languages") + "\x01\x04\x42" + "en";
  auto at = std::search(image.begin(), image.end(), languages.begin(), languages.end());
  ASSERT_NE(at, image.end());
  at[9 + 2] = 0xA2;  // the same two bytes as an unsigned 16-bit number
  auto refused = Reader::FromBytes(image);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), MMDB_strerror(MMDB_INVALID_METADATA_ERROR));
}

}  // namespace
}  // namespace tunnelcore::routerule::mmdb
