#include "host_bridge.h"

#include <QJsonArray>
#include <QPointer>
#include <atomic>
#include <mutex>
#include <optional>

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

// The answer of one call: given back as invoke's return value when it is there before invoke
// returns (inline commands, plugins), else sent later as the reply signal.
class CallAnswer {
 public:
  struct Answer {
    bool ok;
    std::string text;
  };

  // Keeps the answer for invoke's return while invoke runs; true when it was kept.
  bool KeepIfEarly(bool ok, std::string& text) {
    std::lock_guard guard(lock_);
    if (!in_invoke_) return false;
    early_ = Answer{ok, std::move(text)};
    return true;
  }
  // Ends invoke's part; any later answer goes out as a reply.
  std::optional<Answer> TakeEarly() {
    std::lock_guard guard(lock_);
    in_invoke_ = false;
    return std::move(early_);
  }

 private:
  std::mutex lock_;
  bool in_invoke_ = true;
  std::optional<Answer> early_;
};

// Exactly one answer per call: a second one is dropped, and a responder given up without an
// answer rejects the call rather than leaving the page waiting for ever.
class BridgeResponder : public desktop::Responder {
 public:
  BridgeResponder(std::shared_ptr<GuiPoster> poster, HostBridge* bridge, QString id,
                  std::string name, std::shared_ptr<CallAnswer> answer)
      : poster_(std::move(poster)),
        bridge_(bridge),
        id_(std::move(id)),
        name_(std::move(name)),
        answer_(std::move(answer)) {}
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
    if (answer_->KeepIfEarly(ok, text)) return;
    poster_->Post([bridge = bridge_, id = id_, ok, text = std::move(text)] {
      emit bridge->reply(id, ok, QString::fromStdString(text));
    });
  }

  std::shared_ptr<GuiPoster> poster_;
  HostBridge* bridge_;
  QString id_;
  std::string name_;
  std::shared_ptr<CallAnswer> answer_;
  std::atomic<bool> answered_{false};
};

QJsonArray InlineAnswer(bool ok, const std::string& text) {
  return QJsonArray{ok, QString::fromStdString(text)};
}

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

QJsonArray HostBridge::invoke(const QString& id, const QString& name, const QString& args) {
  const std::string command = name.toStdString();
  if (PluginHost::IsPluginCommand(command)) {
    auto result = plugins_.Call(command, args.toStdString());
    if (result) {
      return InlineAnswer(true,
                          result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return InlineAnswer(false, result.error());
  }
  if (!dispatcher_) return InlineAnswer(false, "Command " + command + " not found");
  auto answer = std::make_shared<CallAnswer>();
  dispatcher_->Dispatch(command, args.isEmpty() ? std::string("{}") : args.toStdString(),
                        std::make_unique<BridgeResponder>(poster_, this, id, command, answer));
  if (auto early = answer->TakeEarly()) return InlineAnswer(early->ok, early->text);
  return {};
}

}  // namespace shell
