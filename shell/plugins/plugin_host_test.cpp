/*
 * Tests PluginHost through its string entry point. Each test builds a host from a placeholder
 * context inside a scratch home, sends "plugin:<plugin>|<command>" names with JSON arguments, and
 * checks either the answer or the exact error text. The launcher, exit and before-rename hooks are
 * lambdas that record their calls or answer from fixture flags. That lets a test act as a desktop
 * that cannot open links, or interrupt a write, without touching the real desktop. Filesystem
 * cases check both the returned values and the bytes on disk.
 */
#include "plugins/plugin_host.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QSysInfo>
#include <QtGlobal>
#include <filesystem>
#include <fstream>

#include "app/embedded_assets.h"
#include "shell/testing/test_support.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the whole file as raw bytes; if the file cannot be opened the stream yields nothing and
// the result is an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PluginHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scratch home is applied before the context is built, so the app directories the host
    // resolves lie under home_.root(), as AppPathAndOsValues expects.
    home_.Apply();
    auto ctx = app::BuildContext(app::PlaceholderAssets());
    ASSERT_TRUE(ctx.has_value()) << ctx.error();
    context_ = std::move(*ctx);
    // Presses are ignored; these tests only look at the answers to register and is_registered.
    shortcuts_ = MakeGlobalShortcuts([](const std::string&) {});
    // The launcher records every URL it is asked to open and answers opens_, so a test can play a
    // desktop with no handler. fs_before_rename answers false while interrupt_ is set, which stops
    // a write before its temporary file replaces the target.
    host_ = std::make_unique<PluginHost>(PluginHost::Deps{
        .context = &context_,
        .listeners = &listeners_,
        .shortcuts = shortcuts_.get(),
        .os = CurrentOsInfo(),
        .launcher =
            [this](const std::string& url) {
              launched_.push_back(url);
              return opens_;
            },
        .exit_loop = [this](int code) { exit_codes_.push_back(code); },
        .fs_before_rename = [this](const fs::path&) { return !interrupt_; },
    });
    // The data and cache folders are made here because the AppData and AppCache cases write
    // straight into them without a mkdir first.
    data_ = home_.root() / "data" / "com.ostrand.app";
    fs::create_directories(data_);
    fs::create_directories(home_.root() / "cache" / "com.ostrand.app");
  }

  // Arguments are serialized to text, so every call goes through Call's own JSON parsing, just as
  // a raw string would.
  PluginResult Call(const std::string& name, const json& args = json::object()) {
    return host_->Call(name, args.dump());
  }

  testing::ScratchHome home_;
  app::Context context_;
  EventListeners listeners_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  std::unique_ptr<PluginHost> host_;
  std::vector<std::string> launched_;
  std::vector<int> exit_codes_;
  bool interrupt_ = false;
  bool opens_ = true;  // what the desktop's opener answers
  fs::path data_;
};

// Each case runs write, read and exists, and all three must agree. Allowed cases read back "hello"
// and exist. Refused ones fail with "forbidden path: " plus the path exactly as given. A relative
// path without baseDir is refused, as are an absolute path outside the app folders and ".." that
// climbs out. An absolute path combined with a baseDir is also refused. "sub/../rule.yaml", which
// stays inside, is allowed.
TEST_F(PluginHostTest, FsScopeTable) {
  fs::create_directories(home_.root() / "elsewhere");
  std::ofstream(home_.root() / "elsewhere" / "secret") << "s";
  // link_out lies inside AppData but points outside it; the "link_out/secret" case shows that the
  // scope check follows the link rather than trusting the spelled path.
  fs::create_directory_symlink(home_.root() / "elsewhere", data_ / "link_out");
  const std::string abs_inside = (data_ / "rule.yaml").string();
  const struct {
    json args;
    bool allowed;
  } cases[] = {
      {{{"path", "rule.yaml"}, {"baseDir", "AppData"}}, true},
      {{{"path", abs_inside}}, true},
      {{{"path", "sub/../rule.yaml"}, {"baseDir", "AppData"}}, true},
      {{{"path", "x.json"}, {"baseDir", "AppCache"}}, true},
      {{{"path", "../escape.txt"}, {"baseDir", "AppData"}}, false},
      {{{"path", "../../config/escape.txt"}, {"baseDir", "AppData"}}, false},
      {{{"path", (home_.root() / "elsewhere" / "secret").string()}}, false},
      {{{"path", "/etc/passwd"}}, false},
      {{{"path", "link_out/secret"}, {"baseDir", "AppData"}}, false},
      {{{"path", "relative.txt"}}, false},
      {{{"path", "/etc/passwd"}, {"baseDir", "AppData"}}, false},
  };
  for (const auto& c : cases) {
    json write = c.args;
    write["contents"] = "hello";
    auto w = Call("plugin:fs|write_text_file", write);
    auto r = Call("plugin:fs|read_text_file", c.args);
    auto e = Call("plugin:fs|exists", c.args);
    EXPECT_EQ(w.has_value(), c.allowed) << c.args << (w ? "" : w.error());
    EXPECT_EQ(r.has_value(), c.allowed) << c.args;
    EXPECT_EQ(e.has_value(), c.allowed) << c.args;
    if (c.allowed) {
      EXPECT_EQ(*r, json("hello"));
      EXPECT_EQ(*e, json(true));
    } else {
      // Only the write's error is compared; read and exists just have to fail too.
      EXPECT_EQ(w.error(), "forbidden path: " + c.args["path"].get<std::string>());
    }
  }
  // After all cases, the file behind the link still holds "s" and nothing landed in data/, so no
  // refused write reached the disk.
  EXPECT_EQ(ReadFile(home_.root() / "elsewhere" / "secret"), "s");
  EXPECT_FALSE(fs::exists(home_.root() / "data" / "escape.txt"));
}

TEST_F(PluginHostTest, FsBytesMkdirAndExists) {
  // The explicit length 11 keeps the bytes from the leading NUL onward; built from the literal
  // alone, the string would end at the first \x00 and be empty.
  const std::string bytes("\x00\x01\xff\xfe binary", 11);
  const std::string b64 = QByteArray::fromStdString(bytes).toBase64().toStdString();
  ASSERT_TRUE(
      Call("plugin:fs|mkdir", {{"path", "a/b"}, {"baseDir", "AppData"}, {"recursive", true}}));
  ASSERT_TRUE(
      Call("plugin:fs|write_file", {{"path", "a/b/x.bin"}, {"baseDir", "AppData"}, {"data", b64}}));
  EXPECT_EQ(ReadFile(data_ / "a" / "b" / "x.bin"), bytes);
  EXPECT_EQ(*Call("plugin:fs|read_file", {{"path", "a/b/x.bin"}, {"baseDir", "AppData"}}),
            json(b64));
  EXPECT_EQ(*Call("plugin:fs|exists", {{"path", "a/none"}, {"baseDir", "AppData"}}), json(false));
  // "a" already exists from the recursive mkdir above, so a plain mkdir of it fails.
  EXPECT_FALSE(Call("plugin:fs|mkdir", {{"path", "a"}, {"baseDir", "AppData"}}).has_value());
  EXPECT_EQ(
      Call("plugin:fs|write_file", {{"path", "y"}, {"baseDir", "AppData"}, {"data", "@@"}}).error(),
      "argument `data` is not Base64");
  // An unknown baseDir is refused by name before any path is looked at.
  EXPECT_EQ(Call("plugin:fs|read_text_file", {{"path", "a"}, {"baseDir", "Nowhere"}}).error(),
            "unknown directory: Nowhere");
}

// The interrupted text is longer than the old one, so any partial in-place overwrite would show up
// in the read. Once the flag is cleared, a shorter write replaces the file whole, with no tail
// left over from the longer attempt.
TEST_F(PluginHostTest, WriteInterruptedBeforeRenameLeavesTheOldFile) {
  ASSERT_TRUE(Call("plugin:fs|write_text_file",
                   {{"path", "rule.yaml"}, {"baseDir", "AppData"}, {"contents", "old rules"}}));
  interrupt_ = true;
  auto w = Call("plugin:fs|write_text_file",
                {{"path", "rule.yaml"}, {"baseDir", "AppData"}, {"contents", "new rules, longer"}});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(ReadFile(data_ / "rule.yaml"), "old rules");
  interrupt_ = false;
  ASSERT_TRUE(Call("plugin:fs|write_text_file",
                   {{"path", "rule.yaml"}, {"baseDir", "AppData"}, {"contents", "new"}}));
  EXPECT_EQ(ReadFile(data_ / "rule.yaml"), "new");
}

TEST_F(PluginHostTest, AppPathAndOsValues) {
  const fs::path root = home_.root();
  const struct {
    const char* name;
    json args;
    json want;
  } cases[] = {
      {"plugin:app|version", {}, "1.4.42"},
      {"plugin:app|name", {}, "Velkora"},
      {"plugin:app|identifier", {}, "com.ostrand.app"},
      {"plugin:app|shell_version", {}, qVersion()},
      {"plugin:path|resolve_directory",
       {{"directory", "AppData"}},
       (root / "data/com.ostrand.app").string()},
      {"plugin:path|resolve_directory",
       {{"directory", "AppConfig"}},
       (root / "config/com.ostrand.app").string()},
      {"plugin:path|resolve_directory",
       {{"directory", "AppCache"}},
       (root / "cache/com.ostrand.app").string()},
      {"plugin:path|resolve_directory",
       {{"directory", "AppLog"}},
       (root / "data/com.ostrand.app/logs").string()},
      {"plugin:os|os_type", {}, "linux"},
      {"plugin:os|family", {}, "unix"},
      {"plugin:os|platform", {}, "linux"},
      {"plugin:os|exe_extension", {}, ""},
      {"plugin:os|hostname", {}, QSysInfo::machineHostName().toStdString()},
  };
  for (const auto& c : cases) {
    // A {} in the table aggregate makes the json member null, so it is swapped for an empty object
    // before the call.
    auto got = Call(c.name, c.args.is_null() ? json::object() : c.args);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Values that depend on the machine are checked only for their shape: arch and version must be
  // non-empty, and locale must be a string or null.
  EXPECT_FALSE(Call("plugin:os|arch")->get<std::string>().empty());
  EXPECT_FALSE(Call("plugin:os|version")->get<std::string>().empty());
  const json locale = *Call("plugin:os|locale");
  EXPECT_TRUE(locale.is_null() || locale.is_string());
}

// Only http, https, mailto and tel links get through, and the scheme is matched without regard to
// case. Refused links never reach the launcher, so launched_ stays empty for them.
TEST_F(PluginHostTest, OpenerTakesOnlyWebMailAndPhoneLinks) {
  const struct {
    const char* url;
    bool opened;
  } cases[] = {
      {"https://example.invalid/download", true},
      {"http://127.0.0.1:9/x", true},
      {"mailto:help@example.invalid", true},
      {"tel:+100", true},
      {"HTTPS://example.invalid/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.invalid/", false},
      {"app://localhost/index.html", false},
      {"no-scheme", false},
  };
  for (const auto& c : cases) {
    launched_.clear();
    auto r = Call("plugin:opener|open_url", {{"url", c.url}});
    EXPECT_EQ(r.has_value(), c.opened) << c.url;
    EXPECT_EQ(launched_.size(), c.opened ? 1u : 0u) << c.url;
    if (!c.opened) {
      EXPECT_EQ(r.error(), std::string("not allowed to open url: ") + c.url);
    }
  }
}

// The desktop could not open an allowed link (no handler; offscreen has none): the page hears of
// it, so a forced update does not end the program without the download page.
TEST_F(PluginHostTest, ALinkTheDesktopCannotOpenIsRejected) {
  // The link passes the scheme check and reaches the launcher once, but the launcher's false
  // answer becomes a "failed to open url:" error for the page.
  opens_ = false;
  auto r = Call("plugin:opener|open_url", {{"url", "https://example.invalid/#download"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "failed to open url: https://example.invalid/#download");
  EXPECT_EQ(launched_, std::vector<std::string>{"https://example.invalid/#download"});
}

// The exit code goes to the exit_loop hook instead of ending the test process. Registering a
// shortcut fails without an X display, while is_registered still answers false. Every name the
// host does not offer is answered "<name> not allowed", including a plugin with no command and a
// bare "plugin:".
TEST_F(PluginHostTest, ProcessExitShortcutsAndTheCapability) {
  ASSERT_TRUE(Call("plugin:process|exit", {{"code", 1}}));
  EXPECT_EQ(exit_codes_, std::vector<int>{1});
  EXPECT_EQ(
      Call("plugin:global-shortcut|register", {{"shortcut", "CommandOrControl+Shift+L"}}).error(),
      "global shortcuts need an X display");
  EXPECT_EQ(
      *Call("plugin:global-shortcut|is_registered", {{"shortcut", "CommandOrControl+Shift+L"}}),
      json(false));
  for (const char* name :
       {"plugin:fs|remove", "plugin:http|fetch", "plugin:shell|execute", "plugin:process|restart",
        "plugin:opener|reveal_item_in_dir", "plugin:window|title", "plugin:app", "plugin:"}) {
    auto r = Call(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), std::string(name) + " not allowed");
  }
  // Raw text with a repeated key is refused before dispatch, and the error starts with the command
  // name.
  EXPECT_EQ(host_->Call("plugin:app|version", R"({"a":1,"a":2})").error(),
            "plugin:app|version: duplicate argument `a`");
}

// listen answers an id, which unlisten takes back together with the event name; a name containing
// a space and "!" is refused.
TEST_F(PluginHostTest, EventListenAndUnlisten) {
  auto id = Call("plugin:event|listen", {{"event", "tunnel-connected"}});
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(listeners_.HasListeners("tunnel-connected"));
  ASSERT_TRUE(Call("plugin:event|unlisten", {{"event", "tunnel-connected"}, {"id", *id}}));
  EXPECT_FALSE(listeners_.HasListeners("tunnel-connected"));
  EXPECT_EQ(Call("plugin:event|listen", {{"event", "bad name!"}}).error(),
            "invalid event name: bad name!");
}

}  // namespace
}  // namespace shell
