#pragma once

// Datagrams that travel as one message of equal segments, the last possibly shorter: coalesced by
// the system on receive (UDP_GRO), and split by it on a segmented send (UDP_SEGMENT).
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace base {

// The segment size of a received message that the system coalesced from several datagrams, if
// it is one.
inline std::optional<std::size_t> CoalescedSegmentSize(msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) return static_cast<std::size_t>(size);
    }
  }
  return std::nullopt;
}

// Room for the control message of a segmented send.
inline constexpr std::size_t kSegmentControlSpace = CMSG_SPACE(sizeof(std::uint16_t));

// Makes `h` a segmented send of `segment`-byte datagrams, its control message in `control`
// (kSegmentControlSpace bytes, aligned for cmsghdr).
inline void SetSendSegmentSize(msghdr& h, std::span<char, kSegmentControlSpace> control,
                               std::size_t segment) {
  h.msg_control = control.data();
  h.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
}

}  // namespace base
