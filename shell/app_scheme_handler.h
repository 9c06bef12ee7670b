/*
 * The handler owns one AssetServer and answers each scheme job through it in requestStarted.
 */
#pragma once

#include <QWebEngineUrlSchemeHandler>

#include "asset_server.h"

namespace shell {

// Serves app://localhost/... from the embedded table.
class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  // AssetServer keeps a reference to `table`, so the table must outlive this handler.
  explicit AppSchemeHandler(const assetgen::AssetTable& table, QObject* parent = nullptr)
      : QWebEngineUrlSchemeHandler(parent), server_(table) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  AssetServer server_;
};

}  // namespace shell
