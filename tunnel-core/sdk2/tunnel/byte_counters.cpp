/*
 * Process-wide upload and download byte counters. CountingWriter adds to a counter as data is
 * written, and the SnapshotAndReset functions drain the counters. CopyUpload and CopyDownload copy
 * a reader to its end through a CountingWriter on their own counter.
 */
#include "sdk2/tunnel/byte_counters.h"

#include <array>

namespace tunnelcore::tunnel {

std::atomic<std::int64_t> UploadBytes{0};
std::atomic<std::int64_t> DownloadBytes{0};

// exchange reads and zeroes the counter in one atomic step, so no byte added in between is lost.
std::int64_t SnapshotAndResetUpload() { return UploadBytes.exchange(0); }
std::int64_t SnapshotAndResetDownload() { return DownloadBytes.exchange(0); }

IoResult CountingWriter::Write(std::span<const std::byte> data) {
  IoResult r = W.Write(data);
  // The written part counts even when the write fails.
  if (r.count > 0) Counter.fetch_add(static_cast<std::int64_t>(r.count));
  return r;
}

namespace {

Status CopyToEndCounting(Writer& destination, Reader& source, std::atomic<std::int64_t>& counter) {
  CountingWriter out(destination, counter);
  // Each read asks for at most 32 KiB.
  std::array<std::byte, 32 * 1024> buffer;
  for (;;) {
    IoResult r = source.Read(buffer);
    if (r.count > 0) {
      // Bytes that came with a read are written before that read's error is examined, so data that
      // arrives together with the end is kept.
      if (auto st = WriteAll(out, std::span(buffer).first(r.count)); !st) return st;
    }
    if (r.error) {
      // Reaching the end of the data is success; any other error is returned as it is.
      if (r.error->OwnKind() == Error::Kind::kEndOfData) return Ok();
      return std::unexpected(*r.error);
    }
  }
}

}  // namespace

Status CopyUpload(Writer& destination, Reader& source) {
  return CopyToEndCounting(destination, source, UploadBytes);
}
Status CopyDownload(Writer& destination, Reader& source) {
  return CopyToEndCounting(destination, source, DownloadBytes);
}

}  // namespace tunnelcore::tunnel
