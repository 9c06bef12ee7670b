/*
 * Loads a rule text into parsed rules and a RuleIndex, then answers which adapter a target should
 * use. Prepare splits the target into host and port and parses a literal address. Matching follows
 * text order: the host is resolved before each GEOIP rule, and the first rule that matches decides
 * through Decide. MatchNetworkRequest combines the index's hits with the scanned rules to reach
 * the same answer as MatchLinear, and falls back to MatchLinear when no index exists. A failed or
 * unspecified lookup ends the match with PROXY; no match at all gives DIRECT.
 */
#include "routerule/provider.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "routerule/component/mmdb/mmdb.h"
#include "routerule/log/log.h"
#include "routerule/text.h"
#include "rule/parser.h"

namespace tunnelcore::routerule {
namespace {

// The description returned with DIRECT when no rule matches.
constexpr std::string_view kNoMatch = "没有匹配的规则";

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits "host:port" or "[v6]:port" at the last ":"; none for a bare host, an unbracketed IPv6
// address or a malformed bracket.
std::optional<HostPort> SplitHostPort(std::string_view s) {
  // Splits at the last ':'. "example.com:443" gives host "example.com" and port "443"; "[::1]:80"
  // gives host "::1" and port "80".
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort hp;
  if (!s.empty() && s[0] == '[') {
    std::size_t end = s.find(']');
    // The ']' must come right before the last ':', so "[::1]" (last colon inside the brackets)
    // gives none.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    hp.host = s.substr(1, end - 1);
    if (hp.host.find('[') != std::string_view::npos) return std::nullopt;
  } else {
    hp.host = s.substr(0, colon);
    // An unbracketed host may not contain ':', so "::1" gives none and the caller uses the whole
    // text as the host.
    if (hp.host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  hp.port = s.substr(colon + 1);
  if (hp.port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return hp;
}

Result<constant::Port> ParsePort(std::string_view text) {
  if (text.empty()) return Failf("strconv.ParseUint: parsing \"{}\": invalid syntax", text);
  unsigned long value = 0;
  bool range = false;
  for (char c : text) {
    if (c < '0' || c > '9') return Failf("strconv.ParseUint: parsing \"{}\": invalid syntax", text);
    // Accumulation stops once the value passes 65535, so it cannot overflow, but every byte is
    // still checked. "65536" is out of range; "70000x" is invalid syntax.
    if (!range) value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) range = true;
  }
  if (range) return Failf("strconv.ParseUint: parsing \"{}\": value out of range", text);
  return static_cast<constant::Port>(value);
}

MatchResult Decide(const rule::Rule& r) {
  std::string_view type = constant::String(r.RuleType());
  std::string payload = r.Payload();
  const std::string& adapter = r.Adapter();
  std::string description;
  // 25 bytes of fixed label text plus the three parts, with room to spare.
  description.reserve(32 + type.size() + payload.size() + adapter.size());
  description.append("Type=").append(type).append(", Payload=").append(payload);
  description.append(", Adapter=").append(adapter);
  return {adapter, std::move(description)};
}

}  // namespace

struct RuleProvider::Request {
  constant::Metadata metadata;
  std::optional<IP> literal;  // the host when it is an address text
  // Set once in Prepare and shared by every resolver call for this request.
  Clock::time_point deadline;
};

RuleProvider::RuleProvider(std::string config_bytes, ProviderOptions options)
    : config_bytes_(std::move(config_bytes)), options_(std::move(options)) {
  // A null resolver is replaced by the system one; countries is passed through as given.
  if (!options_.resolver) options_.resolver = SystemResolver();
}

Status RuleProvider::LoadRules() {
  parsed_rules_.clear();
  // The old index is dropped first, so a failed reload leaves none and matching falls back to
  // MatchLinear over an empty list, which gives DIRECT.
  index_.reset();
  std::string_view text = config_bytes_;
  // Counts every line from 0, including blank and comment lines, so messages give the line's
  // position in the text.
  std::size_t index = 0;
  // The <= reads a last line that has no trailing newline. Empty text yields one empty line, which
  // is skipped.
  for (std::size_t start = 0; start <= text.size(); ++index) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::TrimUnicodeSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields = SplitFields(line);
    if (fields.size() < 2) {
      log::Warnln("Rule %d [%s] error: format invalid (less than 2 parts)", index, line);
      parsed_rules_.clear();
      return Failf("rule {} [{}] error: format invalid (less than 2 parts)", index, line);
    }
    // The first two fields are the type and payload, the third is the adapter (empty if absent),
    // and the rest are parameters.
    std::string_view adapter = fields.size() > 2 ? fields[2] : std::string_view();
    std::span<const std::string_view> params;
    if (fields.size() > 3) params = std::span(fields).subspan(3);
    auto parsed = rule::ParseRule(fields[0], fields[1], adapter, params, options_.countries.get());
    if (!parsed) {
      log::Warnln("Failed to parse rule %d [%s]: %s", index, line, parsed.error().Text());
      parsed_rules_.clear();
      return WrapFail(fmt::format("failed to parse rule {} [{}]: ", index, line), parsed.error());
    }
    parsed_rules_.push_back(std::move(*parsed));
  }
  // The index is built only after every line has parsed.
  index_ = std::make_unique<RuleIndex>(parsed_rules_);
  log::Infoln("Successfully loaded %d rules", parsed_rules_.size());
  return Ok();
}

RuleProvider::Request RuleProvider::Prepare(std::string_view target) const {
  Request request;
  std::string_view host = target;
  if (auto hp = SplitHostPort(target)) {
    host = hp->host;
    // A bad port is logged and leaves DstPort at 0; the host is still taken without the port.
    auto port = ParsePort(hp->port);
    if (port) {
      request.metadata.DstPort = *port;
    } else {
      log::Warnln("Failed to parse port '%s' from target '%s': %s", hp->port, target,
                  port.error().Text());
    }
  }
  request.metadata.Host = std::string(host);
  // Only an address text becomes DstIP here; a host name leaves it empty until a GEOIP rule
  // resolves it.
  request.literal = IP::Parse(host);
  request.metadata.DstIP = request.literal;
  request.deadline = Clock::now() + options_.resolve_budget;
  return request;
}

std::optional<MatchResult> RuleProvider::Resolve(Request& request) const {
  const std::string& host = request.metadata.Host;
  Result<std::vector<IP>> ips = Fail("");
  if (request.literal) {
    // A literal address is used without asking the resolver.
    ips = std::vector<IP>{*request.literal};
  } else {
    ips = options_.resolver->LookupIP(host, request.deadline);
    // An empty answer counts as a failure, with the same wording as an unknown host.
    if (ips && ips->empty()) ips = Failf("lookup {}: no such host", host);
  }
  if (!ips) {
    log::Warnln("DNS lookup for '%s' failed: %s", host, ips.error().Text());
    // A failed lookup ends the match, e.g. "Type=DNSerror, Payload=example.com, Adapter=PROXY".
    return MatchResult{"PROXY", "Type=DNSerror, Payload=" + host + ", Adapter=PROXY"};
  }
  if (ips->front().IsUnspecified()) {
    log::Warnln("DNS lookup for '%s' returned zero IP", host);
    return MatchResult{"PROXY", "Type=DNSempty, Payload=" + host + ", Adapter=PROXY"};
  }
  // Later rules, IP-CIDR included, see this resolved address.
  request.metadata.DstIP = ips->front();
  return std::nullopt;
}

MatchResult RuleProvider::MatchLinear(std::string_view target) const {
  Request request = Prepare(target);
  for (const rule::RulePtr& r : parsed_rules_) {
    // A lookup runs before each GEOIP rule, so a failed lookup decides at the first GEOIP rule
    // reached, whether or not that rule would match.
    if (r->RuleType() == constant::RuleType::GEOIP) {
      if (auto decided = Resolve(request)) return *decided;
    }
    if (r->Match(request.metadata)) return Decide(*r);
  }
  return {"DIRECT", std::string(kNoMatch)};
}

MatchResult RuleProvider::MatchNetworkRequest(std::string_view target) const {
  if (!index_) return MatchLinear(target);
  Request request = Prepare(target);
  const std::vector<std::uint32_t>& scanned = index_->Scanned();
  auto next = scanned.begin();
  std::uint32_t from = 0;
  while (true) {
    // The indexed rules see the destination address as it stands; a GEOIP rule before their hit
    // may change it, so the hit is looked for again after each one.
    std::uint32_t hit = index_->FirstHit(request.metadata.Host, request.metadata.DstIP, from);
    bool again = false;
    // Scanned rules ahead of the indexed hit are tested in text order and the first match wins.
    // When hit is kNone, all remaining scanned rules are tested.
    for (; next != scanned.end() && *next < hit; ++next) {
      const rule::Rule& r = *parsed_rules_[*next];
      if (r.RuleType() == constant::RuleType::GEOIP) {
        if (auto decided = Resolve(request)) return *decided;
        if (r.Match(request.metadata)) return Decide(r);
        // The search resumes after the GEOIP rule. Earlier rules were already tested against the
        // unresolved address, just as in MatchLinear.
        from = *next + 1;
        ++next;
        again = true;
        break;
      }
      if (r.Match(request.metadata)) return Decide(r);
    }
    if (again) continue;
    if (hit != RuleIndex::kNone) {
      const rule::Rule& r = *parsed_rules_[hit];
      // The index has already tested this rule, so it decides without calling Match.
      return Decide(r);
    }
    return {"DIRECT", std::string(kNoMatch)};
  }
}

Result<std::unique_ptr<RuleProvider>> NewRuleProvider(std::string_view config_bytes,
                                                      ProviderOptions options) {
  auto provider = std::make_unique<RuleProvider>(std::string(config_bytes), std::move(options));
  if (auto loaded = provider->LoadRules(); !loaded) {
    // The cause keeps its own prefix, e.g. "failed to load rules: failed to parse rule 3 [...]:
    // ...".
    return WrapFail("failed to load rules: ", loaded.error());
  }
  return provider;
}

}  // namespace tunnelcore::routerule
