/*
 * Finds, for a host and a destination address, the earliest indexed rule at or after a given
 * position without testing each rule in turn. Exact domains and suffixes map to lists of rule
 * positions, keywords form an Aho-Corasick automaton over host bytes, and CIDRs form one bit trie
 * per address family; every other rule type is only listed in scanned_, which FirstHit does not
 * read. Each position list is filled in rule order and so stays ascending, which EarliestFrom
 * relies on.
 */
#include "routerule/rule_index.h"

#include <algorithm>
#include <deque>

#include "rule/domain.h"
#include "rule/ipcidr.h"

namespace tunnelcore::routerule {

using constant::RuleType;

RuleIndex::RuleIndex(const std::vector<rule::RulePtr>& rules) {
  keywords_.emplace_back();
  v4_.emplace_back();
  v6_.emplace_back();
  for (std::uint32_t i = 0; i < rules.size(); ++i) {
    const rule::Rule& r = *rules[i];
    switch (r.RuleType()) {
      case RuleType::Domain:
        domains_[static_cast<const rule::Domain&>(r).domain()].push_back(i);
        break;
      case RuleType::DomainSuffix:
        suffixes_[static_cast<const rule::DomainSuffix&>(r).suffix()].push_back(i);
        break;
      case RuleType::DomainKeyword:
        AddKeyword(static_cast<const rule::DomainKeyword&>(r).keyword(), i);
        break;
      case RuleType::IPCIDR: {
        const IPNet& net = static_cast<const rule::IPCIDR&>(r).ipnet();
        if (net.IsV4()) {
          AddNetwork(v4_, net.ip.bytes.data() + 12, net.prefix - 96, i);
        } else {
          AddNetwork(v6_, net.ip.bytes.data(), net.prefix, i);
        }
        break;
      }
      default:
        scanned_.push_back(i);
    }
  }
  BuildKeywordLinks();
}

std::uint32_t RuleIndex::EarliestFrom(const std::vector<std::uint32_t>& sorted,
                                      std::uint32_t from) {
  // Returns the smallest entry not below from, or kNone: for {3, 7, 12}, from 5 gives 7 and from
  // 13 gives kNone; the two end checks skip the binary search.
  if (sorted.empty() || sorted.back() < from) return kNone;
  if (sorted.front() >= from) return sorted.front();
  return *std::lower_bound(sorted.begin(), sorted.end(), from);
}

std::uint32_t RuleIndex::Lookup(const NameMap& map, std::string_view key, std::uint32_t from) {
  auto it = map.find(key);
  return it == map.end() ? kNone : EarliestFrom(it->second, from);
}

void RuleIndex::AddKeyword(std::string_view keyword, std::uint32_t position) {
  std::uint32_t node = 0;
  for (char ch : keyword) {
    auto c = static_cast<unsigned char>(ch);
    auto& edges = keywords_[node].edges;
    auto it = std::lower_bound(edges.begin(), edges.end(), c,
                               [](const auto& e, unsigned char v) { return e.first < v; });
    if (it != edges.end() && it->first == c) {
      node = it->second;
      continue;
    }
    auto next = static_cast<std::uint32_t>(keywords_.size());
    // The insert into edges must come before keywords_ grows, because the emplace_back below may
    // move every node and leave the edges reference dangling.
    edges.insert(it, {c, next});
    keywords_.emplace_back();
    node = next;
  }
  keywords_[node].rules.push_back(position);
}

void RuleIndex::BuildKeywordLinks() {
  // Follows failure links from node until some node has an edge on c, falling back to the root (0)
  // when none does.
  auto step = [&](std::uint32_t node, unsigned char c) -> std::uint32_t {
    while (true) {
      const auto& edges = keywords_[node].edges;
      auto it = std::lower_bound(edges.begin(), edges.end(), c,
                                 [](const auto& e, unsigned char v) { return e.first < v; });
      if (it != edges.end() && it->first == c) return it->second;
      if (node == 0) return 0;
      node = keywords_[node].fail;
    }
  };
  std::deque<std::uint32_t> queue;
  // Breadth-first order sets each node's failure link before its children need it; children of the
  // root fail to the root.
  for (const auto& [c, child] : keywords_[0].edges) {
    keywords_[child].fail = 0;
    queue.push_back(child);
  }
  while (!queue.empty()) {
    std::uint32_t node = queue.front();
    queue.pop_front();
    std::uint32_t fail = keywords_[node].fail;
    // output is the nearest node on the failure chain that ends a keyword, so a hit also reaches
    // every shorter keyword ending at the same byte.
    keywords_[node].output = !keywords_[fail].rules.empty() ? fail : keywords_[fail].output;
    if (node == 0) keywords_[node].output = kNone;
    for (const auto& [c, child] : keywords_[node].edges) {
      keywords_[child].fail = step(fail, c);
      queue.push_back(child);
    }
  }
  keywords_[0].output = kNone;
  keyword_root_.fill(0);
  // The root's transitions go into a 256-entry table; bytes with no root edge stay 0 and keep the
  // scan at the root.
  for (const auto& [c, child] : keywords_[0].edges) keyword_root_[c] = child;
}

std::uint32_t RuleIndex::KeywordHit(std::string_view host, std::uint32_t from) const {
  if (keywords_.size() == 1) return kNone;
  std::uint32_t best = kNone;
  std::uint32_t node = 0;
  for (char ch : host) {
    auto c = static_cast<unsigned char>(ch);
    while (true) {
      if (node == 0) {
        node = keyword_root_[c];
        break;
      }
      const auto& edges = keywords_[node].edges;
      auto it = std::lower_bound(edges.begin(), edges.end(), c,
                                 [](const auto& e, unsigned char v) { return e.first < v; });
      if (it != edges.end() && it->first == c) {
        node = it->second;
        break;
      }
      node = keywords_[node].fail;
    }
    if (node == 0) continue;
    // Takes this node if it ends a keyword, then each node on its output chain. With "goo" at
    // position 2 and "oo" at 4, the host "google" reaches both: from 0 gives 2, from 3 gives 4.
    for (std::uint32_t t = keywords_[node].rules.empty() ? keywords_[node].output : node;
         t != kNone; t = keywords_[t].output) {
      best = std::min(best, EarliestFrom(keywords_[t].rules, from));
    }
  }
  return best;
}

void RuleIndex::AddNetwork(std::vector<TrieNode>& trie, const std::uint8_t* bits, int length,
                           std::uint32_t position) {
  std::uint32_t node = 0;
  for (int i = 0; i < length; ++i) {
    int bit = (bits[i / 8] >> (7 - i % 8)) & 1;
    // A missing child is kNone; each prefix gets one node per bit, most significant bit first, and
    // a /0 net lands on the root.
    if (trie[node].child[bit] == kNone) {
      auto next = static_cast<std::uint32_t>(trie.size());
      trie[node].child[bit] = next;
      trie.emplace_back();
    }
    node = trie[node].child[bit];
  }
  trie[node].rules.push_back(position);
}

std::uint32_t RuleIndex::TrieHit(const std::vector<TrieNode>& trie, const std::uint8_t* bits,
                                 int length, std::uint32_t from) {
  std::uint32_t best = kNone;
  std::uint32_t node = 0;
  for (int i = 0;; ++i) {
    if (!trie[node].rules.empty()) best = std::min(best, EarliestFrom(trie[node].rules, from));
    if (i == length) break;
    int bit = (bits[i / 8] >> (7 - i % 8)) & 1;
    node = trie[node].child[bit];
    if (node == kNone) break;
  }
  return best;
}

std::uint32_t RuleIndex::FirstHit(std::string_view host, const std::optional<IP>& dst,
                                  std::uint32_t from) const {
  std::uint32_t best = Lookup(domains_, host, from);
  if (!suffixes_.empty()) {
    best = std::min(best, Lookup(suffixes_, host, from));
    // Each tail after a dot is also tried: "a.b.example.com" tries "b.example.com", "example.com"
    // and "com".
    for (std::size_t dot = host.find('.'); dot != std::string_view::npos;
         dot = host.find('.', dot + 1)) {
      best = std::min(best, Lookup(suffixes_, host.substr(dot + 1), from));
    }
  }
  best = std::min(best, KeywordHit(host, from));
  if (dst) {
    if (dst->IsV4()) {
      best = std::min(best, TrieHit(v4_, dst->bytes.data() + 12, 32, from));
    } else {
      best = std::min(best, TrieHit(v6_, dst->bytes.data(), 128, from));
    }
  }
  return best;
}

}  // namespace tunnelcore::routerule
