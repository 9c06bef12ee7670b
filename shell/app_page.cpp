#include "app_page.h"

#include <QWebEngineFullScreenRequest>
#include <QWebEngineNewWindowRequest>

namespace shell {

bool IsAppUrl(const QUrl& url) {
  return url.scheme() == "app" && url.host() == "localhost" && url.port() == -1 &&
         url.userInfo().isEmpty();
}

bool OpensOutside(const QUrl& url) {
  const QString scheme = url.scheme();
  return url.isValid() && !IsAppUrl(url) &&
         (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel");
}

AppPage::AppPage(QWebEngineProfile* profile, std::function<bool(const std::string&)> launcher,
                 std::function<QStringList(bool, const QStringList&)> file_picker, QObject* parent)
    : QWebEnginePage(profile, parent),
      launcher_(std::move(launcher)),
      file_picker_(std::move(file_picker)) {
  connect(this, &QWebEnginePage::newWindowRequested, this, &AppPage::OnNewWindow);
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, Feature feature) {
            setFeaturePermission(origin, feature, PermissionDeniedByUser);
          });
  // Screen capture and pointer lock come through requests of their own.
  connect(this, &QWebEnginePage::fullScreenRequested, this,
          [](QWebEngineFullScreenRequest request) { request.reject(); });
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  // Frames are refused by the policy as well; both stay on the application's origin.
  return IsAppUrl(url);
}

void AppPage::OnNewWindow(QWebEngineNewWindowRequest& request) {
  // Not opening the request drops it; the view stays where it is. A link the desktop could not
  // open is logged by the launcher.
  const QUrl url = request.requestedUrl();
  if (OpensOutside(url) && launcher_) {
    launcher_(url.toString(QUrl::FullyEncoded).toStdString());
  }
}

QStringList AppPage::chooseFiles(FileSelectionMode mode, const QStringList&,
                                 const QStringList& accepted_mime_types) {
  if (!file_picker_) return {};
  return file_picker_(mode == FileSelectOpenMultiple, accepted_mime_types);
}

}  // namespace shell
