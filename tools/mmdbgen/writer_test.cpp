/*
 * Tests the writer by reading its images back through libmaxminddb and, when it is installed, the
 * mmdblookup tool. It also checks CIDR parsing, range splitting, 28-bit node packing and the
 * range-file reader directly. TempDb writes each image to a unique temporary file, opens it with
 * MMDB_open and deletes it when destroyed. Its Code method turns a lookup into the stored iso_code
 * text.
 */
#include "mmdbgen/writer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <maxminddb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "labels.h"
#include "tor_ranges.h"

namespace mmdbgen {
namespace {

// A failed parse is recorded as a test failure and yields the default ::/0 network, so the test
// keeps running.
Network Net(std::string_view cidr) {
  auto n = Network::Parse(cidr);
  EXPECT_TRUE(n.has_value()) << cidr;
  return n.value_or(Network{});
}

// A database image in a temporary file, removed with the object.
class TempDb {
 public:
  explicit TempDb(const std::vector<std::uint8_t>& image) {
    const char* dir = std::getenv("TMPDIR");
    // mkstemp replaces the trailing XXXXXX in place, which is why path_ is passed as writable
    // data.
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/mmdbgen-XXXXXX";
    int fd = mkstemp(path_.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    close(fd);
    EXPECT_EQ(MMDB_open(path_.c_str(), MMDB_MODE_MMAP, &db_), MMDB_SUCCESS);
  }
  ~TempDb() {
    // The database is closed before its file is unlinked.
    MMDB_close(&db_);
    unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  MMDB_s& db() { return db_; }

  // The country.iso_code of an address text, "" when not found.
  std::string Code(const char* ip) {
    int gai = 0, err = 0;
    auto r = MMDB_lookup_string(&db_, ip, &gai, &err);
    EXPECT_EQ(gai, 0);
    EXPECT_EQ(err, MMDB_SUCCESS);
    // Not found gives "", while a found entry without a country.iso_code string gives "?", so
    // assertions can tell the two apart.
    if (!r.found_entry) return "";
    MMDB_entry_data_s data{};
    if (MMDB_get_value(&r.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS ||
        !data.has_data) {
      return "?";
    }
    return std::string(data.utf8_string, data.data_size);
  }

 private:
  std::string path_;
  MMDB_s db_{};
};

TEST(RangeToNetworks, CoversExactly) {
  struct Case {
    unsigned __int128 first, last;
    std::vector<std::pair<std::uint64_t, int>> want;  // low 64 bits of address, prefix
  } cases[] = {
      {0x01000000, 0x010000FF, {{0x01000000, 120}}},
      {0x01000100, 0x010003FF, {{0x01000100, 120}, {0x01000200, 119}}},
      {5, 5, {{5, 128}}},
      {1, 6, {{1, 128}, {2, 127}, {4, 127}, {6, 128}}},
  };
  // For the 1..6 case: 1 is odd, so it stands alone; 2-3 and 4-5 are aligned pairs; 6 is left
  // over.
  for (const auto& c : cases) {
    auto nets = RangeToNetworks(c.first, c.last);
    ASSERT_EQ(nets.size(), c.want.size());
    for (std::size_t i = 0; i < nets.size(); ++i) {
      EXPECT_EQ(static_cast<std::uint64_t>(nets[i].address), c.want[i].first);
      EXPECT_EQ(nets[i].prefix, c.want[i].second);
    }
  }
  // The full space collapses into one ::/0 block, which goes through the 128-bit mask case.
  auto all = RangeToNetworks(0, ~static_cast<unsigned __int128>(0));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].prefix, 0);
}

TEST(Network, ParseMapsIpv4UnderTheIpv4Subtree) {
  Network n = Net("10.1.2.3/8");
  EXPECT_EQ(n.prefix, 104);
  EXPECT_EQ(static_cast<std::uint64_t>(n.address), 0x0A000000u);
  EXPECT_EQ(Net("2001:db8::1/32").prefix, 32);
  EXPECT_FALSE(Network::Parse("10.0.0.0").has_value());
  EXPECT_FALSE(Network::Parse("10.0.0.0/33").has_value());
  EXPECT_FALSE(Network::Parse("::/129").has_value());
}

TEST(Writer, LibmaxminddbReadsWhatItWrites) {
  Writer w;
  w.Insert(Net("1.0.0.0/8"), "AU");
  w.Insert(Net("1.2.3.0/24"), "CN");  // more specific after less specific
  w.Insert(Net("2001:db8::/32"), "JP");
  w.Insert(Net("192.168.0.0/16"), "PRIVATE");
  TempDb db(w.Build(1700000000));
  EXPECT_EQ(std::string(db.db().metadata.database_type), "GeoLite2-Country");
  EXPECT_EQ(db.db().metadata.ip_version, 6);
  EXPECT_EQ(db.db().metadata.record_size, 28);
  EXPECT_EQ(db.db().metadata.binary_format_major_version, 2);
  EXPECT_EQ(db.db().metadata.build_epoch, 1700000000u);
  EXPECT_EQ(db.Code("1.1.1.1"), "AU");
  EXPECT_EQ(db.Code("1.2.3.4"), "CN");
  EXPECT_EQ(db.Code("1.2.4.1"), "AU");
  EXPECT_EQ(db.Code("192.168.7.7"), "PRIVATE");
  EXPECT_EQ(db.Code("2001:db8::5"), "JP");
  // Addresses under no inserted network read as not found, not as an error.
  EXPECT_EQ(db.Code("8.8.8.8"), "");
  EXPECT_EQ(db.Code("2001:db9::1"), "");
  MMDB_entry_data_list_s* list = nullptr;
  int gai = 0, err = 0;
  auto r = MMDB_lookup_string(&db.db(), "1.2.3.4", &gai, &err);
  ASSERT_TRUE(r.found_entry);
  // Decoding the entry's whole data list checks that the data section parses, beyond the
  // single-path lookup.
  EXPECT_EQ(MMDB_get_entry_data_list(&r.entry, &list), MMDB_SUCCESS);
  MMDB_free_entry_data_list(list);
}

TEST(Writer, LaterLessSpecificInsertReplacesWhatLiesInside) {
  Writer w;
  w.Insert(Net("10.1.0.0/16"), "US");
  w.Insert(Net("10.0.0.0/8"), "PRIVATE");
  TempDb db(w.Build());
  // The /8 has prefix 104, so its path is the root plus 103 nodes, 104 in all. The /16's deeper
  // nodes hang below the overwritten record and are not numbered.
  EXPECT_EQ(db.Code("10.1.2.3"), "PRIVATE");
  // The replaced subtree is not written.
  EXPECT_EQ(db.db().metadata.node_count, 104u);
}

TEST(Writer, EmptyDatabaseFindsNothing) {
  Writer w;
  // An empty writer still yields a valid one-node tree whose two records both mean no data.
  TempDb db(w.Build());
  EXPECT_EQ(db.Code("1.2.3.4"), "");
  EXPECT_EQ(db.Code("::1"), "");
}

TEST(Writer, PacksTwentyEightBitRecordsWithTheNibblesInTheMiddleByte) {
  // A real tree never reaches 2^24 nodes here, so the layout is checked on its own: left record's
  // low 24 bits, its high nibble and the right's in the middle byte, the right's low 24 bits.
  std::uint8_t node[7];
  PackNode28(0x0ABCDEF1, 0x0123456F, node);
  const std::uint8_t want[7] = {0xBC, 0xDE, 0xF1, 0xA1, 0x23, 0x45, 0x6F};
  EXPECT_EQ(std::vector<std::uint8_t>(node, node + 7), std::vector<std::uint8_t>(want, want + 7));
  // libmaxminddb's reading of the same bytes.
  std::uint32_t left = ((node[3] & 0xF0u) << 20) | (node[0] << 16) | (node[1] << 8) | node[2];
  std::uint32_t right = ((node[3] & 0x0Fu) << 24) | (node[4] << 16) | (node[5] << 8) | node[6];
  EXPECT_EQ(left, 0x0ABCDEF1u);
  EXPECT_EQ(right, 0x0123456Fu);
}

TEST(TorRanges, ReadsBothFilesAndSkipsUnknownAndComments) {
  Writer w;
  std::string error;
  std::istringstream v4("# comment\n16777216,16777471,AU\r\n16777472,16778239,??\n");
  EXPECT_EQ(ReadTorRanges(v4, false, w, &error), 1);
  // ::-::ffff starts inside ::/96 and is skipped, so only the JP range counts.
  std::istringstream v6("2001:2::,2001:2:0:ffff:ffff:ffff:ffff:ffff,JP\n::,::ffff,XX\n");
  EXPECT_EQ(ReadTorRanges(v6, true, w, &error), 1);
  TempDb db(w.Build());
  EXPECT_EQ(db.Code("1.0.0.9"), "AU");
  EXPECT_EQ(db.Code("1.0.1.9"), "");
  EXPECT_EQ(db.Code("2001:2::7"), "JP");
  std::istringstream bad("1,x,AU\n");
  // "x" is not a decimal bound, so the read fails with the line number in error.
  EXPECT_EQ(ReadTorRanges(bad, false, w, &error), -1);
  EXPECT_NE(error.find("line 1"), std::string::npos);
}

TEST(Writer, MmdblookupReadsWhatItWrites) {
  // Skipped when mmdblookup is not at that path.
  if (access("/usr/bin/mmdblookup", X_OK) != 0) GTEST_SKIP() << "mmdblookup not installed";
  Writer w;
  for (const auto& [cidr, label] : DerivedLabels()) w.Insert(Net(cidr), label);
  TempDb db(w.Build());
  auto lookup = [&](const char* ip) {
    std::string cmd =
        "/usr/bin/mmdblookup --file " + db.path() + " --ip " + ip + " country iso_code 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) pclose(p);
    return out;
  };
  // Matched against mmdblookup's printed text: a quoted value followed by its type tag, or its
  // not-found message.
  EXPECT_NE(lookup("104.16.132.229").find("\"CLOUDFLARE\" <utf8_string>"), std::string::npos);
  EXPECT_NE(lookup("fd00::1").find("\"PRIVATE\" <utf8_string>"), std::string::npos);
  EXPECT_NE(lookup("8.8.8.8").find("Could not find an entry"), std::string::npos);
}

}  // namespace
}  // namespace mmdbgen
