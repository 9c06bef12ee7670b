/*
 * Tests that ResolveInside accepts only candidates that resolve under the base directory, and that
 * the application directories follow absolute XDG variables and otherwise fall back under HOME. A
 * fixture builds a scratch tree, named by process id, that holds a directory link escaping the
 * base and a link to a missing target. Each table row runs against that tree.
 */
#include "desktop/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace desktop {
namespace {

namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes from sharing or deleting each other's tree.
    // remove_all clears whatever an earlier run with the same id left behind.
    root_ = fs::temp_directory_path() / ("paths_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data" / "app" / "sub");
    fs::create_directories(root_ / "outside");
    // out_link's text lies under app but leads outside it, so a candidate through it must be
    // refused. dangling names a file that does not exist, which is the case the link scan catches.
    fs::create_directory_symlink(root_ / "outside", root_ / "data" / "app" / "out_link");
    fs::create_symlink(root_ / "outside" / "none", root_ / "data" / "app" / "dangling");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PathsTest, ResolveInsideTable) {
  const fs::path app = root_ / "data" / "app";
  const struct {
    fs::path candidate;
    bool inside;
  } cases[] = {
      {app / "file.txt", true},
      {app / "sub" / ".." / "file.txt", true},
      {app / "new" / "deeper" / "x", true},
      {app / ".." / "file.txt", false},
      {app / "sub" / ".." / ".." / ".." / "outside" / "x", false},
      {root_ / "outside" / "x", false},
      {app / "out_link" / "x", false},
      {app / "dangling", false},
      {root_ / "data" / "app-other" / "x", false},
      {"relative/x", false},
  };
  for (const auto& c : cases) {
    auto got = ResolveInside(c.candidate, app);
    EXPECT_EQ(got.has_value(), c.inside) << c.candidate;
    if (!got) {
      EXPECT_EQ(got.error(), "forbidden path: " + c.candidate.string());
    }
  }
}

// These variables stay set for the rest of the process. Only XDG_DATA_HOME is unset, to check its
// HOME fallback.
TEST(AppDirs, FollowXdgVariablesAndIgnoreRelativeOnes) {
  setenv("XDG_DATA_HOME", "/x/data", 1);
  setenv("XDG_CONFIG_HOME", "/x/config", 1);
  setenv("XDG_CACHE_HOME", "relative", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(AppDataDir(), fs::path("/x/data/com.ostrand.app"));
  EXPECT_EQ(AppConfigDir(), fs::path("/x/config/com.ostrand.app"));
  EXPECT_EQ(AppCacheDir(), fs::path("/home/someone/.cache/com.ostrand.app"));
  EXPECT_EQ(AppLogDir(), fs::path("/x/data/com.ostrand.app/logs"));
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(AppDataDir(), fs::path("/home/someone/.local/share/com.ostrand.app"));
}

}  // namespace
}  // namespace desktop
