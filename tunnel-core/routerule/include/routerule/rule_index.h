#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "routerule/constant/ip.h"
#include "routerule/rule/rule.h"

namespace tunnelcore::routerule {

// Finds the first matching rule of a list without testing every rule. Rules whose test depends
// only on the host or the destination address (DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, IP-CIDR)
// are indexed: hash maps of names and suffixes, a keyword automaton and two address tries. Every
// other rule is listed in `Scanned()` for the caller to test in order; first match wins over the
// indexed and the scanned rules alike.
class RuleIndex {
 public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  explicit RuleIndex(const std::vector<rule::RulePtr>& rules);

  // The position of the earliest indexed rule at or after `from` that matches the host or the
  // destination address; kNone when there is none.
  std::uint32_t FirstHit(std::string_view host, const std::optional<IP>& dst,
                         std::uint32_t from) const;
  // Positions of the rules that are not indexed, ascending.
  const std::vector<std::uint32_t>& Scanned() const { return scanned_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using NameMap =
      std::unordered_map<std::string, std::vector<std::uint32_t>, Hash, std::equal_to<>>;

  // Aho-Corasick automaton over the keywords.
  struct KeywordNode {
    std::vector<std::pair<unsigned char, std::uint32_t>> edges;  // sorted by byte
    std::uint32_t fail = 0;
    std::uint32_t output = kNone;  // nearest node on the fail chain that ends a keyword
    std::vector<std::uint32_t> rules;
  };
  // Binary trie over address bits.
  struct TrieNode {
    std::uint32_t child[2] = {kNone, kNone};
    std::vector<std::uint32_t> rules;
  };

  static std::uint32_t EarliestFrom(const std::vector<std::uint32_t>& sorted, std::uint32_t from);
  static std::uint32_t Lookup(const NameMap& map, std::string_view key, std::uint32_t from);
  void AddKeyword(std::string_view keyword, std::uint32_t position);
  void BuildKeywordLinks();
  std::uint32_t KeywordHit(std::string_view host, std::uint32_t from) const;
  static void AddNetwork(std::vector<TrieNode>& trie, const std::uint8_t* bits, int length,
                         std::uint32_t position);
  static std::uint32_t TrieHit(const std::vector<TrieNode>& trie, const std::uint8_t* bits,
                               int length, std::uint32_t from);

  NameMap domains_;
  NameMap suffixes_;
  std::vector<KeywordNode> keywords_;
  // The root's transitions as a table: most bytes of a host leave the automaton at the root.
  std::array<std::uint32_t, 256> keyword_root_{};
  std::vector<TrieNode> v4_;
  std::vector<TrieNode> v6_;
  std::vector<std::uint32_t> scanned_;
};

}  // namespace tunnelcore::routerule
