#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/tcp.h"
#include "tools/testnode/quic_node.h"

namespace testnode {

// The bytes between one node stream and its TCP target. The stream's side runs on the node's
// thread (the methods taking a QuicNodeStream); the target's side on two threads of its own, one
// per direction, which reach the stream only through posted tasks. Each direction queues at
// most a few MiB: the client gets no more credit, and the target is not read, until it drains.
class QuicTcpRelay : public std::enable_shared_from_this<QuicTcpRelay> {
 public:
  // Runs a task on the node's thread with the stream, if it still exists then.
  using Poster = std::function<void(std::function<void(QuicNodeStream&)>)>;
  // Counts bytes relayed toward the target (true) or the client.
  using Counter = std::function<void(bool to_target, std::uint64_t n)>;
  // The target ended its data (clean) or failed; on the node's thread.
  using Ended = std::function<void(QuicNodeStream&, bool clean)>;

  // Takes the dialled target; false (and the caller closes it) when the relay was aborted.
  bool Attach(std::shared_ptr<tunnelcore::TcpConn> target);
  // A further thread uses the target; Leave when done. The last to leave closes it.
  void Enter();
  void Leave();
  // Drops whatever is queued and closes the target; both threads end soon after.
  void Abort();

  // Node's thread: bytes (and the end of them) from the client.
  void FromClient(QuicNodeStream& s, std::string_view bytes, bool fin);
  // Node's thread: the client reset its sending side; what is queued for the target is dropped.
  void ClientReset(QuicNodeStream& s);
  // Node's thread: queued bytes went out toward the client.
  void Sent(QuicNodeStream& s);

  // Relay threads; each calls Leave at its end.
  void WriteTarget(const Poster& post, const Counter& count);
  void ReadTarget(const Poster& post, const Counter& count, const Ended& ended);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<tunnelcore::TcpConn> target_;
  int users_ = 0;
  bool aborted_ = false;
  std::string up_;  // from the client, not yet written to the target
  bool up_end_ = false;
  std::uint64_t down_posted_ = 0;  // read from the target, not yet queued on the stream
  std::uint64_t down_unsent_ = 0;  // queued on the stream, not yet sent
};

}  // namespace testnode
