/*
 * Parses absolute URL strings into Url records by the URL Standard's rules for special and
 * non-special schemes, and serializes them back. ParseUrl removes surrounding whitespace and reads
 * the scheme. It then cuts off the fragment, then the authority (userinfo, host, port), then the
 * query, and finally normalizes the path, percent-encoding each of these with the set that applies
 * to it. ParseHost turns the host text into one of three forms: a compressed IPv6 literal, an
 * opaque host for non-special schemes, or a domain that is percent-decoded, IDNA-mapped and, when
 * it ends in a number, rewritten as dotted IPv4. extract_domain calls ParseUrl and keeps only the
 * host.
 */
#include "cf_proxy/url.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "base/ascii.h"
#include "base/authority.h"

namespace cf_proxy {
namespace {

// Special schemes get authority parsing, backslash separators, domain host processing and a "/"
// path at minimum; any other scheme keeps an opaque host.
bool IsSpecial(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Meant only for characters IsHex accepts; lowercasing maps 'A'-'F' onto the same values 10-15 as
// 'a'-'f'.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  return base::AsciiLower(c) - 'a' + 10;
}

// kQuery, kPath and kUserinfo are nested, each adding characters to the one before it; kFragment
// and kSpecialQuery branch off that chain.
enum class EncodeSet { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// Tests run from the smallest set outward and return as soon as the requested set is reached, so
// their order decides what each set adds. Example: '{' passes the " \"#<>" test, returns false for
// kQuery and kSpecialQuery, and is encoded only for kPath and kUserinfo.
bool NeedsEncoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::kC0) return false;
  const auto in = [c](std::string_view chars) {
    return chars.find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (set == EncodeSet::kFragment) return in(" \"<>`");
  if (in(" \"#<>")) return true;
  if (set == EncodeSet::kQuery) return false;
  if (set == EncodeSet::kSpecialQuery) return c == '\'';
  if (in("?`{}")) return true;
  if (set == EncodeSet::kPath) return false;
  return in("/:;=@[\\]^|");
}

// Bytes outside printable ASCII, including each byte of a UTF-8 sequence, become %XX with
// uppercase hex, so "ä" (C3 A4) becomes "%C3%A4". '%' is in no set, so text that is already
// encoded passes through unchanged.
void AppendEncoded(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (NeedsEncoding(c, set)) {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

// A '%' not followed by two hex digits is copied as is: "%41" becomes "A", while "%4" and "%zz"
// stay literal.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A non-special host that contains any of these characters is rejected.
bool IsForbiddenHostCodePoint(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}
// Checked after percent-decoding, so a decoded '%' or control character rejects the domain.
bool IsForbiddenDomainCodePoint(unsigned char c) {
  return IsForbiddenHostCodePoint(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One part of an IPv4 address: decimal, 0x-hexadecimal or 0-octal.
std::optional<std::uint64_t> ParseIpv4Number(std::string_view part) {
  // An empty part, as in "1..2", makes the whole address fail.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = -1;
    if (radix == 16 && IsHex(c)) d = HexValue(c);
    if (radix == 10 && IsDigit(c)) d = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    if (d < 0) return std::nullopt;
    value = value * radix + d;
    // Clamping keeps the value above every limit ParseIpv4 tests while stopping a long digit
    // string from wrapping the 64-bit value back under a limit.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // stays "too large"
  }
  return value;
}

// Empty pieces are kept, so "a..b" gives three parts and "a." gives "a" and "". The result always
// has at least one element, which lets callers use back() safely.
std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a domain must be parsed as IPv4. It is true when the last label, ignoring one
// trailing empty label, is all decimal digits or "0x" followed by hex digits. Examples:
// "example.123" and "1.2.3.4." give true; "." gives false.
bool EndsInANumber(std::string_view domain) {
  auto parts = SplitDots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), IsDigit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), IsHex);
  }
  return false;
}

std::optional<std::string> ParseIpv4(std::string_view domain) {
  auto parts = SplitDots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ParseIpv4Number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // n numbers leave 5 - n bytes for the last one: a single number may reach 2^32 - 1, while four
  // numbers allow at most 255 for the last.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string(ipv4 >> 24) + "." + std::to_string(ipv4 >> 16 & 255) + "." +
         std::to_string(ipv4 >> 8 & 255) + "." + std::to_string(ipv4 & 255);
}

// "[...]" with the address compressed as the standard serializes it.
std::optional<std::string> ParseIpv6(std::string_view inside) {
  std::string text(inside);
  std::array<unsigned char, 16> bytes{};
  // inet_pton does the syntax check and fills the 16 bytes in network order; a '%' zone suffix is
  // refused before it is called.
  if (text.find('%') != std::string::npos || inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
    return std::nullopt;
  }
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // Starting best_len at 1 means only zero runs of two or more pieces are compressed. The strict >
  // keeps the first of equally long runs, so 2001:db8:0:0:1:0:0:1 compresses the run at piece 2,
  // giving "2001:db8::1:0:0:1".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    // ignore0 skips the rest of the compressed run and is cleared by the first non-zero piece
    // after it.
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The piece before the run has already written its ':', so a run in the middle or at the end
      // adds one more colon; a run at the start needs both colons.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Pure ASCII with no "xn--" substring is only lowercased. Anything else goes through libidn2 with
// NFC-normalized input and nontransitional processing, so "bücher.example" becomes
// "xn--bcher-kva.example" and punycode labels get checked. A libidn2 error gives nullopt; its
// allocated output is copied and then freed.
std::optional<std::string> DomainToAscii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::string lowered = base::AsciiLower(domain);
  if (ascii && lowered.find("xn--") == std::string::npos) return lowered;
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return std::nullopt;
  std::string result(out);
  idn2_free(out);
  return result;
}

// The bracket test comes before any decoding, so IPv6 literals are never percent-decoded.
std::optional<std::string> ParseHost(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return ParseIpv6(input.substr(1, input.size() - 2));
  }
  // Opaque host: its case is kept, and only controls and non-ASCII bytes are encoded.
  if (!special) {
    for (char c : input) {
      if (IsForbiddenHostCodePoint(static_cast<unsigned char>(c))) return std::nullopt;
    }
    std::string out;
    AppendEncoded(out, input, EncodeSet::kC0);
    return out;
  }
  // Decoding comes before IDNA so "%61pi.example.com" becomes "api.example.com". The
  // forbidden-character check then runs on the converted result.
  const std::string decoded = PercentDecode(input);
  auto ascii = DomainToAscii(decoded);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (IsForbiddenDomainCodePoint(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (EndsInANumber(*ascii)) return ParseIpv4(*ascii);
  return ascii;
}

// Percent-encoded dots count as dot segments; IsDoubleDot lowercases first, so it also accepts
// "%2E".
bool IsSingleDot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool IsDoubleDot(std::string_view s) {
  const std::string l = base::AsciiLower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// One leading separator is dropped, then the input is split at '/' (and at '\\' for special
// schemes). ".." removes the previous segment and "." is dropped; when either is the final
// segment, an empty segment is pushed so the path keeps a trailing slash. Examples: "/a/./b/../c"
// gives "/a/c", "/a/.." gives "/", and empty input gives "/".
std::string ParsePath(std::string_view input, bool special) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!input.empty() && (input[0] == '/' || (special && input[0] == '\\'))) start = 1;
  const auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  for (std::size_t i = start;; ++i) {
    if (i < input.size() && !is_sep(input[i])) continue;
    const std::string_view seg = input.substr(start, i - start);
    const bool last = i >= input.size();
    if (IsDoubleDot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (IsSingleDot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      AppendEncoded(encoded, seg, EncodeSet::kPath);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    start = i + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

}  // namespace

// "file" and non-special schemes have no default port.
std::optional<std::uint16_t> DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// port is set only for non-default ports, so the scheme's default fills the gap.
std::optional<std::uint16_t> Url::EffectivePort() const {
  return port ? port : DefaultPort(scheme);
}

std::optional<Url> ParseUrl(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  std::string_view in = text;

  Url url;
  const auto colon = in.find(':');
  // The scheme must be non-empty and start with a letter; text without ':' is a relative reference
  // and is rejected.
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(in[0])) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = in[i];
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme.push_back(base::AsciiLower(c));
  }
  in.remove_prefix(colon + 1);
  // The scheme is lowercased before this test, so "HTTPS:" counts as special.
  const bool special = IsSpecial(url.scheme);

  // The fragment and the query come off the end first.
  if (auto hash = in.find('#'); hash != std::string_view::npos) {
    // The fragment is present even when it is empty, so a trailing "#" survives Serialize.
    url.fragment.emplace();
    AppendEncoded(*url.fragment, in.substr(hash + 1), EncodeSet::kFragment);
    in = in.substr(0, hash);
  }
  const auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::string_view rest = in;

  const bool file = url.scheme == "file";
  const bool two_separators = rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1]);
  // Special non-file schemes always have an authority, even without slashes
  // ("https:api.example.com"), and any run of separators before the host is skipped. Other
  // schemes, file included, need exactly two separators.
  if ((special && !file) || two_separators) {
    url.has_authority = true;
    if (special && !file) {
      while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    } else {
      rest.remove_prefix(2);
    }
    std::size_t end = 0;
    while (end < rest.size() && !is_sep(rest[end]) && rest[end] != '?') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);

    const base::AuthorityParts parts = base::SplitAuthority(authority);
    if (parts.userinfo) {
      // The userinfo is split at its first ':'; text after that colon, further colons included,
      // becomes the password.
      const auto sep = parts.userinfo->find(':');
      AppendEncoded(url.username, parts.userinfo->substr(0, sep), EncodeSet::kUserinfo);
      if (sep != std::string_view::npos) {
        AppendEncoded(url.password, parts.userinfo->substr(sep + 1), EncodeSet::kUserinfo);
      }
    }
    // Only a port may follow an IPv6 literal.
    if (!parts.after_host.empty() && !parts.port) return std::nullopt;
    const std::string_view host_text = parts.host;
    const std::optional<std::string_view> port_text = parts.port;
    if (host_text.empty()) {
      if (special && !file) return std::nullopt;
      if (port_text && !port_text->empty()) return std::nullopt;
    } else {
      auto host = ParseHost(host_text, special);
      if (!host) return std::nullopt;
      url.host = *host;
      // For file URLs, a host of "localhost" is stored as an empty host.
      if (file && url.host == "localhost") url.host.clear();
    }
    if (port_text && !port_text->empty()) {
      // Only decimal digits are accepted, and file URLs cannot carry a port.
      if (!std::all_of(port_text->begin(), port_text->end(), IsDigit) || file) {
        return std::nullopt;
      }
      std::uint32_t port = 0;
      for (char c : *port_text) {
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // The bound is checked after each digit, so a long digit string cannot overflow the 32-bit
        // accumulator.
        if (port > 65535) return std::nullopt;
      }
      if (DefaultPort(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
  }

  std::string_view path = rest;
  // The query starts at the first '?' after the authority. An empty query stays present, so "x?"
  // serializes with its '?'.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    url.query.emplace();
    AppendEncoded(*url.query, rest.substr(q + 1),
                  special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
  }
  if (special || url.has_authority || path.starts_with('/')) {
    // A hierarchical path is normalized, except that a non-special scheme with nothing after the
    // authority keeps an empty path.
    url.path = path.empty() && !special ? "" : ParsePath(path, special);
    if (special && url.path.empty()) url.path = "/";
  } else {
    AppendEncoded(url.path, path, EncodeSet::kC0);  // an opaque path
  }
  return url;
}

// The userinfo and its '@' are written only when the username or the password is non-empty.
std::string Url::Serialize() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<std::string> extract_domain(std::string_view url) {
  auto parsed = ParseUrl(url);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  return parsed->host;
}

}  // namespace cf_proxy
