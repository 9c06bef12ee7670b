/*
 * Keeps the listener ids registered per event name, a running total bounded by kMaxListeners, and
 * a counter from 1 that hands out ids.
 */
#include "event_listeners.h"

#include <cctype>

namespace shell {

bool EventListeners::ValidName(const std::string& event) {
  if (event.empty() || event.size() > 256) return false;
  for (unsigned char c : event) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

std::expected<std::uint64_t, std::string> EventListeners::Listen(const std::string& event) {
  if (!ValidName(event)) return std::unexpected("invalid event name: " + event);
  if (count_ >= kMaxListeners) return std::unexpected(std::string("too many event listeners"));
  const std::uint64_t id = next_id_++;
  by_event_[event].insert(id);
  ++count_;
  return id;
}

void EventListeners::Unlisten(const std::string& event, std::uint64_t id) {
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return;
  // erase gives 0 or 1, so an unknown id leaves the total unchanged. An emptied set is dropped,
  // letting HasListeners go by the map key alone.
  count_ -= it->second.erase(id);
  if (it->second.empty()) by_event_.erase(it);
}

bool EventListeners::HasListeners(const std::string& event) const {
  return by_event_.contains(event);
}

}  // namespace shell
