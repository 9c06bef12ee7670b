/*
 * Repeats single reads until a buffer is full and single writes until all data is out, folding
 * partial progress and endings into one Status.
 */
#include "base/conn.h"

namespace base {
namespace {

// Number of consecutive empty, error-free reads ReadFull allows before it gives up.
constexpr int kMaxIdleReads = 100;

}  // namespace

Status ReadFull(Reader& reader, std::span<std::byte> buffer) {
  std::size_t done = 0;
  int idle_reads = 0;
  while (done < buffer.size()) {
    IoResult r = reader.Read(buffer.subspan(done));
    done += r.count;
    // A reader that keeps returning nothing and no error would spin here for ever.
    if (r.count == 0 && !r.error && ++idle_reads >= kMaxIdleReads) {
      return Fail("multiple Read calls return no data or error");
    }
    // Any progress resets the idle count, so only an unbroken run of empty reads fails.
    if (r.count > 0) idle_reads = 0;
    if (r.error) {
      // An error that arrives together with the last missing bytes still counts as success.
      if (done == buffer.size()) return Ok();
      // End of data after some bytes is an unexpected EOF. Before any byte, the plain EOF is
      // returned as it is.
      if (r.error->OwnKind() == Error::Kind::kEndOfData && done > 0) {
        return std::unexpected(UnexpectedEnd());
      }
      return std::unexpected(*r.error);
    }
  }
  return Ok();
}

Status WriteAll(Writer& writer, std::span<const std::byte> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    IoResult r = writer.Write(data.subspan(done));
    done += r.count;
    if (r.error) return std::unexpected(*r.error);
    // A write that takes nothing and reports no error would otherwise loop forever.
    if (r.count == 0) return Fail("short write");
  }
  return Ok();
}

}  // namespace base
