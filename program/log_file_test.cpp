/*
 * Tests OpenLogFile and LogFilePath in a fresh mkdtemp folder per test. It covers planted paths
 * that must be refused untouched, an old file of ours that must be emptied and made private, a new
 * file's mode, and the TMPDIR lookup.
 */
#include "program/log_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace startup {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "log-file-test-XXXXXX").string();
    dir_ = ::mkdtemp(templ.data());
    path_ = dir_ / kLogFileName;
    victim_ = dir_ / "victim";
    // The victim holds known text, so any write or truncation through a link would show as changed
    // content.
    std::ofstream(victim_) << "precious";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_, path_, victim_;
};

TEST_F(LogFileTest, ForeignOrLinkedFilesAreRefusedUntouched) {
  const struct {
    const char* name;
    std::function<void(const fs::path& log, const fs::path& victim)> plant;
  } cases[] = {
      {"symbolic link", [](auto& log, auto& victim) { fs::create_symlink(victim, log); }},
      {"hard link", [](auto& log, auto& victim) { fs::create_hard_link(victim, log); }},
      {"another user's file",
       [](auto& log, auto&) {
         std::ofstream(log) << "precious";
         // Handing the file to uid 65534 leaves it a regular file with one link, so only the owner
         // check can refuse it.
         ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
       }},
      {"a folder", [](auto& log, auto&) { fs::create_directory(log); }},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty spot, because the previous case left its plant at the log
    // path.
    fs::remove_all(path_);
    c.plant(path_, victim_);
    auto fd = OpenLogFile(path_);
    EXPECT_FALSE(fd.has_value()) << c.name;
    EXPECT_EQ(ReadFile(victim_), "precious") << c.name;
    // The hard link and the foreign file are regular files at the log path, so their own content
    // must still be the planted text. A folder or a symbolic link is not read back here.
    if (fs::is_regular_file(path_) && !fs::is_symlink(path_)) {
      EXPECT_EQ(ReadFile(path_), "precious") << c.name;
    }
  }
}

TEST_F(LogFileTest, OwnOldFileIsEmptiedAndLeftPrivate) {
  std::ofstream(path_) << "yesterday's lines\n";
  // The wider 0644 mode makes the later 0600 check prove that OpenLogFile changed the mode.
  fs::permissions(path_, fs::perms(0644));
  auto fd = OpenLogFile(path_);
  ASSERT_TRUE(fd.has_value()) << fd.error();
  ASSERT_EQ(::write(*fd, "new\n", 4), 4);
  ::close(*fd);
  EXPECT_EQ(ReadFile(path_), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, NewFileIsPrivateAndPathFollowsTmpdir) {
  auto fd = OpenLogFile(path_);
  ASSERT_TRUE(fd.has_value());
  ::close(*fd);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // TMPDIR is saved and put back afterwards, so later tests in the process see the environment
  // they started with.
  const char* old = getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", dir_.c_str(), 1);
  EXPECT_EQ(LogFilePath(), path_);
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

}  // namespace
}  // namespace startup
