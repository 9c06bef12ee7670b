/*
 * Matches a connection's process path, or only its last element, against one name regardless of
 * case; the rule's name is lowered once in the constructor, and the subject is lowered on every
 * Match.
 */
#include "process.h"

#include <memory>

#include "routerule/text.h"

namespace tunnelcore::routerule::rule {

Process::Process(std::string adapter, std::string process, bool name_only)
    : adapter_(std::move(adapter)),
      process_(std::move(process)),
      folded_(ToLower(process_)),
      name_only_(name_only) {}

bool Process::Match(const Metadata& metadata) const {
  std::string_view subject = metadata.ProcessPath;
  if (name_only_) subject = BaseName(subject);
  return ToLower(subject) == folded_;
}

std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are already gone here: "a/b/" arrives as "a/b" and gives "b", and "///"
  // arrives as "/" and is returned whole.
  if (path == "/") return path;
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

RulePtr NewProcess(std::string_view process, std::string_view adapter, bool name_only) {
  return std::make_unique<Process>(std::string(adapter), std::string(process), name_only);
}

}  // namespace tunnelcore::routerule::rule
