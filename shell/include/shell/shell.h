#pragma once

#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/context.h"
#include "desktop/app_handle.h"
#include "desktop/command_dispatcher.h"

class QIcon;
class QWidget;
class QWebEngineView;
class QWebEngineProfile;

namespace shell {

struct ShellOptions {
  const app::Context* context = nullptr;             // must outlive the shell
  desktop::CommandDispatcher* dispatcher = nullptr;  // not owned; none rejects every command
  // Opens a link outside the application (opener plugin, new-window links); false when the
  // desktop could not open it. Default: the desktop's opener.
  std::function<bool(const std::string& url)> launcher;
  // Answers <input type=file>. Default: the file dialog. Arguments: multiple, accepted types.
  std::function<QStringList(bool multiple, const QStringList& accept)> file_picker;
  // Ends the event loop with a code (process plugin). Default: QCoreApplication::exit.
  std::function<void(int code)> exit_loop;
  // Fault seam of the fs plugin: called before a written file is renamed over its target;
  // false leaves the write unfinished (tests).
  std::function<bool(const std::filesystem::path& temp)> fs_before_rename;
  // Where the web view keeps its storage and cache. Default: under the application's data and
  // cache folders.
  std::filesystem::path storage_dir;
  std::filesystem::path cache_dir;
  // Where downloads go. Default: the user's download folder.
  std::filesystem::path download_dir;
};

// The desktop shell: the one window "main" with the web view on app://localhost, the page's
// bridge to the host, the plugins, and the web view's rules (navigation, permissions,
// downloads). Lives on the GUI thread; needs the QApplication and the registered scheme.
class Shell {
 public:
  explicit Shell(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The window with `label`, or nullptr ("main" is the only one).
  QWidget* Window(const std::string& label) const;
  QWebEngineView* View() const;
  QWebEngineProfile* Profile() const;
  // The context's default window icon.
  QIcon DefaultWindowIcon() const;
  // The handle the command layer emits events through (any thread, never blocks).
  std::shared_ptr<desktop::AppHandle> Handle() const;
  // A close request of the window: return true to refuse it (the window stays). Default: none,
  // the window closes.
  void SetCloseRequestHandler(std::function<bool(const std::string& label)> handler);

  // Opens the window on the context's page.
  void Show();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace shell
