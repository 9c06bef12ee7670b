#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "desktop/log.h"

namespace desktop {

// The two callbacks the core calls with (event type, data). They run on the core's threads with
// the core's event lock held: each formats one text, hands it to APP_HANDLE's non-blocking emit
// and writes its log lines; they take no lock but APP_HANDLE's and call no core function (a
// connect's own start announcement lets go of the connection lock its thread holds, below).
// General events: "tunnel_conned_success" becomes "tunnel-connected" with the connected host,
// every other type "all-logs" with "[type] data".
void event_callback(char* event_type, char* data);
// Diagnostics events: "units-event" with "[type] data".
void units_event_callback(char* event_type, char* data);

// The level of an event's log line, by its type (exact case): "error"/"ERROR" Error,
// "warn"/"WARN"/"warning"/"WARNING" Warn, "debug"/"DEBUG" Debug, anything else Info.
log::Level EventLogLevel(std::string_view event_type);

// The host a "tunnel_conned_success" names: an IPv6 host in brackets through its "]", else the
// data before its first ":" (the whole data when there is none or the data begins with it).
std::string ConnectedDomain(std::string_view data);

// The "debug" event with which StartTunnel announces, on its caller's thread, that it has
// stopped what ran before and taken its place among the starts and stops; the servers come next.
inline constexpr std::string_view kStartBegunEvent = "Init Api";

// Lives on the thread of one connect while it is inside the core: the core announces there that
// the start has begun, and the server that connected, before StartTunnel returns, and
// event_callback records both here. Background reconnections on core threads touch no attempt.
class ConnectAttemptMark {
 public:
  // begun: called once, on this thread, when the core announces that this start has begun.
  explicit ConnectAttemptMark(std::function<void()> begun = {});
  ~ConnectAttemptMark();
  ConnectAttemptMark(const ConnectAttemptMark&) = delete;
  ConnectAttemptMark& operator=(const ConnectAttemptMark&) = delete;

  bool connected() const { return connected_; }
  // Mark the attempt of the calling thread, if it has one.
  static void RecordBegun();
  static void RecordConnected();

 private:
  std::function<void()> begun_;
  bool connected_ = false;
  ConnectAttemptMark* previous_;
};

}  // namespace desktop
