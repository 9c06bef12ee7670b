#pragma once

// Datagrams the system coalesced on receive (UDP_GRO): one message of equal segments, the last
// possibly shorter.
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <optional>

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

}  // namespace base
