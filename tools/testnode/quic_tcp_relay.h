#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tcp.h"
#include "testnode/quic_block_pool.h"
#include "testnode/quic_node.h"

namespace testnode {

// The bytes between one node stream and its TCP target. The stream's side runs on the node's
// thread (the methods taking a QuicNodeStream); the target's side on two threads of its own, one
// per direction, which reach the stream only through posted tasks. Bytes change hands in whole
// batches: the target's reader posts one task for everything that piles up until the node
// thread takes it, and a thread is woken only when it waits and its side can move again. The
// target's bytes are read into blocks of the shared pool that the stream sends as they are. Each
// direction queues at most a few MiB: the client gets no more credit, and the target is not
// read, until it drains.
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
  // Node's thread: hands the target's bytes (and their end) that piled up to the stream.
  void TakeDown(QuicNodeStream& s, const Ended& ended);
  // Node's thread: the stream's queue changed; wakes the target's reader when it waits for room.
  void StreamQueueChanged(QuicNodeStream& s);
  // Node's thread, at the end of a turn: hands what arrived to the target's writer.
  void FlushUp(QuicNodeStream& s);
  // Node's thread: hands the client's bytes copied since the last time (and their end) to the
  // target's writer, waking it when it waits.
  void HandOverUp(bool fin);
  // Node's thread: tells the stream how much of the client's data is still held here.
  void ReportHeld(QuicNodeStream& s);
  std::uint64_t UpPending() const { return up_filled_ - up_handed_; }

  std::mutex mu_;
  std::condition_variable up_cv_;    // the target's writer waits for client bytes
  std::condition_variable down_cv_;  // the target's reader waits for room
  std::shared_ptr<tunnelcore::TcpConn> target_;
  int users_ = 0;
  bool aborted_ = false;

  // Toward the target.
  std::vector<QuicBlockRange> up_;  // from the client, not yet taken by the writer
  std::uint64_t up_bytes_ = 0;      // in up_
  std::uint64_t up_writing_ = 0;    // taken by the writer, not yet written
  bool up_end_ = false;
  bool writer_waiting_ = false;
  bool held_report_posted_ = false;
  Poster poster_;  // the writer's, once it runs
  // The node thread's own, without the lock: the block the client's bytes are copied into,
  // how far it is filled and how much of that went to up_, and the held count last reported.
  std::shared_ptr<std::uint8_t[]> up_block_;
  std::size_t up_filled_ = 0;
  std::size_t up_handed_ = 0;
  std::uint64_t up_held_seen_ = 0;
  bool up_closed_ = false;  // the client's data ended or was reset
  bool flush_posted_ = false;

  // Toward the client.
  std::vector<QuicBlockRange> down_;    // read from the target, not yet taken by the node's thread
  std::uint64_t down_bytes_ = 0;        // in down_
  std::vector<QuicBlockRange> taking_;  // the node thread's, kept for its capacity
  bool down_posted_ = false;            // a task to take it is on its way
  bool down_ended_ = false;             // the target's data ended (after down_)
  bool down_clean_ = false;
  // Queued on the stream and not yet sent, as the node's thread last saw it; with the flag
  // below, read by the node's thread without the lock on every packet it sends.
  std::atomic<std::uint64_t> down_unsent_{0};
  std::atomic<bool> reader_waiting_{false};
};

}  // namespace testnode
