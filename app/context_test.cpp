/*
 * Checks the Context built from the embedded files field by field, the capability's allowed and
 * refused plugin commands, and that ParseContext refuses each broken input with its own reason.
 */
#include "app/context.h"

#include <gtest/gtest.h>

#include "app/embedded_assets.h"

namespace app {
namespace {

TEST(Context, IdentityWindowAndIconFromTheEmbeddedFiles) {
  auto c = BuildContext(PlaceholderAssets());
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->product_name, "Velkora");
  EXPECT_EQ(c->version, "1.4.42");
  EXPECT_EQ(c->version_major, 1);
  EXPECT_EQ(c->version_minor, 4);
  EXPECT_EQ(c->version_patch, 42);
  EXPECT_EQ(c->identifier, "com.ostrand.app");
  EXPECT_EQ(c->package_name, "proxy_client_lib");
  EXPECT_EQ(c->window.label, "main");
  EXPECT_EQ(c->window.url, "index.html");
  EXPECT_EQ(c->window.title, "Velkora");
  EXPECT_EQ(c->window.width, 400);
  EXPECT_EQ(c->window.height, 676);
  EXPECT_FALSE(c->window.resizable);
  EXPECT_EQ(c->deep_link_schemes, std::vector<std::string>{"Ostrand"});
  EXPECT_EQ(c->default_window_icon.width, 16);
  EXPECT_EQ(c->default_window_icon.height, 16);
  // 16 x 16 pixels at 4 bytes each.
  EXPECT_EQ(c->default_window_icon.rgba.size(), 1024u);
  EXPECT_NE(c->assets->Find("/index.html"), nullptr);
}

TEST(Context, CapabilityHoldsOnlyThePluginCommandsThePageUses) {
  auto c = BuildContext(PlaceholderAssets());
  ASSERT_TRUE(c.has_value()) << c.error();
  const auto& cap = c->capability;
  // Each row pairs a plugin command with the expected answer; plugins absent from the capability,
  // such as shell, must be refused as well as unlisted commands of listed plugins.
  const struct {
    const char* plugin;
    const char* command;
    bool allowed;
  } cases[] = {
      {"app", "version", true},
      {"event", "listen", true},
      {"path", "resolve_directory", true},
      {"fs", "write_text_file", true},
      {"fs", "remove", false},
      {"os", "locale", true},
      {"opener", "open_url", true},
      {"opener", "reveal_item_in_dir", false},
      {"process", "exit", true},
      {"process", "restart", false},
      {"global-shortcut", "register", true},
      {"http", "fetch", false},
      {"window", "title", false},
      {"shell", "execute", false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(cap.Allows(k.plugin, k.command), k.allowed) << k.plugin << "|" << k.command;
  }
  // The result is dereferenced directly, so the test relies on opener being in the capability.
  EXPECT_EQ(cap.Plugin("opener")->scope,
            (std::vector<std::string>{"http", "https", "mailto", "tel"}));
}

TEST(Context, BrokenPiecesAreRefusedWithTheirReason) {
  // 1024 zero bytes meet the icon size check, which never looks at their content.
  const std::string icon(1024, '\0');
  // A minimal configuration that passes every check, so each call below breaks exactly one piece
  // and must report that piece's reason.
  const std::string config =
      R"({"productName":"V","version":"1.4.42","identifier":"i","packageName":"p",
          "window":{"label":"main","url":"index.html","title":"V","width":1,"height":1,
          "resizable":false},"deepLink":{"schemes":[]}})";
  const std::string cap = R"({"identifier":"c","windows":["main"],"plugins":{}})";
  EXPECT_TRUE(ParseContext(config, cap, icon, PlaceholderAssets()).has_value());
  // One byte short of 1024.
  EXPECT_EQ(ParseContext(config, cap, icon.substr(1), PlaceholderAssets()).error(),
            "the window icon is not 16 x 16 RGBA");
  EXPECT_EQ(ParseContext(config, R"({"identifier":"c","windows":["x"],"plugins":{}})", icon,
                         PlaceholderAssets())
                .error(),
            "the capability does not name the window main");
  std::string bad_version = config;
  // Swaps the six characters of the version for a version with only two numbers.
  bad_version.replace(bad_version.find("1.4.42"), 6, "1.4");
  EXPECT_EQ(ParseContext(bad_version, cap, icon, PlaceholderAssets()).error(),
            "version is not major.minor.patch: 1.4");
  // The message for unparsable JSON comes from the JSON library, so only the refusal is checked.
  EXPECT_FALSE(ParseContext("{", cap, icon, PlaceholderAssets()).has_value());
}

}  // namespace
}  // namespace app
