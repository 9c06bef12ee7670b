#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mmdbgen {

// A network in the database's 128-bit address space; IPv4 networks sit under ::/96 as the
// format's IPv4 subtree requires.
struct Network {
  unsigned __int128 address = 0;  // masked to the prefix
  int prefix = 0;                 // 0..128

  // "a.b.c.d/n" or an IPv6 CIDR text.
  static std::optional<Network> Parse(std::string_view cidr);
};

// The CIDR blocks that exactly cover the inclusive range [first, last].
std::vector<Network> RangeToNetworks(unsigned __int128 first, unsigned __int128 last);

// One search-tree node of two 28-bit records, as the format lays it out.
void PackNode28(std::uint32_t left, std::uint32_t right, std::uint8_t out[7]);

// Writes a MaxMind DB (format 2.0) country database: IPv6 tree, 28-bit records, each record a
// map {"country": {"iso_code": code}}.
class Writer {
 public:
  explicit Writer(std::string database_type = "GeoLite2-Country",
                  std::string description = "Country database");

  // Gives every address of the network the code. A later insert replaces whatever an earlier one
  // put inside its network, so insert less specific networks before more specific ones.
  void Insert(const Network& network, std::string_view iso_code);

  // The whole database image; `build_epoch` is in Unix seconds (0 is written as 1, which readers
  // require). Fails (empty) only when the tree outgrows 28-bit records.
  std::vector<std::uint8_t> Build(std::uint64_t build_epoch = 1) const;

  std::size_t NodeCount() const { return nodes_.size(); }

 private:
  // A record: no data, a node, or a code (index into codes_).
  struct Record {
    enum Kind : std::uint8_t { kEmpty, kNode, kData } kind = kEmpty;
    std::uint32_t value = 0;
  };
  struct Node {
    Record child[2];
  };

  std::uint32_t CodeId(std::string_view code);

  std::string database_type_;
  std::string description_;
  std::vector<Node> nodes_;
  std::vector<std::string> codes_;
};

}  // namespace mmdbgen
