#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "pkg/conn.h"
#include "pkg/signal.h"

namespace tunnelcore::tunnel {

// What one path's relay counts, the size of its copy buffers, and what it hears of the ends.
struct RelayPolicy {
  // Where the bytes toward the remote side (upload) and back (download) are counted; none: not
  // counted. The count is added as each chunk is read, before it is written.
  std::atomic<std::int64_t>* upload_counter = nullptr;
  std::atomic<std::int64_t>* download_counter = nullptr;
  // The copy buffers' length, one of the buffer pools' sizes (and the pipes' between two TCP
  // connections).
  std::size_t buffer_size = 32 * 1024;
  // Fires when the remote side's sending side is closed or reset before the upload ended (the
  // far end stopped reading, the connection went): the upload stops then, and the download
  // goes on until the remote side ends it. Without it, a failed write upstream fails both.
  const Signal* remote_write_closed = nullptr;
  // Read errors of the remote side that end its data in order besides the end of data (a
  // WebSocket's normal close).
  std::function<bool(const Error&)> orderly_end;
  // Each half's result as it ends, and the remote write side's closing, for debug lines.
  std::function<void(const Status&)> upload_ended;
  std::function<void(const Status&)> download_ended;
  std::function<void()> remote_write_closed_seen;
};

struct RelayResult {
  Status download = Ok();
  Status upload = Ok();
  // The first failure: the download's, else the upload's; Ok when both ended in order.
  Status First() const { return !download ? download : upload; }
};

// Relays a local connection and a remote one (a TCP target, a tunnel stream) until both
// directions ended: the download (remote to local) on the calling thread, the upload on a task
// of the relay-halves pool, each with a pooled buffer, or a kernel pipe of that size when both
// are TCP connections (the bytes then stay in the kernel). An orderly end of either side's data is
// passed on as an end of data and the other direction goes on; a side that fails (a reset, a
// read or write error) makes both sides abort, so a cut-off transfer never looks complete.
// Both connections are closed when it returns.
RelayResult Relay(const std::shared_ptr<Conn>& local, const std::shared_ptr<Conn>& remote,
                  RelayPolicy policy);

}  // namespace tunnelcore::tunnel
