#include "host_bridge.h"

#include <QPointer>
#include <atomic>

namespace shell {
namespace {

class ShellAppHandle : public desktop::AppHandle {
 public:
  ShellAppHandle(std::shared_ptr<GuiPoster> poster, HostBridge* bridge)
      : poster_(std::move(poster)), bridge_(bridge) {}

  void Emit(std::string_view event, std::string payload_json) override {
    poster_->Post([bridge = bridge_, event = std::string(event),
                   payload = std::move(payload_json)] { bridge->Deliver(event, payload); });
  }

 private:
  std::shared_ptr<GuiPoster> poster_;
  HostBridge* bridge_;  // only touched on the GUI thread, while the poster is attached
};

// Exactly one answer per call: a second one is dropped, and a responder given up without an
// answer rejects the call rather than leaving the page waiting for ever.
class BridgeResponder : public desktop::Responder {
 public:
  BridgeResponder(std::shared_ptr<GuiPoster> poster, HostBridge* bridge, QString id,
                  std::string name)
      : poster_(std::move(poster)), bridge_(bridge), id_(std::move(id)), name_(std::move(name)) {}
  ~BridgeResponder() override {
    if (!answered_.exchange(true)) Send(false, name_ + " was not answered");
  }

  void Resolve(std::string json) override {
    if (!answered_.exchange(true)) Send(true, std::move(json));
  }
  void Reject(std::string text) override {
    if (!answered_.exchange(true)) Send(false, std::move(text));
  }

 private:
  void Send(bool ok, std::string text) {
    poster_->Post([bridge = bridge_, id = id_, ok, text = std::move(text)] {
      emit bridge->reply(id, ok, QString::fromStdString(text));
    });
  }

  std::shared_ptr<GuiPoster> poster_;
  HostBridge* bridge_;
  QString id_;
  std::string name_;
  std::atomic<bool> answered_{false};
};

}  // namespace

HostBridge::HostBridge(desktop::CommandDispatcher* dispatcher, PluginHost::Deps plugin_deps)
    : poster_(std::make_shared<GuiPoster>(this)),
      handle_(std::make_shared<ShellAppHandle>(poster_, this)),
      dispatcher_(dispatcher),
      plugins_([&] {
        plugin_deps.listeners = &listeners_;
        return std::move(plugin_deps);
      }()) {}

HostBridge::~HostBridge() { poster_->Detach(); }

void HostBridge::Deliver(const std::string& event, const std::string& payload_json) {
  if (listeners_.HasListeners(event)) {
    emit hostEvent(QString::fromStdString(event), QString::fromStdString(payload_json));
  }
}

void HostBridge::invoke(const QString& id, const QString& name, const QString& args) {
  const std::string command = name.toStdString();
  if (PluginHost::IsPluginCommand(command)) {
    auto result = plugins_.Call(command, args.toStdString());
    if (result) {
      emit reply(id, true,
                 QString::fromStdString(
                     result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    } else {
      emit reply(id, false, QString::fromStdString(result.error()));
    }
    return;
  }
  auto responder = std::make_unique<BridgeResponder>(poster_, this, id, command);
  if (!dispatcher_) {
    responder->Reject("Command " + command + " not found");
    return;
  }
  dispatcher_->Dispatch(command, args.isEmpty() ? std::string("{}") : args.toStdString(),
                        std::move(responder));
}

}  // namespace shell
