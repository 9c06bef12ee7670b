/*
 * Drives a real Shell with placeholder assets and checks its behaviour from page JavaScript. Each
 * test builds a fresh Shell with a test dispatcher and with a launcher and file picker that record
 * their calls. It shows the window and waits until the document is complete and the placeholder
 * shows the version, the sign that the bridge answered. Eval returns the JSON text of a script's
 * value. Invoking "noop" serves throughout as a round trip: once it answers, earlier messages to
 * the page have been handled.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QMouseEvent>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTimer>
#include <QWebEngineView>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/embedded_assets.h"
#include "shell/shell.h"
#include "shell/testing/test_support.h"

namespace shell {
namespace {

using testing::WaitFor;

// Commands of the tests' own: "echo" answers its arguments, everything else is unknown.
class TestDispatcher : public desktop::CommandDispatcher {
 public:
  // "echo" splices the raw argument text into its answer, so the page sees its own arguments back.
  // "later" resolves from a detached thread after Dispatch has returned. "held" parks the
  // responder until the test resolves it. Any other name is rejected with "Command <name> not
  // found".
  void Dispatch(std::string name, std::string args_json,
                std::unique_ptr<desktop::Responder> responder) override {
    if (name == "echo") {
      responder->Resolve(R"({"echoed":)" + args_json + "}");
    } else if (name == "noop") {
      responder->Resolve("null");
    } else if (name == "later") {
      // Answered from another thread, after the call returned.
      std::thread([r = std::move(responder)] { r->Resolve("\"from a thread\""); }).detach();
    } else if (name == "held") {
      // Answered when the test says so.
      std::lock_guard lock(mu_);
      held_.push_back(std::move(responder));
    } else {
      responder->Reject("Command " + name + " not found");
    }
  }

  std::size_t HeldCount() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // The responder is moved out under the lock and resolved after the lock is released, so Resolve
  // never runs while mu_ is held. The emptied slot stays in place, so the indexes of the other
  // held calls do not shift.
  void ResolveHeld(std::size_t index, std::string json) {
    std::unique_ptr<desktop::Responder> r;
    {
      std::lock_guard lock(mu_);
      r = std::move(held_.at(index));
    }
    r->Resolve(std::move(json));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<desktop::Responder>> held_;
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = app::BuildContext(app::PlaceholderAssets());
    ASSERT_TRUE(ctx.has_value()) << ctx.error();
    context_ = std::move(*ctx);
    ShellOptions options;
    options.context = &context_;
    options.dispatcher = &dispatcher_;
    // This launcher always reports success, so these tests never hit the failure log.
    options.launcher = [this](const std::string& url) {
      launched_.push_back(url);
      return true;
    };
    options.file_picker = [this](bool multiple, const QStringList& accept) {
      picker_calls_.emplace_back(multiple, accept);
      return picked_;
    };
    shell_ = std::make_unique<Shell>(std::move(options));
    shell_->Show();
    ASSERT_TRUE(WaitFor([&] { return Eval("document.readyState") == "\"complete\""; }));
    // The placeholder shows the version once the bridge answered.
    ASSERT_TRUE(WaitFor(
        [&] { return Eval("document.getElementById('version').textContent") == "\"v1.4.42\""; }));
  }
  // The Shell is destroyed here, while the fixture's context and dispatcher it points at still
  // exist.
  void TearDown() override { shell_.reset(); }

  // The JSON text of a script's value (a promise is awaited).
  std::string Eval(const QString& script) { return testing::Eval(*shell_->View()->page(), script); }

  QString CurrentUrl() { return shell_->View()->url().toString(); }

  app::Context context_;
  TestDispatcher dispatcher_;
  std::unique_ptr<Shell> shell_;
  std::vector<std::string> launched_;
  std::vector<std::pair<bool, QStringList>> picker_calls_;
  QStringList picked_;
};

TEST_F(ShellTest, WindowHasTheFixedSizeAndTheIcon) {
  QWidget* window = shell_->Window("main");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(shell_->Window("other"), nullptr);
  EXPECT_TRUE(window->isVisible());
  // Size, minimum and maximum are all the same, so the resize below is held to that size.
  EXPECT_EQ(window->size(), QSize(400, 676));
  EXPECT_EQ(window->minimumSize(), QSize(400, 676));
  EXPECT_EQ(window->maximumSize(), QSize(400, 676));
  window->resize(800, 300);
  EXPECT_EQ(window->size(), QSize(400, 676));
  const QImage icon =
      window->windowIcon().pixmap(16, 16).toImage().convertToFormat(QImage::Format_RGBA8888);
  ASSERT_EQ(icon.size(), QSize(16, 16));
  // Partly transparent pixels may round by a step on the way through a premultiplied pixmap.
  const auto* got = icon.constBits();
  const auto& want = context_.default_window_icon.rgba;
  int off = 0;
  // 1024 is the byte count of a 16x16 RGBA image (16*16*4). Bytes off by more than 3 are counted,
  // and none may be.
  for (size_t i = 0; i < 1024; ++i) {
    off += std::abs(int(got[i]) - int(static_cast<unsigned char>(want[i]))) > 3;
  }
  EXPECT_EQ(off, 0);
  EXPECT_EQ(CurrentUrl(), "app://localhost/index.html");
}

// Each call's promise settles once with its own answer. Rejections show as "rejected: " plus the
// reason. A plugin name goes to PluginHost instead of the dispatcher. Three echo calls made
// together come back matched to their own arguments.
TEST_F(ShellTest, InvokeAnswersEachCallOnce) {
  const struct {
    QString script;
    std::string want;
  } cases[] = {
      {"__OSTRAND_HOST__.invoke('nope')", "rejected: Command nope not found"},
      {"__OSTRAND_HOST__.invoke('Nope Two', {a: 1})", "rejected: Command Nope Two not found"},
      {"__OSTRAND_HOST__.invoke('echo', {a: 1, b: [true, 'x']})",
       R"({"echoed":{"a":1,"b":[true,"x"]}})"},
      {"__OSTRAND_HOST__.invoke('echo')", R"({"echoed":{}})"},
      {"__OSTRAND_HOST__.invoke('later')", R"("from a thread")"},
      {"__OSTRAND_HOST__.invoke('plugin:app|name')", R"("Velkora")"},
      {"__OSTRAND_HOST__.invoke('plugin:http|fetch', {url: 'ftp://x'})",
       "rejected: plugin:http|fetch not allowed"},
      {"__OSTRAND_HOST__.os.type", R"("linux")"},
      {"Promise.all([1,2,3].map(i => __OSTRAND_HOST__.invoke('echo', {i})))",
       R"([{"echoed":{"i":1}},{"echoed":{"i":2}},{"echoed":{"i":3}}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.script), c.want) << c.script.toStdString();
}

// A command still running when the page reloads answers the page it came from: the new page's
// calls, numbered afresh, are not settled by it.
TEST_F(ShellTest, AnAnswerToAPageBeforeAReloadSettlesNoCallOfTheNewPage) {
  // Call 0 is held for the old page. The reload is confirmed by window.__before being gone and the
  // version showing again. Then call 1 is held for the new page, whose call numbers start afresh
  // and could collide with the old page's.
  Eval("(__OSTRAND_HOST__.invoke('held'), 1)");
  ASSERT_TRUE(WaitFor([&] { return dispatcher_.HeldCount() == 1; }));
  Eval("(window.__before = 1, location.reload(), 1)");
  ASSERT_TRUE(WaitFor([&] {
    return Eval(
               "window.__before === undefined && "
               "document.getElementById('version')?.textContent") == "\"v1.4.42\"";
  }));
  Eval("(__OSTRAND_HOST__.invoke('held').then(v => { window.__answer = v; }), 1)");
  ASSERT_TRUE(WaitFor([&] { return dispatcher_.HeldCount() == 2; }));
  dispatcher_.ResolveHeld(0, "\"for the page before\"");
  // Once a later call has been answered, the old answer has been through the page too.
  EXPECT_EQ(Eval("__OSTRAND_HOST__.invoke('noop')"), "null");
  EXPECT_EQ(Eval("window.__answer === undefined"), "true");
  dispatcher_.ResolveHeld(1, "\"for this page\"");
  ASSERT_TRUE(WaitFor([&] { return Eval("window.__answer") == "\"for this page\""; }));
}

// The other thread emits while the GUI thread blocks in wait_for, so every Emit must return
// without the GUI thread's help. Delivery happens later, once Eval runs the event loop. The event
// with no listener is dropped, and the two that arrive keep their order.
TEST_F(ShellTest, EmitFromAnotherThreadReturnsAtOnceAndArrivesLater) {
  ASSERT_EQ(Eval("__OSTRAND_HOST__.listen('tunnel-connected', p => "
                 "(window.__got = (window.__got || []).concat([p]))).then(() => 1)"),
            "1");
  auto handle = shell_->Handle();
  // The GUI thread is busy (blocked here) while the other thread emits: each emit must return.
  auto emitted = std::async(std::launch::async, [&] {
    handle->Emit("tunnel-connected", R"("first")");
    handle->Emit("all-logs", R"("nobody listens")");
    handle->Emit("tunnel-connected", R"({"n":2})");
  });
  ASSERT_EQ(emitted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(Eval("window.__got === undefined"), "true");
  ASSERT_TRUE(WaitFor([&] { return Eval("(window.__got || []).length") == "2"; }));
  EXPECT_EQ(Eval("window.__got"), R"(["first",{"n":2}])");
  // Unlistened, nothing more arrives.
  EXPECT_EQ(Eval("__OSTRAND_HOST__.listen('units-event', p => window.__units = p)"
                 ".then(un => un()).then(() => 1)"),
            "1");
  // This emit comes after unlisten has resolved, so no handler should get "late"; the noop round
  // trip gives it time to arrive if it were going to.
  handle->Emit("units-event", R"("late")");
  EXPECT_EQ(Eval("__OSTRAND_HOST__.invoke('noop')"), "null");
  EXPECT_EQ(Eval("window.__units === undefined"), "true");
}

TEST_F(ShellTest, InjectedMarkupRunsNoHandler) {
  // The inline onerror attribute must not run. Completion is awaited through a listener added by
  // script, plus 50 ms. The first element of the head must be the Content-Security-Policy meta
  // tag.
  Eval(
      "new Promise(r => { const d = document.createElement('div');"
      " d.innerHTML = '<img src=\"/missing.png\" onerror=\"window.__pwned = 1\">';"
      " document.body.appendChild(d); d.querySelector('img').addEventListener('error', () => "
      "setTimeout(r, 50)); })");
  EXPECT_EQ(Eval("window.__pwned === undefined"), "true");
  EXPECT_EQ(Eval("document.head.firstElementChild.getAttribute('http-equiv')"),
            R"("Content-Security-Policy")");
}

TEST_F(ShellTest, NavigationStaysHomeAndNewWindowsGoToTheLauncher) {
  // The local server is only a target that never accepts anything; its lack of pending connections
  // at the end shows that no request reached it.
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  const QString outside = QString("http://127.0.0.1:%1/page").arg(server.serverPort());
  // Navigating to the outside page is stopped: after a round trip the view is still on the app
  // page.
  Eval("location.href = '" + outside + "'");
  Eval("__OSTRAND_HOST__.invoke('noop')");
  EXPECT_EQ(CurrentUrl(), "app://localhost/index.html");
  // A link with a new-window target, clicked as the user would.
  Eval("(() => { const a = document.createElement('a'); a.href = '" + outside +
       "'; a.target = '_blank'; a.id = 'out'; a.textContent = 'out';"
       " a.style = 'position:fixed;left:0;top:0;width:100px;height:100px;display:block';"
       " document.body.appendChild(a); return 1; })()");
  ASSERT_TRUE(WaitFor([&] {
    // Events are processed while waiting, so the inserted link is laid out before it is clicked.
    QCoreApplication::processEvents();
    return Eval("!!document.getElementById('out')") == "true";
  }));
  Eval("document.getElementById('out').click()");
  ASSERT_TRUE(WaitFor([&] { return !launched_.empty(); }));
  EXPECT_EQ(launched_.front(), outside.toStdString());
  // window.open with file: and javascript: URLs reaches neither the launcher nor the view.
  Eval("(window.open('file:///etc/passwd'), window.open('javascript:1'), 1)");
  Eval("__OSTRAND_HOST__.invoke('noop')");
  EXPECT_EQ(launched_.size(), 1u);
  EXPECT_EQ(CurrentUrl(), "app://localhost/index.html");
  EXPECT_FALSE(server.hasPendingConnections());
}

// What the pages use of the web view: a chosen file comes in through the picker, a download is
// saved to the user's download folder under a name of its own, a clipboard write reaches the
// system clipboard; every other permission is denied.
TEST_F(ShellTest, FilePickerDownloadsAndClipboardWork) {
  const std::filesystem::path chosen = std::filesystem::path(getenv("TMPDIR")) / "picture.png";
  std::ofstream(chosen) << "not really a picture";
  // The picker returns this list, and its one file must reach the page with its name and text.
  picked_ = {QString::fromStdString(chosen.string())};
  // The input is clicked as the user would: a picker opens only on a user's gesture.
  Eval(
      "(() => { const i = document.createElement('input'); i.type = 'file'; i.multiple = true;"
      " i.accept = 'image/*'; i.id = 'pick';"
      " i.style = 'position:fixed;left:0;top:0;width:120px;height:60px;display:block';"
      " i.addEventListener('change', async () => { window.__picked ="
      " [i.files.length, i.files[0].name, await i.files[0].text()]; });"
      " document.body.appendChild(i); return 1; })()");
  ASSERT_TRUE(WaitFor([&] { return Eval("!!document.getElementById('pick')") == "true"; }));
  // The focus proxy is the widget that takes the view's input. The point (30, 30) falls inside the
  // input's 120x60 box in the top left corner.
  QWidget* surface = shell_->View()->focusProxy();
  ASSERT_NE(surface, nullptr);
  const QPoint at(30, 30);
  // A press followed by a release makes a click the page counts as a user gesture.
  for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent event(type, at, surface->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(surface, &event);
  }
  ASSERT_TRUE(WaitFor([&] { return Eval("!!window.__picked") == "true"; }));
  EXPECT_EQ(Eval("window.__picked"), R"([1,"picture.png","not really a picture"])");
  ASSERT_EQ(picker_calls_.size(), 1u);
  EXPECT_TRUE(picker_calls_[0].first);
  EXPECT_EQ(picker_calls_[0].second, QStringList{"image/*"});

  // Two downloads of one name: the second gets a name of its own.
  const std::filesystem::path downloads =
      QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString();
  // The download folder is checked to lie under HOME before anything is saved there.
  ASSERT_TRUE(downloads.string().starts_with(getenv("HOME")));
  // Both blobs ask for "qrcode.png". The second is started while the first may still be writing,
  // so it becomes "qrcode (1).png" through the in-flight set.
  for (const char* text : {"first", "second"}) {
    Eval(QString("(() => { const a = document.createElement('a');"
                 " a.href = URL.createObjectURL(new Blob(['%1'], {type: 'image/png'}));"
                 " a.download = 'qrcode.png'; document.body.appendChild(a); a.click();"
                 " a.remove(); return 1; })()")
             .arg(text));
  }
  const std::map<std::string, std::string> want = {{"qrcode.png", "first"},
                                                   {"qrcode (1).png", "second"}};
  auto saved = [&] {
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(downloads, ec)) {
      std::ifstream in(entry.path());
      found[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return found;
  };
  // On failure, the message lists each file found with its contents.
  ASSERT_TRUE(WaitFor([&] { return saved() == want; })) << [&] {
    std::string names;
    for (const auto& [name, text] : saved()) names += name + "=" + text + " ";
    return names;
  }();

  // The page writes the clipboard; it may not read it back.
  QGuiApplication::clipboard()->clear();
  EXPECT_EQ(Eval("navigator.clipboard.writeText('https://example.invalid/invite?code=7').then("
                 "() => 1)"),
            "1");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
            "https://example.invalid/invite?code=7");

  // Notifications answer "denied", geolocation fails with error code 1, and reading the clipboard
  // fails with NotAllowedError.
  const struct {
    QString script;
    std::string want;
  } denied[] = {
      {"Notification.requestPermission()", R"("denied")"},
      {"new Promise(r => navigator.geolocation.getCurrentPosition(() => r('granted'),"
       " e => r(e.code)))",
       "1"},
      {"navigator.clipboard.readText().then(() => 'granted', e => e.name)", R"("NotAllowedError")"},
  };
  for (const auto& c : denied) EXPECT_EQ(Eval(c.script), c.want) << c.script.toStdString();
}

TEST_F(ShellTest, ProcessExitEndsTheLoopWithItsCode) {
  // Asked from inside the loop, so the request cannot end a loop that has not started.
  QTimer::singleShot(0, [&] {
    shell_->View()->page()->runJavaScript(
        "__OSTRAND_HOST__.invoke('plugin:process|exit', {code: 1})");
  });
  EXPECT_EQ(QCoreApplication::exec(), 1);
}

// Local storage written in one run is there in the next run with the same folders.
TEST_F(ShellTest, LocalStorageSurvivesARestart) {
  // In a child run, the variable picks one step: "write" stores the key, and anything else reads
  // it back.
  if (const char* step = getenv("SHELL_TEST_STORAGE_STEP")) {
    if (std::string(step) == "write") {
      EXPECT_EQ(Eval("(localStorage.setItem('k', 'kept'), 1)"), "1");
    } else {
      EXPECT_EQ(Eval("localStorage.getItem('k')"), R"("kept")");
    }
    return;
  }
  // Folders of their own: this process's web view holds its storage open.
  const std::string base =
      (std::filesystem::path(getenv("XDG_DATA_HOME")).parent_path() / "restart").string();
  for (const char* step : {"write", "read"}) {
    // Each child sets the step and its own data and cache folders, then re-executes this binary
    // with only this test selected. _exit(127) is reached only if execl fails. Each step must exit
    // with 0, and the read runs only after the write has finished.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("SHELL_TEST_STORAGE_STEP", step, 1);
      setenv("SHELL_TEST_KEEP_HOME", "1", 1);
      setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
      setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
      execl("/proc/self/exe", "shell_webview_test",
            "--gtest_filter=ShellTest.LocalStorageSurvivesARestart", nullptr);
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << step;
  }
}

}  // namespace
}  // namespace shell
