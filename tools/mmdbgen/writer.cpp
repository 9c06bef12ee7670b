/*
 * Builds an IP search tree in memory and serializes it in the database format. Insert walks one
 * address bit per level from the top, splits leaves into nodes along the way, and stores a code
 * index at the network's last bit. Build numbers only the nodes still reachable from the root and
 * encodes one data map per distinct code. It then emits the packed nodes, a 16-byte zero
 * separator, the data section and the metadata map.
 */
#include "mmdbgen/writer.h"

#include <arpa/inet.h>

#include <map>

namespace mmdbgen {
namespace {

// Field type numbers of the format. 9 and 11 exceed 7, so Control writes them in the extended
// form.
constexpr std::uint8_t kUtf8 = 2, kUint16 = 5, kUint32 = 6, kMap = 7, kUint64 = 9, kArray = 11;

// Control byte(s) of a data field: type in the top three bits, or 0 and an extension byte for
// types above 7; sizes below 29 fit the low five bits, larger ones take one or two more bytes.
void Control(std::vector<std::uint8_t>& out, std::uint8_t type, std::size_t size) {
  std::uint8_t first = type <= 7 ? static_cast<std::uint8_t>(type << 5) : 0;
  std::vector<std::uint8_t> extra;
  // Examples: size 10 sits in the control byte; 100 gives 29 plus the byte 71; 300 gives 30 plus
  // the bytes 0x00 0x0F, since 300 - 285 = 15.
  if (size < 29) {
    first |= static_cast<std::uint8_t>(size);
  } else if (size < 29 + 256) {
    first |= 29;
    extra.push_back(static_cast<std::uint8_t>(size - 29));
  } else {
    first |= 30;
    std::size_t v = size - 285;
    extra.push_back(static_cast<std::uint8_t>(v >> 8));
    extra.push_back(static_cast<std::uint8_t>(v));
  }
  out.push_back(first);
  // For extended types the first byte's type bits are zero and this second byte holds type minus
  // 7, e.g. uint64 (9) becomes 2.
  if (type > 7) out.push_back(static_cast<std::uint8_t>(type - 7));
  out.insert(out.end(), extra.begin(), extra.end());
}

void String(std::vector<std::uint8_t>& out, std::string_view s) {
  Control(out, kUtf8, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// Writes the value in the fewest big-endian bytes, so 0 has size zero and no payload. As an
// example, 2 as uint16 is the control byte 0xA1 followed by 0x02.
void Unsigned(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint64_t v) {
  std::vector<std::uint8_t> bytes;
  while (v != 0) {
    bytes.insert(bytes.begin(), static_cast<std::uint8_t>(v));
    v >>= 8;
  }
  Control(out, type, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Accepts one to three digits with no sign, up to max. For example, "033" reads as 33 and then
// fails against 32.
bool ParseDecimal(std::string_view s, int max, int* out) {
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

}  // namespace

std::optional<Network> Network::Parse(std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string addr(cidr.substr(0, slash));
  Network net;
  unsigned char bytes[16] = {};
  int prefix = 0;
  if (inet_pton(AF_INET, addr.c_str(), bytes + 12) == 1) {
    if (!ParseDecimal(cidr.substr(slash + 1), 32, &prefix)) return std::nullopt;
    prefix += 96;
  } else if (inet_pton(AF_INET6, addr.c_str(), bytes) == 1) {
    if (!ParseDecimal(cidr.substr(slash + 1), 128, &prefix)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  for (unsigned char b : bytes) net.address = (net.address << 8) | b;
  if (prefix < 128) {
    unsigned __int128 host_bits = (static_cast<unsigned __int128>(1) << (128 - prefix)) - 1;
    net.address &= ~host_bits;
  }
  net.prefix = prefix;
  return net;
}

// Splits the range greedily. Each step takes the largest block that starts at first, is aligned to
// its own size and ends no later than last, then continues after it. Example: 1..6 yields 1/128,
// 2-3/127, 4-5/127 and 6/128.
std::vector<Network> RangeToNetworks(unsigned __int128 first, unsigned __int128 last) {
  constexpr unsigned __int128 kAll = ~static_cast<unsigned __int128>(0);
  // low_mask(128) is handled separately, since shifting a 128-bit one by 128 is undefined.
  auto low_mask = [&](int bits) {
    return bits == 128 ? kAll : (static_cast<unsigned __int128>(1) << bits) - 1;
  };
  std::vector<Network> out;
  if (first > last) return out;
  while (true) {
    // Grow the block at `first` while it stays aligned and ends at or before `last`.
    int host_bits = 0;
    while (host_bits < 128) {
      unsigned __int128 mask = low_mask(host_bits + 1);
      if ((first & mask) != 0 || (first | mask) > last) break;
      ++host_bits;
    }
    out.push_back(Network{first, 128 - host_bits});
    unsigned __int128 end = first | low_mask(host_bits);
    // Stopping once a block reaches last also keeps end + 1 from wrapping past the top of the
    // address space.
    if (end >= last) break;
    first = end + 1;
  }
  return out;
}

// Bits 0..23 of each record take three bytes, and bits 24..27 share the middle byte, the left's in
// the high nibble and the right's in the low. Bits above 27 are dropped.
void PackNode28(std::uint32_t left, std::uint32_t right, std::uint8_t out[7]) {
  out[0] = static_cast<std::uint8_t>(left >> 16);
  out[1] = static_cast<std::uint8_t>(left >> 8);
  out[2] = static_cast<std::uint8_t>(left);
  out[3] = static_cast<std::uint8_t>(((left >> 24) & 0x0F) << 4 | ((right >> 24) & 0x0F));
  out[4] = static_cast<std::uint8_t>(right >> 16);
  out[5] = static_cast<std::uint8_t>(right >> 8);
  out[6] = static_cast<std::uint8_t>(right);
}

Writer::Writer(std::string database_type, std::string description)
    : database_type_(std::move(database_type)), description_(std::move(description)) {
  // Node 0 is the root, present from the start with two empty records, so even an empty writer
  // builds a one-node tree.
  nodes_.emplace_back();
}

// The index into codes_ is the data record's value, so each distinct code gets exactly one data
// map however often it is inserted.
std::uint32_t Writer::CodeId(std::string_view code) {
  for (std::uint32_t i = 0; i < codes_.size(); ++i) {
    if (codes_[i] == code) return i;
  }
  codes_.emplace_back(code);
  return static_cast<std::uint32_t>(codes_.size() - 1);
}

void Writer::Insert(const Network& network, std::string_view iso_code) {
  Record data{Record::kData, CodeId(iso_code)};
  // Prefix 0 never reaches the loop's last-bit step, so both root records are set directly, and
  // any subtree that was below them becomes unreachable.
  if (network.prefix == 0) {
    // The whole space: both halves of the root.
    nodes_[0].child[0] = nodes_[0].child[1] = data;
    return;
  }
  std::uint32_t node = 0;
  for (int depth = 0; depth < network.prefix; ++depth) {
    // The bit at this depth, counted from the most significant address bit, picks the child: 0
    // left, 1 right.
    int bit = static_cast<int>((network.address >> (127 - depth)) & 1);
    if (depth == network.prefix - 1) {
      // The record at the last prefix bit is overwritten whatever it held. A node there, and its
      // whole subtree, becomes unreachable, which is how a later wider network replaces narrower
      // ones inside it.
      nodes_[node].child[bit] = data;
      return;
    }
    Record& child = nodes_[node].child[bit];
    if (child.kind != Record::kNode) {
      // Split a leaf: both halves keep what the leaf held.
      Record inherited = child;
      auto next = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back(Node{{inherited, inherited}});
      nodes_[node].child[bit] = Record{Record::kNode, next};
    }
    // Read again through nodes_, because push_back may have reallocated the vector and invalidated
    // the child reference.
    node = nodes_[node].child[bit].value;
  }
}

std::vector<std::uint8_t> Writer::Build(std::uint64_t build_epoch) const {
  // libmaxminddb takes a zero build_epoch for a missing one and refuses the file.
  if (build_epoch == 0) build_epoch = 1;
  // Number the reachable nodes depth first, the root first; replaced subtrees drop out.
  std::vector<std::uint32_t> number(nodes_.size(), UINT32_MAX);
  // Pushing the right child before the left pops the left first, giving preorder: node, left
  // subtree, right subtree. Unreachable nodes keep UINT32_MAX and are never written.
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> stack = {0};
  while (!stack.empty()) {
    std::uint32_t n = stack.back();
    stack.pop_back();
    number[n] = static_cast<std::uint32_t>(order.size());
    order.push_back(n);
    for (int side = 1; side >= 0; --side) {
      if (nodes_[n].child[side].kind == Record::kNode) stack.push_back(nodes_[n].child[side].value);
    }
  }
  const auto node_count = static_cast<std::uint32_t>(order.size());

  std::vector<std::uint8_t> data;
  std::vector<std::uint32_t> offsets;
  // Each code's data is {"country": {"iso_code": code}}, and offsets[i] is where code i's map
  // starts in the data section.
  for (const std::string& code : codes_) {
    offsets.push_back(static_cast<std::uint32_t>(data.size()));
    Control(data, kMap, 1);
    String(data, "country");
    Control(data, kMap, 1);
    String(data, "iso_code");
    String(data, code);
  }
  // A data record holds node_count + 16 + offset, so the largest possible value must stay below
  // 2^28 to fit a 28-bit record.
  if (std::uint64_t{node_count} + 16 + data.size() >= (std::uint64_t{1} << 28)) return {};

  std::vector<std::uint8_t> out;
  out.reserve(std::size_t{node_count} * 7 + 16 + data.size() + 512);
  // A node record holds the node's number and an empty record holds node_count. A data record is
  // node_count plus 16, the separator, plus the map's offset, so with 3 nodes the first code's
  // record is 19.
  auto value = [&](const Record& r) -> std::uint32_t {
    switch (r.kind) {
      case Record::kNode:
        return number[r.value];
      case Record::kData:
        return node_count + 16 + offsets[r.value];
      case Record::kEmpty:
        break;
    }
    return node_count;
  };
  for (std::uint32_t n : order) {
    std::uint32_t left = value(nodes_[n].child[0]);
    std::uint32_t right = value(nodes_[n].child[1]);
    std::uint8_t packed[7];
    PackNode28(left, right, packed);
    out.insert(out.end(), packed, packed + 7);
  }
  // Sixteen zero bytes separate the tree from the data section.
  out.insert(out.end(), 16, 0);
  out.insert(out.end(), data.begin(), data.end());

  // The marker shows readers where the metadata map begins; the map declares nine keys, and
  // exactly nine are written below.
  static constexpr std::string_view kMarker = "\xAB\xCD\xEFMaxMind.com";
  out.insert(out.end(), kMarker.begin(), kMarker.end());
  Control(out, kMap, 9);
  String(out, "binary_format_major_version");
  Unsigned(out, kUint16, 2);
  String(out, "binary_format_minor_version");
  Unsigned(out, kUint16, 0);
  String(out, "build_epoch");
  Unsigned(out, kUint64, build_epoch);
  String(out, "database_type");
  String(out, database_type_);
  String(out, "description");
  Control(out, kMap, 1);
  String(out, "en");
  String(out, description_);
  String(out, "ip_version");
  // ip_version is 6 because IPv4 addresses live under ::/96 of the same tree.
  Unsigned(out, kUint16, 6);
  String(out, "languages");
  Control(out, kArray, 1);
  String(out, "en");
  String(out, "node_count");
  Unsigned(out, kUint32, node_count);
  String(out, "record_size");
  Unsigned(out, kUint16, 28);
  return out;
}

}  // namespace mmdbgen
