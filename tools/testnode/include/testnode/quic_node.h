#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/cipher/quic_cipher.h"
#include "pkg/error.h"
#include "quic/datagram_socket.h"
#include "testnode/quic_block_pool.h"

namespace testnode {

struct QuicStreamInfo {
  std::uint64_t connection = 0;  // the node's number of the connection, from 1
  std::int64_t stream_id = 0;
  bool opened_by_client = true;
  std::size_t index = 0;  // 0 for the first stream the client opened on the connection
};

// One stream as a handler sees it. Used on the node's thread only.
class QuicNodeStream {
 public:
  virtual ~QuicNodeStream() = default;
  virtual std::int64_t Id() const = 0;
  virtual const QuicStreamInfo& Info() const = 0;
  // Queues bytes to send; nothing is lost, the node holds them until the peer acknowledges.
  virtual void Write(std::span<const std::byte> data) = 0;
  // Queues a range of a pool block without copying it; the block is held until the peer
  // acknowledges the range, and its bytes must not change meanwhile.
  virtual void Write(QuicBlockRange range) = 0;
  // Ends the sending side after the queued bytes.
  virtual void Finish() = 0;
  // Abandons both directions with an application error code.
  virtual void Reset(std::uint64_t app_error_code) = 0;
  // Bytes queued and not yet sent.
  virtual std::uint64_t Unsent() const = 0;
  // Received bytes the handler still keeps elsewhere (a relay's queue toward a slow target):
  // they count against the node's queue limit, so the peer gets no more credit until they drain.
  virtual void SetHeld(std::uint64_t bytes) = 0;
};

// What the node does with a stream. Called on the node's thread; a handler that must block (a
// dial, say) hands its work to another thread and comes back with QuicNode::PostToStream.
class QuicStreamHandler {
 public:
  virtual ~QuicStreamHandler() = default;
  // Received bytes in order; fin marks the end of the peer's data (data may then be empty).
  virtual void OnData(QuicNodeStream& stream, std::span<const std::byte> data, bool fin) = 0;
  // Queued bytes went into packets, so Unsent() fell. Called while the node writes packets: the
  // handler must not write, finish or reset here.
  virtual void OnSent(QuicNodeStream& /*stream*/) {}
  // The peer reset its sending side.
  virtual void OnReset(QuicNodeStream& /*stream*/, std::uint64_t /*app_error_code*/) {}
  // The stream is gone (both sides done, or its connection ended); the handler is destroyed next.
  virtual void OnClose(QuicNodeStream& /*stream*/) {}
};

using QuicStreamHandlerFactory =
    std::function<std::unique_ptr<QuicStreamHandler>(const QuicStreamInfo&)>;

// Echoes every byte back and ends its side when the peer ends.
std::unique_ptr<QuicStreamHandler> NewQuicEchoHandler();

struct QuicNodeOptions {
  std::string cert_pem;
  std::string key_pem;
  // The datagram obfuscation key; none means plain QUIC.
  std::optional<std::string> obfuscation_key =
      std::string(tunnelcore::cipher::DefaultObfuscationKey);
  std::string ip = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free one
  // The protocols the node accepts; one of them must be on the client's list.
  std::vector<std::string> alpn = {"h3"};
  // Answers a first Initial without a token with a Retry.
  bool send_retry = false;
  // Streams the client may have open at once.
  std::uint64_t max_streams_bidi = 100;
  // Starts one key update on a connection once this many stream bytes arrived on it.
  std::optional<std::uint64_t> key_update_after_bytes;
  std::uint64_t stream_window = 16u << 20;
  std::uint64_t connection_window = 64u << 20;
  std::chrono::milliseconds idle_timeout{30'000};
  // Datagrams the node holds between two of its reads, as servers with a bounded receive queue
  // do: what comes beyond them is dropped (and counted). 0: as many as the socket's buffer takes.
  std::size_t receive_queue = 0;
  // Empty: every stream echoes.
  QuicStreamHandlerFactory handler;
};

// How a connection was closed by the client.
struct QuicCloseSeen {
  std::uint64_t connection = 0;  // the node's number of the connection
  bool application = false;      // an application close, else a transport one
  std::uint64_t code = 0;
  std::string reason;
};

// What the node saw, for tests.
struct QuicNodeStats {
  std::uint64_t datagrams_received = 0;
  std::uint64_t datagrams_dropped = 0;  // could not be parsed or belonged to no connection
  std::uint64_t datagrams_dropped_queue_full = 0;  // beyond the bounded receive queue
  std::uint64_t retries_sent = 0;
  std::uint64_t connections_accepted = 0;
  std::uint64_t handshakes_completed = 0;
  std::uint64_t connections_active = 0;
  std::uint64_t streams_opened_by_client = 0;
  std::uint64_t streams_opened_to_client = 0;
  std::uint64_t streams_reset_by_client = 0;
  std::uint64_t stream_bytes_received = 0;
  std::uint64_t stream_bytes_sent = 0;
  std::uint64_t key_updates_initiated = 0;
  // Key phases entered on all connections, by either side's update.
  std::uint64_t key_phases_begun = 0;
  std::vector<std::string> alpn_selected;       // per completed handshake
  std::vector<std::string> ciphers_negotiated;  // per completed handshake, e.g. "AES-128-GCM"
  std::vector<QuicCloseSeen> closes_received;
};

// A QUIC server on loopback for tests and benchmarks, on libngtcp2 with GnuTLS. It runs one
// thread of its own; every method is thread-safe. CloseConnections and OpenStreamToClient wait
// for that thread, so handlers must not call them.
class QuicNode {
 public:
  static tunnelcore::Result<std::unique_ptr<QuicNode>> Start(QuicNodeOptions options);
  ~QuicNode();
  QuicNode(const QuicNode&) = delete;
  QuicNode& operator=(const QuicNode&) = delete;

  std::uint16_t Port() const;
  quic::UdpAddress Address() const;

  // While silent the node drops every datagram in both directions (its timers still run).
  void SetSilent(bool silent);
  // Closes every connection with an application error code and reason, at once.
  void CloseConnections(std::uint64_t app_error_code, const std::string& reason);
  // Opens one stream toward the client on every established connection and queues data on it;
  // the stream then runs the handler like any other. Returns how many streams were opened.
  std::size_t OpenStreamToClient(std::span<const std::byte> data = {});
  // Runs task on the node's thread.
  void Post(std::function<void()> task);
  // Runs task on the node's thread with the stream, if it still exists then.
  void PostToStream(std::uint64_t connection, std::int64_t stream_id,
                    std::function<void(QuicNodeStream&)> task);

  QuicNodeStats Stats() const;
  // Waits until pred holds for the stats, or the timeout passes; returns whether it held.
  bool WaitFor(const std::function<bool(const QuicNodeStats&)>& pred,
               std::chrono::milliseconds timeout) const;

  class Impl;

 private:
  explicit QuicNode(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testnode
