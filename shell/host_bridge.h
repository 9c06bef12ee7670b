#pragma once

#include <QJsonArray>
#include <QObject>
#include <QString>
#include <memory>

#include "desktop/app_handle.h"
#include "desktop/command_dispatcher.h"
#include "gui_poster.h"
#include "plugins/event_listeners.h"
#include "plugins/plugin_host.h"

namespace shell {

// The one object the page sees over the web channel ("host"). The page calls invoke with its
// own call id (a text unique to the document). An answer ready before invoke returns (inline
// commands, plugins) is its return value, [ok, text]; otherwise invoke returns [] and the
// answer comes later as reply(id, ok, text) to every page connected, which settles only its own
// calls. The text is the result's JSON when ok, else the rejection text. Host events arrive as
// hostEvent(name, payload JSON text).
class HostBridge : public QObject {
  Q_OBJECT

 public:
  HostBridge(desktop::CommandDispatcher* dispatcher, PluginHost::Deps plugin_deps);
  ~HostBridge() override;

  EventListeners& listeners() { return listeners_; }
  // The handle the command layer emits through; valid after the bridge is gone (posts drop).
  std::shared_ptr<desktop::AppHandle> handle() const { return handle_; }
  // Delivers an event on the GUI thread, to the page when it listens for it.
  void Deliver(const std::string& event, const std::string& payload_json);

  Q_INVOKABLE QJsonArray invoke(const QString& id, const QString& name, const QString& args);

 signals:
  void reply(const QString& id, bool ok, const QString& value);
  void hostEvent(const QString& name, const QString& payload);

 private:
  std::shared_ptr<GuiPoster> poster_;
  std::shared_ptr<desktop::AppHandle> handle_;
  desktop::CommandDispatcher* dispatcher_;
  EventListeners listeners_;
  PluginHost plugins_;
};

}  // namespace shell
