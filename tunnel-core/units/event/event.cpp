#include "units/event/event.h"

#include "sdk2/tunnel/event/event.h"

namespace tunnelcore::units::event {
namespace {

using UnitsListener = EventListener;

// The core bus's slot, lock and re-entrance guard serve this bus too; only the listener's
// operation differs.
class Adapter final : public tunnelcore::event::EventListener {
 public:
  explicit Adapter(std::shared_ptr<UnitsListener> listener) : listener_(std::move(listener)) {}
  void OnEvent(const std::string& event_type, const std::string& data) override {
    if (listener_) listener_->OnUnitsEvent(event_type, data);
  }

 private:
  std::shared_ptr<UnitsListener> listener_;
};

tunnelcore::event::EventBus& Bus() {
  static tunnelcore::event::EventBus bus;
  return bus;
}

}  // namespace

void RegisterListener(std::shared_ptr<EventListener> listener) {
  Bus().RegisterListener(std::make_shared<Adapter>(std::move(listener)));
}

void TriggerEvent(std::string_view event_type, std::string_view data) {
  Bus().TriggerEvent(event_type, data);
}

}  // namespace tunnelcore::units::event
