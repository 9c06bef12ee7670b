#pragma once

// A connection dialled over a real loopback socket with the plaintext stand-in of TLS and packet
// protection (fake_crypto.h), for tests and benchmarks of the connection against
// PlaintextEchoServer.

#include <cstdint>
#include <memory>
#include <span>

#include "connection/connection_driver.h"
#include "quic/connection.h"
#include "quic/datagram_socket.h"
#include "quic/test_tools/fake_crypto.h"
#include "quic/test_tools/plaintext_echo_server.h"

namespace quic::testing {

// The stand-in handshake's transport parameters of the far end: max_streams bidirectional
// streams, 4 MiB of credit a stream, 16 MiB for the connection.
inline internal::CryptoFactory FakeFactory(std::uint64_t max_streams = 10) {
  return [max_streams](const Options&, std::span<const std::byte>,
                       std::span<const std::byte>) -> base::Result<std::unique_ptr<CryptoLayer>> {
    auto c = std::make_unique<FakeCrypto>();
    c->params.initial_max_streams_bidi = max_streams;
    c->params.initial_max_stream_data_bidi_remote = 4 << 20;
    c->params.initial_max_data = 16 << 20;
    return std::unique_ptr<CryptoLayer>(std::move(c));
  };
}

struct Dialled {
  std::shared_ptr<UdpSocket> socket;
  std::unique_ptr<Connection> conn;
};

// Dials the server from a fresh loopback socket.
inline base::Result<Dialled> DialFake(const PlaintextEchoServer& server, Options options = {},
                                      base::ContextPtr ctx = base::Context::Background(),
                                      std::uint64_t max_streams = 10) {
  Dialled d;
  auto socket = UdpSocket::Bind("127.0.0.1", 0);
  if (!socket) return std::unexpected(socket.error());
  d.socket = std::shared_ptr<UdpSocket>(std::move(*socket));
  auto c = internal::ConnectionDriver::Dial(d.socket, server.Address(), options, ctx,
                                            FakeFactory(max_streams));
  if (!c) return std::unexpected(c.error());
  d.conn = std::move(*c);
  return d;
}

}  // namespace quic::testing
