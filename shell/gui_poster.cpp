#include "gui_poster.h"

namespace shell {

void GuiPoster::Post(std::function<void()> fn) {
  // Posting queues an event and returns; the lock only keeps the target from going away
  // between the check and the post.
  std::lock_guard guard(lock_);
  if (target_) {
    QMetaObject::invokeMethod(target_, std::move(fn), Qt::QueuedConnection);
  }
}

void GuiPoster::Detach() {
  std::lock_guard guard(lock_);
  target_ = nullptr;
}

}  // namespace shell
