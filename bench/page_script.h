#pragma once

// Running scripts in a page from a benchmark's own event loop.
#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <QVariant>
#include <QWebEnginePage>

namespace bench {

// Processes events until `done` holds.
template <typename F>
void Pump(F done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Runs `script` (which sets window.__out) and returns window.__out once it is set.
inline QString RunInPage(QWebEnginePage& page, const QString& script) {
  page.runJavaScript("window.__out = undefined; " + script);
  QString out;
  bool asking = false;
  Pump([&] {
    if (!asking) {
      asking = true;
      page.runJavaScript("window.__out === undefined ? null : window.__out",
                         [&](const QVariant& v) {
                           if (v.isValid() && !v.isNull()) out = v.toString();
                           asking = false;
                         });
    }
    return !out.isEmpty();
  });
  return out;
}

}  // namespace bench
