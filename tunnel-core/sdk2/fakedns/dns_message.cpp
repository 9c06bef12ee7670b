/*
 * Parses and builds the DNS messages the fake DNS relay uses. ParseQuestion reads the first
 * question's name and type. The builders copy the query's ID and question behind a new header,
 * then add one A record, nothing, or a refusal, and return empty bytes when the question cannot be
 * parsed. Socks5DnsHeaderLength finds where the DNS query starts inside a SOCKS5 UDP datagram.
 */
#include "sdk2/fakedns/dns_message.h"

#include <fmt/format.h>

namespace tunnelcore::fakedns {
namespace {

constexpr std::size_t kHeaderSize = 12;

// Header and first question of the query, with the given flags and answer count.
Bytes ResponseHead(std::span<const std::uint8_t> msg, std::size_t question_end,
                   std::uint8_t flags_low, std::uint8_t ancount) {
  Bytes out;
  out.reserve(question_end + 16);
  out.insert(out.end(), msg.begin(), msg.begin() + 2);  // ID
  // The header after the ID: flags, one question, ancount answers, and no authority or additional
  // records; answers and refusals differ only in the low flags byte.
  const std::uint8_t fixed[] = {0x81, flags_low, 0x00, 0x01, 0x00, ancount, 0, 0, 0, 0};
  out.insert(out.end(), std::begin(fixed), std::end(fixed));
  out.insert(out.end(), msg.begin() + kHeaderSize, msg.begin() + question_end);
  return out;
}

}  // namespace

std::optional<Question> ParseQuestion(std::span<const std::uint8_t> msg) {
  // Anything shorter than the 12-byte header is rejected.
  if (msg.size() <= 11) return std::nullopt;
  std::string domain;
  std::size_t pos = kHeaderSize;
  for (;;) {
    if (pos >= msg.size()) return std::nullopt;
    std::size_t len = msg[pos];
    if (len == 0) break;
    if (pos + 1 + len > msg.size()) return std::nullopt;
    if (!domain.empty()) domain.push_back('.');
    domain.append(reinterpret_cast<const char*>(msg.data() + pos + 1), len);
    pos += 1 + len;
  }
  // pos is at the terminating zero; QTYPE and QCLASS follow it.
  if (pos + 1 + 4 > msg.size()) return std::nullopt;
  std::uint16_t qtype = static_cast<std::uint16_t>(msg[pos + 1] << 8 | msg[pos + 2]);
  // QTYPE 28 is AAAA. end is one past QCLASS: labels 3 "www", 7 "example" and 3 "com" put the zero
  // at offset 28, so end is 33.
  return Question{std::move(domain), qtype == 28, pos + 5};
}

std::optional<std::pair<std::string, bool>> parseDomainAndIsAAAA(
    std::span<const std::uint8_t> msg) {
  auto q = ParseQuestion(msg);
  if (!q) return std::nullopt;
  return std::pair{q->domain, q->is_aaaa};
}

Bytes buildFakeDNSResponse(std::span<const std::uint8_t> msg, const IPv4& address) {
  auto q = ParseQuestion(msg);
  if (!q) return {};
  Bytes out = ResponseHead(msg, q->end, 0x80, 0x01);
  // Answer record: a compression pointer to the question name at offset 12, type A, class IN, a
  // TTL of 300 seconds (0x12C) and a 4-byte address length.
  const std::uint8_t answer[] = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01,
                                 0x00, 0x00, 0x01, 0x2C, 0x00, 0x04};
  out.insert(out.end(), std::begin(answer), std::end(answer));
  out.insert(out.end(), address.begin(), address.end());
  return out;
}

Bytes buildResponseNoAAAA(std::span<const std::uint8_t> msg) {
  auto q = ParseQuestion(msg);
  if (!q) return {};
  return ResponseHead(msg, q->end, 0x80, 0x00);
}

Bytes buildRefusedResponse(std::span<const std::uint8_t> msg) {
  auto q = ParseQuestion(msg);
  if (!q) return {};
  return ResponseHead(msg, q->end, 0x85, 0x00);
}

std::optional<std::size_t> Socks5DnsHeaderLength(std::span<const std::uint8_t> d) {
  if (d.size() < 10 || d[2] != 0) return std::nullopt;
  std::size_t header;
  switch (d[3]) {
    case 1:
      header = 10;
      break;
    case 3:
      // Header length is 4 fixed bytes, plus the address, plus a 2-byte port: 10 for IPv4, 7 plus
      // the name length for a domain, and 22 for IPv6.
      header = 7 + std::size_t{d[4]};
      break;
    case 4:
      header = 22;
      break;
    default:
      return std::nullopt;
  }
  if (d.size() < header) return std::nullopt;
  // Only datagrams addressed to port 53 are treated as DNS.
  if ((d[header - 2] << 8 | d[header - 1]) != 53) return std::nullopt;
  return header;
}

std::string IPv4Text(const IPv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

}  // namespace tunnelcore::fakedns
