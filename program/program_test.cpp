// The program itself as a child process, offscreen, on scratch folders. The desktop's proxy
// settings live in a key file under the scratch configuration folder, so the test can set them
// before a start and read what the program left.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace startup {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr auto kStartLimit = seconds(60);
constexpr const char* kHandleLine = "AppHandle 已存储到全局变量";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The messages of a log file, without time, level, target and location.
std::vector<std::string> LogMessages(const fs::path& log) {
  std::vector<std::string> messages;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("] ", line.find(": ["));
    messages.push_back(at == std::string::npos ? line : line.substr(at + 2));
  }
  return messages;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One start of the program; killed at the end of the test if it still runs.
struct Child {
  pid_t pid = -1;
  fs::path out;             // its standard output
  std::optional<int> code;  // once it ended: the exit code, 128 + signal when killed by one

  bool Running() {
    int status = 0;
    if (code || pid <= 0 || ::waitpid(pid, &status, WNOHANG) != pid) return !code && pid > 0;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // The exit code; -1 when it runs on past `limit`.
  int WaitExit(std::chrono::seconds limit) {
    WaitUntil([&] { return !Running(); }, limit);
    return code.value_or(-1);
  }
  void Kill() {
    if (Running()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "velkora-test-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
    for (const char* d : {"data", "config", "cache", "runtime", "home", "tmp", "work dir"}) {
      fs::create_directories(root_ / d);
    }
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
  }
  void TearDown() override {
    for (Child& c : children_) c.Kill();
    fs::remove_all(root_);
  }

  fs::path Log() const { return root_ / "tmp" / "proxy-client.log"; }
  fs::path ProxySettings() const { return root_ / "config" / "glib-2.0" / "settings" / "keyfile"; }

  Child& Start(const fs::path& tmpdir, std::vector<std::string> args = {}) {
    Child& c = children_.emplace_back();
    c.out = root_ / ("out-" + std::to_string(children_.size()) + ".txt");
    c.pid = ::fork();
    EXPECT_GE(c.pid, 0);
    if (c.pid == 0) {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
      setenv("GSETTINGS_BACKEND", "keyfile", 1);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
      setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
      setenv("HOME", (root_ / "home").c_str(), 1);
      setenv("TMPDIR", tmpdir.c_str(), 1);
      if (::chdir((root_ / "work dir").c_str()) != 0) _exit(126);
      if (!freopen(c.out.c_str(), "w", stdout)) _exit(126);
      std::vector<char*> argv;
      std::string name = "velkora";
      argv.push_back(name.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(VELKORA_BINARY, argv.data());
      _exit(127);
    }
    return c;
  }

  // Starts the first instance and waits until its setup ran.
  Child& StartRunning() {
    Child& c = Start(root_ / "tmp");
    EXPECT_TRUE(WaitUntil([&] { return HasMessage(kHandleLine); }, kStartLimit)) << ReadFile(Log());
    return c;
  }

  bool HasMessage(const std::string& message) const {
    auto messages = LogMessages(Log());
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }

  // A manual proxy on host:port; by default one the start-up leaves alone (not our listener's
  // address).
  void SetManualProxy(const std::string& host = "10.9.8.7", int port = 3128) {
    fs::create_directories(ProxySettings().parent_path());
    const std::string server = "host='" + host + "'\nport=" + std::to_string(port) + "\n";
    std::ofstream(ProxySettings()) << "[system/proxy]\nmode='manual'\n\n[system/proxy/http]\n"
                                   << server << "\n[system/proxy/https]\n"
                                   << server;
  }
  std::string ProxyMode() const {
    const std::string text = ReadFile(ProxySettings());
    auto at = text.find("\nmode='");
    if (text.starts_with("[system/proxy]\nmode='")) at = text.find("mode='");
    if (at == std::string::npos) return "";
    at = text.find('\'', at) + 1;
    return text.substr(at, text.find('\'', at) - at);
  }

  fs::path root_;
  std::deque<Child> children_;
};

TEST_F(ProgramTest, FirstLogLineIsTheStoredHandle) {
  std::ofstream(Log()) << "an old run's line\n";
  Child& child = Start(root_ / "tmp");
  std::string text;
  WaitUntil(
      [&] {
        text = ReadFile(Log());
        return text.find('\n') != std::string::npos && !text.starts_with("an old");
      },
      kStartLimit);
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_TRUE(first.ends_with("[INFO] proxy_client_lib: [program/run.cpp:" +
                              first.substr(first.rfind(':') + 1)))
      << first;
  EXPECT_TRUE(first.ends_with("] AppHandle 已存储到全局变量")) << first;
  EXPECT_TRUE(child.Running());  // window open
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
    EXPECT_EQ(Start(c.tmpdir).WaitExit(kStartLimit), 101) << c.name;
  }
}

// Ctrl+C, the console's close and the system's shutdown each end the running program through
// the orderly exit: its line, the last line, exit code 0. The proxy the user set before the
// start is not ours and stays (clearing our own proxy at exit: the exit routine's tests).
TEST_F(ProgramTest, ConsoleSignalsEndWithTheOrderlyExit) {
  const struct {
    int signal;
    std::vector<std::string> lines;  // either
    bool early;                      // sent while the program still starts
  } cases[] = {
      {SIGINT, {"收到 Ctrl+C 信号", "收到全局 Ctrl+C 信号"}, false},
      {SIGHUP, {"收到关闭信号"}, false},
      {SIGTERM, {"收到关机信号"}, false},
      // The log opens before the web engine, the page and the watcher's thread exist.
      {SIGTERM, {"收到关机信号"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.early ? " during start-up" : ""));
    SetManualProxy();
    fs::remove(Log());  // the lines waited for are this run's
    if (c.early) {
      Child& child = Start(root_ / "tmp");
      ASSERT_TRUE(WaitUntil([&] { return fs::exists(Log()); }, kStartLimit));
      ::kill(child.pid, c.signal);
      EXPECT_EQ(child.WaitExit(kStartLimit), 0);
    } else {
      Child& child = StartRunning();
      ::kill(child.pid, c.signal);
      EXPECT_EQ(child.WaitExit(seconds(30)), 0);
    }

    // The signal's line, then the last line, once (SIGINT reaches both watchers; the second
    // finds the exit started); the user's proxy untouched.
    auto messages = LogMessages(Log());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "清理完成，退出应用"), 1)
        << ReadFile(Log());
    auto signal_line =
        std::find_first_of(messages.begin(), messages.end(), c.lines.begin(), c.lines.end());
    ASSERT_NE(signal_line, messages.end()) << ReadFile(Log());
    EXPECT_NE(std::find(signal_line, messages.end(), "清理完成，退出应用"), messages.end());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "系统代理已取消"), 0) << ReadFile(Log());
    EXPECT_EQ(ProxyMode(), "manual");
  }
}

// A killed run left the system proxy on our listener: the next start clears it before the page
// loads, after the start's first line; the orderly exit then has nothing of ours to clear.
TEST_F(ProgramTest, StartUpClearsALeftoverOnOurListener) {
  SetManualProxy("127.0.0.1", 1081);
  Child& child = StartRunning();
  EXPECT_TRUE(WaitUntil([&] { return HasMessage("已清除上次运行遗留的系统代理: 127.0.0.1:1081"); },
                        kStartLimit))
      << ReadFile(Log());
  const auto messages = LogMessages(Log());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), kHandleLine) << ReadFile(Log());
  EXPECT_EQ(ProxyMode(), "none");
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(child.WaitExit(seconds(30)), 0);
  EXPECT_EQ(ProxyMode(), "none");
}

// A second start hands its arguments and working folder to the running instance and ends
// with 0; the running instance prints the line and keeps its log.
TEST_F(ProgramTest, SecondStartHandsOverAndEnds) {
  const std::vector<std::vector<std::string>> cases = {
      {"ostrand://a", "x", "ostrand://b"}, {"Ostrand://a"}, {"ostrand:/"}, {"ostrand://"}, {},
  };
  Child& first = StartRunning();
  const std::string cwd = (root_ / "work dir").string();
  std::string expected;
  for (const auto& args : cases) {
    std::string line = "实例Velkora, [\"velkora\"";
    for (const auto& a : args) line += ", \"" + a + "\"";
    line += "], " + cwd + "\n";
    SCOPED_TRACE(line);
    const auto log_size = fs::file_size(Log());
    Child& second = Start(root_ / "tmp", args);
    EXPECT_EQ(second.WaitExit(kStartLimit), 0);
    expected += line;
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(first.out) == expected; }, seconds(30)))
        << ReadFile(first.out);
    EXPECT_EQ(ReadFile(second.out), "");
    // The second start never opened, let alone emptied, the running instance's log.
    EXPECT_GE(fs::file_size(Log()), log_size);
    auto messages = LogMessages(Log());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kHandleLine), 1);
  }
  EXPECT_TRUE(first.Running());
}

// Two starts at once: exactly one runs, the other hands over to it and ends with 0.
TEST_F(ProgramTest, RacingStartsLeaveOneInstance) {
  Child& a = Start(root_ / "tmp", {"ostrand://a"});
  Child& b = Start(root_ / "tmp", {"ostrand://b"});
  Child* ended = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (!a.Running()) ended = &a;
        if (!b.Running()) ended = &b;
        return ended != nullptr;
      },
      kStartLimit))
      << "neither start ended";
  Child& running = ended == &a ? b : a;
  EXPECT_EQ(ended->WaitExit(seconds(0)), 0);
  ASSERT_TRUE(WaitUntil([&] { return HasMessage(kHandleLine); }, kStartLimit));
  const std::string link = ended == &a ? "ostrand://a" : "ostrand://b";
  EXPECT_TRUE(
      WaitUntil([&] { return ReadFile(running.out).find("\"" + link + "\"") != std::string::npos; },
                seconds(30)))
      << ReadFile(running.out);
  EXPECT_TRUE(running.Running());
  auto messages = LogMessages(Log());
  EXPECT_EQ(std::count(messages.begin(), messages.end(), kHandleLine), 1);
}

// The running instance takes messages from its own user only, and none larger than 1 MiB.
TEST_F(ProgramTest, InstanceRefusesOtherUsersAndOversizedMessages) {
  Child& first = StartRunning();
  const fs::path socket_path = root_ / "runtime" / "com.ostrand.app.sock";
  ASSERT_TRUE(fs::exists(socket_path));

  // Sends one framed message from a child with the effective uid `uid` (the folder is looked up
  // as ourselves, so the peer check alone decides); true when the instance answered "1".
  auto send = [&](uid_t uid, std::string body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (uid != ::geteuid() && (::seteuid(uid) != 0 || ::setfsuid(0) < 0)) _exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(4);
      const std::uint32_t length = htonl(static_cast<std::uint32_t>(body.size()));
      std::string frame(reinterpret_cast<const char*>(&length), 4);
      frame += body;
      (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      timeval limit{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      char answer = 0;
      _exit(::recv(fd, &answer, 1, 0) == 1 && answer == '1' ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const std::string message = R"({"args":["velkora","ostrand://x"],"cwd":"/"})";
  const struct {
    const char* name;
    uid_t uid;
    std::string body;
    int result;
  } cases[] = {
      {"another user", 65534, message, 1},
      {"over 1 MiB", ::geteuid(), std::string(1024 * 1024 + 1, ' ') + message, 1},
      {"not the message", ::geteuid(), "[1,2]", 1},
      {"our own user", ::geteuid(), message, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.uid, c.body), c.result) << c.name;
  EXPECT_EQ(ReadFile(first.out), "实例Velkora, [\"velkora\", \"ostrand://x\"], /\n");
  EXPECT_TRUE(first.Running());
}

}  // namespace
}  // namespace startup
