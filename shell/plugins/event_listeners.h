#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>

namespace shell {

// Which host events the page listens for; the host sends only those. GUI thread only.
class EventListeners {
 public:
  // A bound on what the page can make the host keep.
  static constexpr std::size_t kMaxListeners = 4096;

  std::expected<std::uint64_t, std::string> Listen(const std::string& event);
  void Unlisten(const std::string& event, std::uint64_t id);
  bool HasListeners(const std::string& event) const;

  // Event names the page may use: letters, digits, "-", "/", ":", "_".
  static bool ValidName(const std::string& event);

 private:
  std::map<std::string, std::set<std::uint64_t>> by_event_;
  std::size_t count_ = 0;
  std::uint64_t next_id_ = 1;
};

}  // namespace shell
