/*
 * Builds and owns the app's web view window. It sets up a persistent named profile that serves the
 * "app" scheme from embedded assets. It injects a script at document creation that carries the web
 * channel library plus a shim holding the OS info. A HostBridge, registered on a web channel as
 * "host", answers page calls using PluginHost deps. The constructor first fills every option hook
 * the caller left empty with a desktop default and wraps the launcher so that failed opens are
 * logged. Parts holds all pieces; the destructor drops window, page, channel and bridge in that
 * order before the remaining members, and Show loads the start URL.
 */
#include "shell/shell.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QStandardPaths>
#include <QUrl>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "app_page.h"
#include "app_scheme_handler.h"
#include "desktop/log.h"
#include "desktop/paths.h"
#include "host_bridge.h"
#include "main_window.h"
#include "plugins/global_shortcuts.h"
#include "plugins/os_info.h"
#include "shell/scheme.h"

namespace shell {
namespace embedded {
std::string_view shim_js();
}

namespace {

QString ToQString(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// Joins qwebchannel.js from the Qt resources with the shim, after replacing every %OS_INFO% in the
// shim with a JSON object of type, arch and version. If the resource cannot be opened, the source
// is empty and only the shim follows the newline.
QString BridgeScriptSource(const OsInfo& os) {
  QFile channel(":/qtwebchannel/qwebchannel.js");
  QString source;
  if (channel.open(QIODevice::ReadOnly)) {
    source = QString::fromUtf8(channel.readAll());
  }
  const nlohmann::json info = {{"type", os.os_type}, {"arch", os.arch}, {"version", os.version}};
  QString shim = QString::fromUtf8(embedded::shim_js().data(),
                                   static_cast<qsizetype>(embedded::shim_js().size()));
  shim.replace("%OS_INFO%", QString::fromStdString(info.dump()));
  return source + "\n" + shim;
}

// "name.ext", else "name (1).ext", "name (2).ext", ... in `dir`, taken neither by a file nor by
// a download still being written (whose file may not exist yet).
QString UniqueName(const QDir& dir, const QString& wanted, const std::set<QString>& in_flight) {
  const QString name =
      QFileInfo(wanted).fileName().isEmpty() ? QString("download") : QFileInfo(wanted).fileName();
  auto taken = [&](const QString& candidate) {
    return dir.exists(candidate) || in_flight.contains(dir.filePath(candidate));
  };
  if (!taken(name)) return name;
  const QFileInfo info(name);
  const QString base = info.completeBaseName();
  const QString suffix = info.suffix().isEmpty() ? QString() : "." + info.suffix();
  for (int i = 1;; ++i) {
    const QString candidate = QString("%1 (%2)%3").arg(base).arg(i).arg(suffix);
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace

// options.context is dereferenced in the constructor, in Show and in DefaultWindowIcon, so the
// context must outlive the Shell.
struct Shell::Parts {
  ShellOptions options;
  OsInfo os;
  // Destroyed in reverse: window (and view), page, channel, bridge, shortcuts, handler, profile.
  std::unique_ptr<QWebEngineProfile> profile;
  std::unique_ptr<AppSchemeHandler> scheme_handler;
  std::unique_ptr<GlobalShortcuts> shortcuts;
  std::unique_ptr<HostBridge> bridge;
  std::unique_ptr<QWebChannel> channel;
  std::unique_ptr<AppPage> page;
  QWebEngineView* view = nullptr;  // owned by the window
  std::unique_ptr<MainWindow> window;
};

Shell::Shell(ShellOptions options) : parts_(std::make_unique<Parts>()) {
  Parts& p = *parts_;
  p.options = std::move(options);
  ShellOptions& o = p.options;
  const app::Context& ctx = *o.context;
  // The default launcher parses in strict mode, so a malformed URL is not tolerantly repaired
  // before it is handed to the desktop.
  if (!o.launcher) {
    o.launcher = [](const std::string& url) {
      return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
    };
  }
  // A link the desktop cannot open (no handler, or a platform without one, as offscreen) is
  // logged whichever way it came; the program goes on, and the opener plugin tells the page.
  o.launcher = [open = std::move(o.launcher)](const std::string& url) {
    if (open(url)) return true;
    DLOG_ERROR(desktop::log::kApp, "打开链接失败: {}", url);
    return false;
  };
  if (!o.file_picker) {
    // The default ignores the accept list. A cancelled single pick gives an empty string, which is
    // turned into an empty list rather than a list holding "".
    o.file_picker = [](bool multiple, const QStringList&) {
      if (multiple) return QFileDialog::getOpenFileNames();
      const QString one = QFileDialog::getOpenFileName();
      return one.isEmpty() ? QStringList{} : QStringList{one};
    };
  }
  if (!o.exit_loop) {
    o.exit_loop = [](int code) { QCoreApplication::exit(code); };
  }
  // Empty folders fall back to a "webview" subfolder of the app's data and cache folders, and to
  // the user's download location.
  if (o.storage_dir.empty()) o.storage_dir = desktop::AppDataDir() / "webview";
  if (o.cache_dir.empty()) o.cache_dir = desktop::AppCacheDir() / "webview";
  if (o.download_dir.empty()) {
    o.download_dir =
        QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString();
  }
  p.os = CurrentOsInfo();

  // A named profile keeps local storage across starts (the default one forgets it).
  p.profile = std::make_unique<QWebEngineProfile>(QString::fromStdString(ctx.identifier));
  p.profile->setPersistentStoragePath(ToQString(o.storage_dir));
  p.profile->setCachePath(ToQString(o.cache_dir));
  p.profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
  p.profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
  p.scheme_handler = std::make_unique<AppSchemeHandler>(*ctx.assets);
  p.profile->installUrlSchemeHandler("app", p.scheme_handler.get());
  // Downloads run on the GUI thread's signals; the paths they write are kept until they end.
  auto in_flight = std::make_shared<std::set<QString>>();
  QObject::connect(
      p.profile.get(), &QWebEngineProfile::downloadRequested,
      [dir = ToQString(o.download_dir), in_flight](QWebEngineDownloadRequest* download) {
        QDir target(dir);
        // mkpath(".") creates the download folder if it is missing, so that exists() and the write
        // find it.
        target.mkpath(".");
        const QString name = UniqueName(target, download->downloadFileName(), *in_flight);
        const QString path = target.filePath(name);
        in_flight->insert(path);
        // Once a download reports that it has finished, its path leaves the set, and later names
        // are judged by the disk alone.
        QObject::connect(download, &QWebEngineDownloadRequest::isFinishedChanged,
                         [in_flight, path] { in_flight->erase(path); });
        // The folder and the unique name are set before accept(), so the file is written under
        // that name.
        download->setDownloadDirectory(dir);
        download->setDownloadFileName(name);
        download->accept();
      });

  QWebEngineSettings* settings = p.profile->settings();
  // The page may write the clipboard but not paste from it. Local content may reach neither remote
  // nor file URLs, and plugins, the PDF viewer, full screen, screen capture, insecure content and
  // navigation on drop are all off.
  settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
  settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
  settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
  settings->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
  settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);

  QWebEngineScript bridge_script;
  bridge_script.setName("ostrand-host");
  // The script is stored on the profile and runs at document creation in the main world of the top
  // frame only. So the channel library and the shim are in place before any page script, on every
  // load and reload.
  bridge_script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  bridge_script.setWorldId(QWebEngineScript::MainWorld);
  bridge_script.setRunsOnSubFrames(false);
  bridge_script.setSourceCode(BridgeScriptSource(p.os));
  p.profile->scripts()->insert(bridge_script);

  // The bridge is read when a key is pressed, not when the callback is made, because the bridge is
  // created after the shortcuts. The null check covers presses before it exists. The event payload
  // looks like {"shortcut":"CommandOrControl+Shift+L","state":"Pressed"}.
  p.shortcuts = MakeGlobalShortcuts([this](const std::string& accelerator) {
    if (parts_->bridge) {
      parts_->bridge->Deliver(
          "global-shortcut",
          nlohmann::json{{"shortcut", accelerator}, {"state", "Pressed"}}.dump());
    }
  });
  p.bridge = std::make_unique<HostBridge>(o.dispatcher, PluginHost::Deps{
                                                            .context = &ctx,
                                                            .listeners = nullptr,
                                                            .shortcuts = p.shortcuts.get(),
                                                            .os = p.os,
                                                            .launcher = o.launcher,
                                                            .exit_loop = o.exit_loop,
                                                            .fs_before_rename = o.fs_before_rename,
                                                        });
  p.channel = std::make_unique<QWebChannel>();
  // The bridge is registered before the page is given the channel, so "host" is there from the
  // first load.
  p.channel->registerObject("host", p.bridge.get());

  p.page = std::make_unique<AppPage>(p.profile.get(), o.launcher, o.file_picker);
  p.page->setWebChannel(p.channel.get(), QWebEngineScript::MainWorld);

  auto view = std::make_unique<QWebEngineView>();
  view->setPage(p.page.get());
  // The standard menu deletes itself once closed; release builds remove the inspect action from
  // it.
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(view.get(), &QWidget::customContextMenuRequested,
                   [v = view.get()](const QPoint& at) {
                     QMenu* menu = v->createStandardContextMenu();
                     menu->setAttribute(Qt::WA_DeleteOnClose);
#ifdef NDEBUG
                     // No developer tools in release builds.
                     menu->removeAction(v->page()->action(QWebEnginePage::InspectElement));
#endif
                     menu->popup(v->mapToGlobal(at));
                   });
  // The raw pointer is kept before release() hands the view over to MainWindow, which then owns
  // it.
  p.view = view.get();
  p.window = std::make_unique<MainWindow>(ctx.window.label, view.release(), ctx.window.width,
                                          ctx.window.height, ctx.window.resizable);
  p.window->setWindowTitle(QString::fromStdString(ctx.window.title));
  p.window->setWindowIcon(DefaultWindowIcon());
}

Shell::~Shell() {
  // The page goes before the profile that serves it.
  parts_->window.reset();
  parts_->page.reset();
  // The channel goes before the bridge it holds as "host". The other members then go in reverse
  // order of declaration: shortcuts, scheme handler, profile.
  parts_->channel.reset();
  parts_->bridge.reset();
}

void Shell::Show() {
  const app::Context& ctx = *parts_->options.context;
  // The start URL is the app origin, a slash and the context's window url; until this runs the
  // view has loaded nothing.
  parts_->view->load(QUrl(QString(kAppOrigin) + "/" + QString::fromStdString(ctx.window.url)));
  parts_->window->show();
}

QWidget* Shell::Window(const std::string& label) const {
  // There is only one window; any label other than its own gives nullptr.
  return label == parts_->window->label() ? parts_->window.get() : nullptr;
}

QWebEngineView* Shell::View() const { return parts_->view; }
QWebEngineProfile* Shell::Profile() const { return parts_->profile.get(); }

QIcon Shell::DefaultWindowIcon() const {
  const app::Icon& icon = parts_->options.context->default_window_icon;
  // The stride is four bytes per pixel for RGBA8888, so a 16x16 icon spans 64 bytes a row and 1024
  // in all. This QImage only wraps the icon's bytes, so copy() makes an image of its own before
  // the pixmap is built.
  const QImage image(reinterpret_cast<const uchar*>(icon.rgba.data()), icon.width, icon.height,
                     icon.width * 4, QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(image.copy()));
}

std::shared_ptr<desktop::AppHandle> Shell::Handle() const { return parts_->bridge->handle(); }

void Shell::SetCloseRequestHandler(std::function<bool(const std::string& label)> handler) {
  parts_->window->SetCloseRequestHandler(std::move(handler));
}

}  // namespace shell
