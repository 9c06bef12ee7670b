#include "csp.h"

#include <algorithm>
#include <cctype>

#include "base/ascii.h"

namespace shell {
namespace {

// Position just past the '>' of the first "<tag" element, or npos.
size_t AfterOpenTag(const std::string& lower, std::string_view tag) {
  size_t pos = 0;
  while ((pos = lower.find(tag, pos)) != std::string::npos) {
    const size_t next = pos + tag.size();
    if (next < lower.size() &&
        (lower[next] == '>' || std::isspace(static_cast<unsigned char>(lower[next])))) {
      const size_t close = lower.find('>', next);
      return close == std::string::npos ? std::string::npos : close + 1;
    }
    pos = next;
  }
  return std::string::npos;
}

}  // namespace

std::string WithContentSecurityPolicy(std::string_view html) {
  const std::string meta = std::string("<meta http-equiv=\"Content-Security-Policy\" content=\"") +
                           std::string(kContentSecurityPolicy) + "\">";
  const std::string lower = base::AsciiLower(html);
  std::string out(html);
  if (size_t at = AfterOpenTag(lower, "<head"); at != std::string::npos) {
    out.insert(at, meta);
    return out;
  }
  // No <head>: one right after <html ...> (or at the very start), before any other element.
  size_t at = AfterOpenTag(lower, "<html");
  if (at == std::string::npos) {
    at = 0;
    if (lower.starts_with("<!doctype")) {
      const size_t close = lower.find('>');
      at = close == std::string::npos ? 0 : close + 1;
    }
  }
  out.insert(at, "<head>" + meta + "</head>");
  return out;
}

}  // namespace shell
