#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

class QString;
class QWebEnginePage;

namespace shell::testing {

// A scratch folder for XDG_* and TMPDIR, removed at the end.
class ScratchHome {
 public:
  ScratchHome();
  ~ScratchHome();
  const std::filesystem::path& root() const { return root_; }
  // Points XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR, HOME and TMPDIR here.
  void Apply() const;

 private:
  std::filesystem::path root_;
};

// Processes Qt events until `done` holds; false when it never does within `limit`.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs `script` in the page and gives the JSON text of its value once it is there (a promise is
// awaited), or "rejected: " + the error's text.
std::string Eval(QWebEnginePage& page, const QString& script);

}  // namespace shell::testing
