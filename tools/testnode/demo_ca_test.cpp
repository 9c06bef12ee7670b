/*
 * Tests LoadOrRenewDemoCa in a fresh mkdtemp directory per test, removed afterwards: a second load
 * returns the same pair, and a corrupt certificate or a missing key makes a new pair that is
 * written back.
 */
#include "demo_ca.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace testnode {
namespace {

class DemoCaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "demo-ca-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Read(const char* name) {
    std::ifstream in(dir_ / name);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::filesystem::path dir_;
};

TEST_F(DemoCaTest, MadeOnceThenKeptSoClientsTrustEveryLaterNode) {
  // The ca subdirectory does not exist yet, so this also covers its creation.
  auto first = LoadOrRenewDemoCa(dir_ / "ca");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(Read("ca/demo-ca.pem"), first->CertPem());
  // Only the permission bits are compared: the key file must be 0600, read and write for its
  // owner.
  EXPECT_EQ(std::filesystem::status(dir_ / "ca/demo-ca-key.pem").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto second = LoadOrRenewDemoCa(dir_ / "ca");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->CertPem(), first->CertPem());
  EXPECT_EQ(second->KeyPem(), first->KeyPem());
  // A server certificate from the kept authority is signed by it (the issue would throw).
  EXPECT_FALSE(second->IssueServer({"127.0.0.1"}).cert_pem.empty());
}

TEST_F(DemoCaTest, UnreadableOrMissingHalfIsReplaced) {
  auto first = LoadOrRenewDemoCa(dir_);
  ASSERT_TRUE(first) << first.error();
  // Text of nonzero size passes ReadPem's size check, so the renewal comes from the certificate
  // not parsing.
  std::ofstream(dir_ / "demo-ca.pem", std::ios::trunc) << "not a certificate";
  auto renewed = LoadOrRenewDemoCa(dir_);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_NE(renewed->CertPem(), first->CertPem());
  EXPECT_EQ(Read("demo-ca.pem"), renewed->CertPem());
  // With the key missing, the valid certificate left behind is not kept either.
  std::filesystem::remove(dir_ / "demo-ca-key.pem");
  auto again = LoadOrRenewDemoCa(dir_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->CertPem(), renewed->CertPem());
  EXPECT_EQ(Read("demo-ca-key.pem"), again->KeyPem());
}

}  // namespace
}  // namespace testnode
