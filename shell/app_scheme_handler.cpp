/*
 * Registers the `app` scheme and answers its requests. requestStarted refuses any host but
 * localhost, asks AssetServer for the response to the request's method and decoded path, and maps
 * each status to a Qt job outcome. A success replies with the body in a QBuffer; every other
 * status fails the job.
 */
#include "app_scheme_handler.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "shell/scheme.h"

namespace shell {

void RegisterAppScheme() {
  QWebEngineUrlScheme scheme("app");
  // Host syntax gives the scheme's URLs a host part, which requestStarted checks.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  // Any other host fails as not found, even for a path the table has.
  if (url.host() != "localhost") {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const AssetResponse r =
      server_.Serve(job->requestMethod().toStdString(), url.path(QUrl::FullyDecoded).toStdString());
  switch (r.status) {
    case AssetResponse::Status::kOk: {
      // The job owns the buffer (Qt parent) and reads it after this returns.
      auto* body = new QBuffer(job);
      body->setData(QByteArray::fromStdString(r.body));
      // The buffer is opened only after its data is set, so the job reads the whole body.
      body->open(QIODevice::ReadOnly);
      job->reply(QByteArray::fromStdString(r.mime), body);
      return;
    }
    // A method other than GET is reported as denied rather than as not found.
    case AssetResponse::Status::kMethodNotAllowed:
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    case AssetResponse::Status::kFailed:
      job->fail(QWebEngineUrlRequestJob::RequestFailed);
      return;
    case AssetResponse::Status::kNotFound:
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
  }
}

}  // namespace shell
