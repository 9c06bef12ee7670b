// The program itself as a child process, offscreen, on scratch folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace startup {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place and creates the folder, so each test gets its own root.
    std::string templ = (fs::temp_directory_path() / "velkora-test-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
    for (const char* d : {"data", "config", "cache", "runtime", "home", "tmp"}) {
      fs::create_directories(root_ / d);
    }
    // The runtime folder is limited to its owner, as the XDG base directory rules require for
    // XDG_RUNTIME_DIR.
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
  }
  void TearDown() override {
    // A child still running at the end is killed and reaped, so it leaves no zombie and its
    // folders can be removed.
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  void Start(const fs::path& tmpdir) {
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    // In the child, every XDG folder, HOME and TMPDIR point into the scratch root, and the display
    // runs offscreen, so the program touches nothing of the real session. Exit codes 126 and 127
    // tell a failed chdir from a failed exec.
    if (child_ == 0) {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
      setenv("GSETTINGS_BACKEND", "memory", 1);
      unsetenv("DISPLAY");
      setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
      setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
      setenv("HOME", (root_ / "home").c_str(), 1);
      setenv("TMPDIR", tmpdir.c_str(), 1);
      if (::chdir(root_.c_str()) != 0) _exit(126);
      execl(VELKORA_BINARY, "velkora", nullptr);
      _exit(127);
    }
  }

  // Waits for the child's end; -1 when it runs on past `limit`.
  int WaitExit(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      // Once reaped, child_ becomes -1 so TearDown sends no signal to a pid that may be reused. A
      // death by signal maps to 128 plus the signal number.
      if (::waitpid(child_, &status, WNOHANG) == child_) {
        child_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  fs::path root_;
  pid_t child_ = -1;
};

TEST_F(ProgramTest, FirstLogLineIsTheStoredHandle) {
  const fs::path log = root_ / "tmp" / "proxy-client.log";
  // The log is seeded with an old line. The loop waits for a complete line that does not start
  // with it, which shows the run replaced the file instead of appending to it.
  std::ofstream(log) << "an old run's line\n";
  Start(root_ / "tmp");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string text;
  while (std::chrono::steady_clock::now() < end) {
    text = ReadFile(log);
    if (text.find('\n') != std::string::npos && !text.starts_with("an old")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_TRUE(first.ends_with("[INFO] proxy_client_lib: [src/lib/startup/run.cpp:" +
                              first.substr(first.rfind(':') + 1)))
      << first;
  EXPECT_TRUE(first.ends_with("] AppHandle 已存储到全局变量")) << first;
  EXPECT_EQ(WaitExit(std::chrono::seconds(0)), -1);  // still running, window open
}

TEST_F(ProgramTest, UnusableTmpdirIsFatal) {
  const struct {
    const char* name;
    fs::path tmpdir;
  } cases[] = {
      {"missing folder", root_ / "no-such-folder"},
      {"a file", root_ / "home" / "plain-file"},
  };
  std::ofstream(root_ / "home" / "plain-file") << "x";
  for (const auto& c : cases) {
    Start(c.tmpdir);
    // Each case starts a fresh child. 101 is the exit status expected when TMPDIR is missing or is
    // a plain file.
    EXPECT_EQ(WaitExit(std::chrono::seconds(60)), 101) << c.name;
  }
}

}  // namespace
}  // namespace startup
