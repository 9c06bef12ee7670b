#pragma once

// The bare program's side: the page's files served as they are, and one object on the web
// channel that echoes and takes the paint report. Nothing of the shell is used.
#include <QBuffer>
#include <QObject>
#include <QString>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <functional>
#include <map>
#include <string>

#include "assetgen/asset_table.h"

namespace bench {

class BareSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  explicit BareSchemeHandler(const assetgen::AssetTable& table) {
    for (const auto& entry : table.Entries()) {
      if (auto bytes = assetgen::Decompress(entry)) files_[std::string(entry.path)] = *bytes;
    }
  }

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const std::string path = job->requestUrl().path().toStdString();
    const auto found = files_.find(path);
    if (found == files_.end()) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    // The job owns the buffer (Qt parent).
    auto* body = new QBuffer(job);
    body->setData(QByteArray::fromStdString(found->second));
    body->open(QIODevice::ReadOnly);
    job->reply(MimeFor(path), body);
  }

 private:
  static QByteArray MimeFor(const std::string& path) {
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".svg")) return "image/svg+xml";
    if (path.ends_with(".png")) return "image/png";
    return "application/octet-stream";
  }

  std::map<std::string, std::string> files_;
};

class BareEcho : public QObject {
  Q_OBJECT
 public:
  explicit BareEcho(std::function<void(double)> painted) : painted_(std::move(painted)) {}
  Q_INVOKABLE QString echo(const QString& text) { return text; }
  Q_INVOKABLE void painted(double at_epoch_ms) { painted_(at_epoch_ms); }

 private:
  std::function<void(double)> painted_;
};

}  // namespace bench
