#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace testnode {

// Filled buffers handed from one thread to another through a fixed set of buffers, taken from
// the core's buffer pools and given back to them at the end. The producer fills a free buffer
// and queues it; the consumer takes the queued ones in order and gives each back once done with
// it. While every buffer is queued or in the consumer's hands the producer waits for one, so a
// consumer that stops taking stops the producer, with no more than the set held between them.
class BufferQueue {
 public:
  using Buffer = std::vector<std::byte>;
  struct Filled {
    Buffer buffer;
    std::size_t size = 0;  // the bytes at the buffer's start that count
  };

  // `count` buffers (at least one) of `buffer_size` bytes.
  BufferQueue(std::size_t count, std::size_t buffer_size);
  ~BufferQueue();
  BufferQueue(const BufferQueue&) = delete;
  BufferQueue& operator=(const BufferQueue&) = delete;

  // Producer: a free buffer to fill, waiting while there is none; empty once the consumer
  // stopped.
  Buffer Take();
  // Producer: queues the first `size` bytes of a buffer from Take (dropped once the consumer
  // stopped).
  void Push(Buffer buffer, std::size_t size);
  // Producer: nothing more comes; the consumer still gets what is queued.
  void End();

  // Consumer: the next filled buffer, waiting for one; none once the producer ended and every
  // queued buffer was taken, or once the consumer stopped.
  std::optional<Filled> Pop();
  // Consumer: a buffer from Pop, done with.
  void Give(Buffer buffer);
  // Consumer: takes nothing more; a producer waiting in Take, and every later Take, gets an
  // empty buffer.
  void Stop();
  bool Stopped() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable free_cv_;    // a buffer was given back, or the consumer stopped
  std::condition_variable filled_cv_;  // a buffer was queued, or the producer ended
  // Free buffers go round in turn, the one given back longest ago first: that costs the producer
  // less than the last one given back, whose bytes the consumer's core may still hold.
  std::deque<Buffer> free_;
  std::deque<Filled> filled_;
  bool ended_ = false;
  bool stopped_ = false;
};

}  // namespace testnode
