#pragma once

#include <atomic>
#include <cstdint>

#include "pkg/conn.h"

namespace tunnelcore::tunnel {

// Bytes moved from local connections into the tunnel, and back.
extern std::atomic<std::int64_t> UploadBytes;
extern std::atomic<std::int64_t> DownloadBytes;

std::int64_t SnapshotAndResetUpload();
std::int64_t SnapshotAndResetDownload();

// Counts what reaches the writer; a failed write still counts the bytes it got through.
class CountingWriter final : public Writer {
 public:
  CountingWriter(Writer& w, std::atomic<std::int64_t>& counter) : W(w), Counter(counter) {}
  IoResult Write(std::span<const std::byte> data) override;

  Writer& W;
  std::atomic<std::int64_t>& Counter;
};

// Copies until the source ends, with a 32 KiB buffer, counting into UploadBytes / DownloadBytes.
// The end of the source is no error.
Status CopyUpload(Writer& destination, Reader& source);
Status CopyDownload(Writer& destination, Reader& source);

}  // namespace tunnelcore::tunnel
