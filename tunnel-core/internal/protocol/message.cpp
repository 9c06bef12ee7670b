/*
 * Frames protobuf payloads on a byte stream behind a 4-byte big-endian length and builds the auth
 * and connect requests sent in them. WriteMessage and ReadMessage are the two ends of one format,
 * and each stops at the first stream error and returns it.
 */
#include "internal/protocol/message.h"

#include <array>
#include <chrono>
#include <cstdio>

#include "pkg/logger/logger.h"

namespace tunnelcore::protocol {

socks5_protocol::AuthRequest NewAuthRequest(const std::string& token,
                                            const std::string& client_id) {
  using namespace std::chrono;
  const auto now = system_clock::now().time_since_epoch();
  socks5_protocol::AuthRequest req;
  req.set_version(1);
  req.set_token(token);
  req.set_client_id(client_id);
  req.set_timestamp(static_cast<std::uint64_t>(duration_cast<seconds>(now).count()));
  // The nanosecond count modulo 2^32-1 always fits the 32-bit nonce; a count of exactly 4294967295
  // gives 0.
  req.set_nonce(static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(duration_cast<nanoseconds>(now).count()) % 0xFFFFFFFFull));
  return req;
}

socks5_protocol::ConnectRequest NewConnectRequest(AddressType address_type,
                                                  const std::string& address, std::uint32_t port) {
  socks5_protocol::ConnectRequest req;
  req.set_addr_type(address_type);
  req.set_address(address);
  req.set_port(port);
  return req;
}

Status WriteMessage(Writer& stream, std::string_view payload) {
  // Big-endian: a length of 1048576 (0x00100000) is written as 0, 16, 0, 0.
  const auto n = static_cast<std::uint32_t>(payload.size());
  const std::array<std::byte, 4> length = {std::byte(n >> 24), std::byte(n >> 16),
                                           std::byte(n >> 8), std::byte(n)};
  IoResult head = stream.Write(length);
  if (head.error) return std::unexpected(*head.error);
  // A short first write is finished by WriteAll on the rest, so the payload never starts before
  // all four length bytes are out.
  if (head.count < length.size()) {
    if (auto st = WriteAll(stream, std::span(length).subspan(head.count)); !st) return st;
  }
  // Written even when empty: the frame is always two writes.
  const auto bytes = AsBytes(payload);
  IoResult body = stream.Write(bytes);
  if (body.error) return std::unexpected(*body.error);
  if (body.count < bytes.size()) return WriteAll(stream, bytes.subspan(body.count));
  return Ok();
}

Result<std::string> ReadMessage(Reader& stream) {
  // Progress lines go to standard output on each call, apart from the logger.
  std::puts("读取消息长度开始");
  std::array<std::byte, 4> length{};
  if (auto st = ReadFull(stream, length); !st) {
    // Only failures in the length are logged; a stream that ends before any byte keeps its
    // end-of-data error.
    logger::GlobalLogger::Get().Info("quic", "读取消息长度失败: {}", st.error().Text());
    return std::unexpected(st.error());
  }
  std::printf("读取消息长度完成 [%u %u %u %u]\n", unsigned(length[0]), unsigned(length[1]),
              unsigned(length[2]), unsigned(length[3]));
  const std::uint32_t n = (std::uint32_t(length[0]) << 24) | (std::uint32_t(length[1]) << 16) |
                          (std::uint32_t(length[2]) << 8) | std::uint32_t(length[3]);
  // Checked before the payload is allocated, so a refused length reads nothing past its 4 bytes.
  if (n > kMaxMessageSize) return Failf("消息过大: {} bytes", n);
  std::string payload(n, '\0');
  if (auto st = ReadFull(stream, AsWritableBytes(payload)); !st) {
    // The length promised bytes, so even a clean end right after it is cut short.
    if (st.error().OwnKind() == Error::Kind::kEndOfData) return std::unexpected(UnexpectedEnd());
    return std::unexpected(st.error());
  }
  return payload;
}

std::string AddressTypeText(int value) {
  // The range check keeps the cast to AddressType to values the enumeration has.
  if (socks5_protocol::AddressType_IsValid(value)) {
    return socks5_protocol::AddressType_Name(static_cast<AddressType>(value));
  }
  return std::to_string(value);
}

}  // namespace tunnelcore::protocol
