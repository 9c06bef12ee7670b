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
  // The answer is checked before asking again: a question still out when this returns would
  // have its answer written into a frame that is gone.
  Pump([&] {
    if (!out.isEmpty()) return true;
    if (!asking) {
      asking = true;
      page.runJavaScript("window.__out === undefined ? null : window.__out",
                         [&](const QVariant& v) {
                           if (v.isValid() && !v.isNull()) out = v.toString();
                           asking = false;
                         });
    }
    return false;
  });
  return out;
}

// A script timing `calls` sequential awaits of `call` (a page expression giving a promise) and
// setting window.__out to the JSON list of per-call times in ms. The page's clock moves in
// 0.1 ms steps, so calls are timed in groups of ten and each group's mean is one sample.
inline QString RoundTripScript(const QString& call, int calls) {
  return QString(R"(
    (async () => {
      const group = 10;
      const times = [];
      for (let i = 0; i < %2; i += group) {
        const start = performance.now();
        for (let j = 0; j < group; j++) await %1;
        times.push((performance.now() - start) / group);
      }
      window.__out = JSON.stringify(times);
    })().catch((e) => { window.__out = 'failed: ' + String(e); }); 0)")
      .arg(call)
      .arg(calls);
}

}  // namespace bench
