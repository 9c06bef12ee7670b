#include "test_support.h"

#include <stdlib.h>

#include <QCoreApplication>
#include <thread>

namespace shell::testing {

namespace {

// The temporary folder the run started with; Apply points TMPDIR elsewhere.
const std::filesystem::path& OriginalTemp() {
  static const std::filesystem::path dir = std::filesystem::temp_directory_path();
  return dir;
}

}  // namespace

ScratchHome::ScratchHome() {
  std::string templ = (OriginalTemp() / "shell-test-XXXXXX").string();
  root_ = ::mkdtemp(templ.data());
}

ScratchHome::~ScratchHome() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void ScratchHome::Apply() const {
  for (const char* dir : {"data", "config", "cache", "runtime", "home", "tmp"}) {
    std::filesystem::create_directories(root_ / dir);
  }
  std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
  setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
  setenv("HOME", (root_ / "home").c_str(), 1);
  setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!done()) std::this_thread::yield();
  }
  return true;
}

}  // namespace shell::testing
