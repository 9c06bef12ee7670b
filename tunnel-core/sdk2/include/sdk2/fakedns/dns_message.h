#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tunnelcore::fakedns {

using Bytes = std::vector<std::uint8_t>;
using IPv4 = std::array<std::uint8_t, 4>;

// The first question of a DNS query as the fake responder reads it.
struct Question {
  std::string domain;  // the labels joined with ".", bytes as received
  bool is_aaaa = false;
  std::size_t end = 0;  // offset just past QCLASS: 12 + Q
};

// Reads the first question (compression pointers are not followed). None when the message is
// too short, a label runs past the end, or QTYPE and QCLASS are cut off.
std::optional<Question> ParseQuestion(std::span<const std::uint8_t> msg);

// The domain and whether QTYPE is AAAA.
std::optional<std::pair<std::string, bool>> parseDomainAndIsAAAA(std::span<const std::uint8_t> msg);

// One A record for the first question, TTL 300 s.
Bytes buildFakeDNSResponse(std::span<const std::uint8_t> msg, const IPv4& address);
// The question with no answer (for AAAA).
Bytes buildResponseNoAAAA(std::span<const std::uint8_t> msg);
// The question answered REFUSED, when no address can be given.
Bytes buildRefusedResponse(std::span<const std::uint8_t> msg);

// The length of the SOCKS5 UDP request header in front of a DNS query to port 53, or none when
// the datagram is not one: shorter than 10 bytes, fragmented, of an unknown address type, cut
// short, or to another port.
std::optional<std::size_t> Socks5DnsHeaderLength(std::span<const std::uint8_t> datagram);

std::string IPv4Text(const IPv4& address);

}  // namespace tunnelcore::fakedns
