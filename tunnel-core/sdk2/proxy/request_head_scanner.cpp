#include "sdk2/proxy/request_head_scanner.h"

namespace tunnelcore::proxy {
namespace {

constexpr std::byte kSocks5Version{0x05};
constexpr unsigned kCmdConnect = 1;
constexpr std::size_t kMaxDomain = 253;

unsigned At(std::span<const std::byte> head, std::size_t i) {
  return std::to_integer<unsigned>(head[i]);
}

}  // namespace

RequestHeadScanner::Progress RequestHeadScanner::Scan(std::span<const std::byte> head) {
  if (head.empty()) return {};
  if (head[0] == kSocks5Version) return ScanSocks5(head);
  return {.greeted = false, .complete = ScanHttp(head)};
}

RequestHeadScanner::Progress RequestHeadScanner::ScanSocks5(std::span<const std::byte> head) const {
  const std::size_t n = head.size();
  if (n < 2) return {};
  const std::size_t request = 2 + At(head, 1);
  if (n < request) return {};
  Progress progress{.greeted = true, .complete = false};
  // VER CMD RSV ATYP
  if (n < request + 4) return progress;
  const unsigned ver = At(head, request);
  const unsigned cmd = At(head, request + 1);
  const unsigned atyp = At(head, request + 3);
  // Every other command and version is answered from these four bytes alone.
  if (ver != 5 || cmd != kCmdConnect) return {.greeted = true, .complete = true};
  const std::size_t address = request + 4;
  std::size_t end = 0;
  switch (atyp) {
    case 0x01:
      end = address + 4 + 2;
      break;
    case 0x04:
      end = address + 16 + 2;
      break;
    case 0x03: {
      if (n < address + 1) return progress;
      const std::size_t len = At(head, address);
      if (len == 0 || len > kMaxDomain) return {.greeted = true, .complete = true};
      end = address + 1 + len + 2;
      break;
    }
    default:
      return {.greeted = true, .complete = true};
  }
  progress.complete = n >= end;
  return progress;
}

bool RequestHeadScanner::ScanHttp(std::span<const std::byte> head) {
  // The head ends at an empty line: LF, optionally CR, LF. A bare-LF end is not valid HTTP, but
  // the handler's parser must see it at once to refuse it, rather than after the time limit.
  std::size_t i = searched_ > 2 ? searched_ - 2 : 0;
  for (; i < head.size(); ++i) {
    if (head[i] != std::byte{'\n'}) continue;
    if (i + 1 < head.size() && head[i + 1] == std::byte{'\n'}) return true;
    if (i + 2 < head.size() && head[i + 1] == std::byte{'\r'} && head[i + 2] == std::byte{'\n'}) {
      return true;
    }
  }
  searched_ = head.size();
  return false;
}

}  // namespace tunnelcore::proxy
