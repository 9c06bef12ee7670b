#pragma once

#include <QWebEnginePage>
#include <functional>
#include <string>

namespace shell {

// The web page's rules: navigation stays on the application origin; a new window for an
// outside http, https, mailto or tel link goes to the launcher and nothing else opens; every
// permission request is denied; the file picker is replaceable.
class AppPage : public QWebEnginePage {
  Q_OBJECT

 public:
  AppPage(QWebEngineProfile* profile, std::function<bool(const std::string& url)> launcher,
          std::function<QStringList(bool multiple, const QStringList& accept)> file_picker,
          QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QStringList chooseFiles(FileSelectionMode mode, const QStringList& old_files,
                          const QStringList& accepted_mime_types) override;

 private:
  void OnNewWindow(QWebEngineNewWindowRequest& request);

  std::function<bool(const std::string& url)> launcher_;
  std::function<QStringList(bool multiple, const QStringList& accept)> file_picker_;
};

// Whether `url` is one of the application's own pages.
bool IsAppUrl(const QUrl& url);
// Whether a new window for `url` may go to the desktop's opener.
bool OpensOutside(const QUrl& url);

}  // namespace shell
