/*
 * Checks Serve's status and type for each route against the placeholder table, the policy's
 * insertion into HTML, and MimeTypeFor. Every case that should fall back to index.html is expected
 * to return the same body as a direct request for /index.html.
 */
#include "asset_server.h"

#include <gtest/gtest.h>

#include "app/embedded_assets.h"
#include "csp.h"

namespace shell {
namespace {

using Status = AssetResponse::Status;

TEST(AssetServer, AnswersFromOneTable) {
  const AssetServer server(app::PlaceholderAssets());
  // ASSERT stops here if the index cannot be served, because later cases compare their bodies
  // against this one.
  const auto index = server.Serve("GET", "/index.html");
  ASSERT_EQ(index.status, Status::kOk);
  const struct {
    const char* method;
    const char* path;
    Status status;
    const char* mime;
    bool is_index;
  } cases[] = {
      {"GET", "/index.html", Status::kOk, "text/html", true},
      {"GET", "/", Status::kOk, "text/html", true},
      {"GET", "/main", Status::kOk, "text/html", true},
      {"GET", "/proxy-rule/detail/3", Status::kOk, "text/html", true},
      {"GET", "/assets/main.js", Status::kOk, "text/javascript", false},
      {"GET", "/assets/style.css", Status::kOk, "text/css", false},
      {"GET", "/assets/logo.svg", Status::kOk, "image/svg+xml", false},
      {"GET", "/assets/missing.js", Status::kNotFound, "", false},
      {"GET", "/proxy-rule/x.json", Status::kNotFound, "", false},
      {"POST", "/index.html", Status::kMethodNotAllowed, "", false},
      {"POST", "/main", Status::kMethodNotAllowed, "", false},
      {"HEAD", "/index.html", Status::kMethodNotAllowed, "", false},
  };
  for (const auto& c : cases) {
    const auto r = server.Serve(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // Failed requests expect an empty type, because Serve leaves `mime` unset on every failure
    // path.
    EXPECT_EQ(r.mime, c.mime) << c.path;
    if (c.is_index) {
      EXPECT_EQ(r.body, index.body) << c.path;
    }
  }
}

TEST(AssetServer, HtmlCarriesThePolicyFirstInHead) {
  const AssetServer server(app::PlaceholderAssets());
  const auto r = server.Serve("GET", "/index.html");
  // The meta tag must come directly after the opening head tag, ahead of anything the document had
  // there.
  const std::string meta = "<head><meta http-equiv=\"Content-Security-Policy\" content=\"" +
                           std::string(kContentSecurityPolicy) + "\">";
  EXPECT_NE(r.body.find(meta), std::string::npos) << r.body;
  // Non-HTML assets are passed through without the policy.
  EXPECT_EQ(server.Serve("GET", "/assets/main.js").body.find("Content-Security-Policy"),
            std::string::npos);
}

TEST(ContentSecurityPolicy, InsertedBeforeEverythingElseInHead) {
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                           std::string(kContentSecurityPolicy) + "\">";
  // These cases show that tags match regardless of case while the original casing is kept.
  // "<header>" is not taken for "<head>", since the next character must be '>' or whitespace. A
  // head is made after a doctype, or at the start when there is no html tag.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"<html><head><script src=a.js></script></head></html>",
       "<html><head>" + meta + "<script src=a.js></script></head></html>"},
      {"<HTML><HEAD lang=x><title>t</title>", "<HTML><HEAD lang=x>" + meta + "<title>t</title>"},
      {"<!doctype html><html><header></header>",
       "<!doctype html><html><head>" + meta + "</head><header></header>"},
      {"<!doctype html><p>x", "<!doctype html><head>" + meta + "</head><p>x"},
      {"<p>x", "<head>" + meta + "</head><p>x"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithContentSecurityPolicy(c.in), c.out);
}

TEST(MimeTypes, ByExtension) {
  // The cases cover an uppercase extension, an unknown one, and a dot only in a directory name.
  const std::pair<const char*, const char*> cases[] = {
      {"/a.js", "text/javascript"},
      {"/a.MJS", "text/javascript"},
      {"/a.css", "text/css"},
      {"/f.woff2", "font/woff2"},
      {"/i.png", "image/png"},
      {"/x.unknownext", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(MimeTypeFor(path), mime) << path;
}

}  // namespace
}  // namespace shell
