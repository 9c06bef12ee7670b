// The user installation into a scratch prefix, with scratch XDG folders: the program, the menu
// entry that handles ostrand:// links, the icon, and the handler recorded for the user.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets its own folder under the system temporary directory holding config, data and
// home. It is removed, with everything the installer wrote, when the test ends.
class InstallDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "install-desktop-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
    for (const char* d : {"config", "data", "home"}) fs::create_directories(root_ / d);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs `argv` with the scratch folders as the user's; returns the exit code and the output.
  std::pair<int, std::string> Run(std::vector<std::string> argv) {
    const fs::path out = root_ / "out.txt";
    pid_t child = ::fork();
    // Only the forked child changes its environment, so the test process keeps its own. The
    // installer and xdg-mime see only the scratch folders, and XDG_DATA_DIRS points at the
    // prefix's share folder where the entry lands.
    if (child == 0) {
      setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
      setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
      setenv("HOME", (root_ / "home").c_str(), 1);
      setenv("XDG_DATA_DIRS", (root_ / "prefix" / "share").c_str(), 1);
      // Dropping the session variables keeps the result independent of the session the tests run
      // in.
      unsetenv("XDG_CURRENT_DESKTOP");
      unsetenv("DISPLAY");
      // Standard error goes into the same file, so the output holds both streams; 126 marks a
      // failed redirection and 127 a failed exec.
      if (!freopen(out.c_str(), "w", stdout) || dup2(fileno(stdout), 2) < 0) _exit(126);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      // execvp searches PATH, which is how a bare name such as xdg-mime is found.
      execvp(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal reports -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out)};
  }

  fs::path root_;
};

TEST_F(InstallDesktopTest, InstallsTheEntryAndRegistersTheLinkScheme) {
  const fs::path prefix = root_ / "prefix";
  auto [code, output] = Run({INSTALL_DESKTOP_SCRIPT, VELKORA_BINARY, prefix.string()});
  ASSERT_EQ(code, 0) << output;

  const fs::path program = prefix / "bin" / "velkora";
  EXPECT_EQ(ReadFile(program), ReadFile(VELKORA_BINARY));
  EXPECT_EQ(::access(program.c_str(), X_OK), 0);

  const fs::path entry = prefix / "share" / "applications" / "com.ostrand.app.desktop";
  const std::string text = ReadFile(entry);
  // Each line is searched with its newlines around it, so a longer line with the same start cannot
  // match; %u is the field code that receives the link.
  EXPECT_NE(text.find("\nExec=" + program.string() + " %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/ostrand;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Velkora\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=com.ostrand.app\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
  struct stat info {};
  ASSERT_EQ(::stat(entry.c_str(), &info), 0);
  // Masking with 07777 keeps the special bits too, so a set-id or sticky bit would fail the check.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/16x16/apps/com.ostrand.app.png"));

  // The handler is recorded in the scratch configuration, and the desktop's own tool finds it.
  EXPECT_NE(ReadFile(root_ / "config" / "mimeapps.list")
                .find("x-scheme-handler/ostrand=com.ostrand.app.desktop"),
            std::string::npos);
  // Runs in the same scratch environment, so it reads the mimeapps.list the installer wrote.
  auto [query_code, handler] = Run({"xdg-mime", "query", "default", "x-scheme-handler/ostrand"});
  EXPECT_EQ(query_code, 0);
  EXPECT_EQ(handler, "com.ostrand.app.desktop\n");

  // Installing again over the first installation works.
  EXPECT_EQ(Run({INSTALL_DESKTOP_SCRIPT, VELKORA_BINARY, prefix.string()}).first, 0);
}

// Spaces, dollar signs, quotes and percent signs would change how an Exec line is read under the
// desktop entry rules. Such prefixes must be refused with exit 1 before anything is created.
TEST_F(InstallDesktopTest, RefusesPrefixesTheEntryCannotCarry) {
  const struct {
    std::string prefix;
    std::string error;
  } cases[] = {
      {"relative/prefix", "the prefix must be an absolute path"},
      {(root_ / "with space").string(), "the prefix holds a character"},
      {(root_ / "dollar$HOME").string(), "the prefix holds a character"},
      {(root_ / "quote\"x").string(), "the prefix holds a character"},
      {(root_ / "percent%u").string(), "the prefix holds a character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto [code, output] = Run({INSTALL_DESKTOP_SCRIPT, VELKORA_BINARY, c.prefix});
    EXPECT_EQ(code, 1);
    EXPECT_NE(output.find(c.error), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(c.prefix));
  }
  auto [code, output] =
      Run({INSTALL_DESKTOP_SCRIPT, (root_ / "none").string(), (root_ / "prefix").string()});
  EXPECT_EQ(code, 1);
  EXPECT_NE(output.find("is not an executable"), std::string::npos) << output;
  // A missing mimeapps.list shows that the refused install recorded no handler.
  EXPECT_FALSE(fs::exists(root_ / "config" / "mimeapps.list"));
}

}  // namespace
