/*
 * Test helpers for a Qt web engine run. ScratchHome makes a fresh folder under the temp folder the
 * run started with, Apply points the XDG folders, HOME and TMPDIR into it, and the destructor
 * removes it. WaitFor pumps the Qt event loop until a condition holds or a time limit passes. Eval
 * uses WaitFor to run a script in a page and poll for its JSON-wrapped outcome.
 */
#include "shell/testing/test_support.h"

#include <stdlib.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QVariant>
#include <QWebEnginePage>
#include <memory>
#include <thread>

namespace shell::testing {

namespace {

// The temporary folder the run started with; Apply points TMPDIR elsewhere.
const std::filesystem::path& OriginalTemp() {
  // The static is set on the first call. The constructor makes that call before any Apply can run,
  // so a later ScratchHome is not nested inside an earlier one's tmp.
  static const std::filesystem::path dir = std::filesystem::temp_directory_path();
  return dir;
}

}  // namespace

ScratchHome::ScratchHome() {
  std::string templ = (OriginalTemp() / "shell-test-XXXXXX").string();
  // mkdtemp fills in the six X in templ in place and creates the folder with owner-only access.
  root_ = ::mkdtemp(templ.data());
}

ScratchHome::~ScratchHome() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(root_, ec);
}

void ScratchHome::Apply() const {
  for (const char* dir : {"data", "config", "cache", "runtime", "home", "tmp"}) {
    std::filesystem::create_directories(root_ / dir);
  }
  std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
  setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
  setenv("HOME", (root_ / "home").c_str(), 1);
  setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Each round runs queued events for up to 20 ms, which lets callbacks such as runJavaScript
    // answers arrive.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!done()) std::this_thread::yield();
  }
  return true;
}

std::string Eval(QWebEnginePage& page, const QString& script) {
  // The script's value is awaited inside an async function and the outcome is stored on window.__r
  // as a JSON string. The trailing 0 gives the statement a plain value instead of the pending
  // promise.
  const QString wrapped =
      QString(
          "(async () => { try { const v = await (%1); "
          "window.__r = JSON.stringify({ok: true, v: v === undefined ? null : v}); }"
          " catch (e) { window.__r = JSON.stringify({ok: false, v: String(e)}); } })();"
          " 0")
          .arg(script);
  // Clearing __r first keeps an earlier Eval's result from being read as this one's.
  page.runJavaScript("window.__r = undefined;" + wrapped);
  // Answers may come after this returns, so they land in shared state.
  auto result = std::make_shared<QString>();
  auto asked = std::make_shared<bool>(false);
  WaitFor([&] {
    // Only one query is in flight at a time. The callback resets asked, so the next round asks
    // again while __r is still unset.
    if (!*asked) {
      *asked = true;
      page.runJavaScript("window.__r", [result, asked](const QVariant& v) {
        if (v.isValid() && !v.isNull()) *result = v.toString();
        *asked = false;
      });
    }
    // JSON.stringify output is never empty, so an empty result means no answer yet.
    return !result->isEmpty();
  });
  const auto doc = QJsonDocument::fromJson(result->toUtf8());
  if (!doc["ok"].toBool()) return "rejected: " + doc["v"].toString().toStdString();
  // Wrapping v in a one-element array lets scalars be serialised too. For example, 3 becomes [3],
  // and stripping the brackets leaves 3; a string a comes back quoted.
  return QJsonDocument::fromVariant(QVariantList{doc["v"].toVariant()})
      .toJson(QJsonDocument::Compact)
      .mid(1)
      .chopped(1)
      .toStdString();
}

}  // namespace shell::testing
