#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

namespace shell {

// Runs functions on the GUI thread from any thread without waiting. Shared by the event handle
// and the responders, which may outlive the shell: after Detach, posts are dropped.
class GuiPoster {
 public:
  explicit GuiPoster(QObject* target) : target_(target) {}

  void Post(std::function<void()> fn);
  void Detach();

 private:
  std::mutex lock_;
  QObject* target_;
};

}  // namespace shell
