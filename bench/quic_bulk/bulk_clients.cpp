/*
 * Runs one timed bulk transfer on a fresh QUIC connection, either through quic::Dial or through
 * the ngtcp2-based reference client, and reports the bytes, wall time, CPU time or the first
 * error. Both clients follow the same steps. Open one stream and start the Meter. Write the
 * encoded request. For an upload, send spec.bytes from one reused payload chunk, end the stream,
 * and read back the node's 8-byte count. For a download, end the sending side and count bytes
 * until the stream ends. A count that differs from spec.bytes becomes the error.
 */
#include "bulk_clients.h"

#include <sys/resource.h>

#include <chrono>
#include <vector>

#include "quic/connection.h"
#include "testnode/quic_ngtcp2_client.h"

namespace quic_bulk {
namespace {

using namespace std::chrono_literals;

// Size of the payload, of each write, and of the read buffer.
constexpr std::size_t kChunk = 1u << 20;
// Bounds the whole transfer, not each call; reads or writes still pending when it passes fail.
constexpr auto kTransferTimeout = 600s;

// getrusage with RUSAGE_SELF sums every thread of the process, so the clients' own I/O threads are
// counted too.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The recurrence starts from a fixed seed, so every call yields the same 1 MiB. A shorter last
// chunk is a prefix of it: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
std::vector<std::byte> Payload() {
  std::vector<std::byte> p(kChunk);
  std::uint32_t x = 0x9e3779b9;
  for (auto& b : p) {
    x = x * 1664525 + 1013904223;
    b = static_cast<std::byte>(x >> 24);
  }
  return p;
}

// Times the work between Start and Stop, in wall clock and CPU.
class Meter {
 public:
  void Start() {
    wall_ = std::chrono::steady_clock::now();
    cpu_ = CpuSeconds();
  }
  // Only meaningful after Start; it fills r's timing fields and leaves bytes and error alone.
  void Stop(TransferResult& r) const {
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
    r.cpu_seconds = CpuSeconds() - cpu_;
  }

 private:
  std::chrono::steady_clock::time_point wall_;
  double cpu_ = 0;
};

}  // namespace

TransferResult RunOurClient(const TransferSpec& spec) {
  TransferResult r;
  quic::Options o;
  o.alpn = {"h3"};
  o.server_name = "localhost";
  o.extra_trust_anchor_pems = {spec.ca_pem};
  // The 10 s context bounds only the dial and the stream open; the transfer itself runs under
  // kTransferTimeout.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s);
  auto conn = quic::Dial(spec.node, o, ctx);
  if (!conn) {
    r.error = "dial: " + conn.error().Text();
    return r;
  }
  auto opened = (*conn)->OpenStreamSync(ctx);
  if (!opened) {
    r.error = "open stream: " + opened.error().Text();
    return r;
  }
  quic::Stream& s = **opened;
  s.SetReadDeadline(base::Clock::now() + kTransferTimeout);
  s.SetWriteDeadline(base::Clock::now() + kTransferTimeout);
  const std::vector<std::byte> payload = Payload();
  std::vector<std::byte> buffer(kChunk);
  Meter meter;
  meter.Start();
  // The request is written after meter.Start, so it falls inside the timed span.
  if (auto st = base::WriteAll(s, EncodeRequest(spec.direction, spec.bytes)); !st) {
    r.error = "write: " + st.error().Text();
    return r;
  }
  if (spec.direction == Direction::kUpload) {
    for (std::uint64_t sent = 0; sent < spec.bytes;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, spec.bytes - sent));
      if (auto st = base::WriteAll(s, std::span(payload).first(n)); !st) {
        r.error = "write: " + st.error().Text();
        return r;
      }
      sent += n;
    }
    (void)s.CloseWrite();
    std::array<std::byte, 8> count;
    if (auto st = base::ReadFull(s, count); !st) {
      r.error = "read the count: " + st.error().Text();
      return r;
    }
    r.bytes = DecodeCount(count.data());
  } else {
    (void)s.CloseWrite();
    // Bytes from a read that also reports an error are still counted. End of data leaves r.error
    // empty; any other error is recorded.
    for (;;) {
      auto got = s.Read(buffer);
      r.bytes += got.count;
      if (got.ok()) continue;
      if (!got.error->IsEndOfData()) r.error = "read: " + got.error->Text();
      break;
    }
  }
  meter.Stop(r);
  // A download that ends early passes the loop without an error and is caught only here, by its
  // short count.
  if (r.error.empty() && r.bytes != spec.bytes) {
    r.error = "the node counted " + std::to_string(r.bytes) + " bytes";
  }
  (*conn)->CloseWithError(0, "done");
  return r;
}

TransferResult RunNgtcp2Client(const TransferSpec& spec) {
  TransferResult r;
  testnode::Ngtcp2ClientOptions o;
  o.server = spec.node;
  o.ca_pem = spec.ca_pem;
  o.alpn = {"h3"};
  auto client = testnode::Ngtcp2Client::Connect(o);
  if (!client) {
    r.error = "connect: " + client.error().Text();
    return r;
  }
  auto id = (*client)->OpenStream();
  if (!id) {
    r.error = "open stream: " + id.error().Text();
    return r;
  }
  const std::vector<std::byte> payload = Payload();
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTransferTimeout);
  Meter meter;
  meter.Start();
  const bool upload = spec.direction == Direction::kUpload;
  // The last argument is set on the request for a download and on the final chunk for an upload.
  // These are the points where RunOurClient calls CloseWrite.
  if (auto st = (*client)->Write(*id, EncodeRequest(spec.direction, spec.bytes), !upload); !st) {
    r.error = "write: " + st.error().Text();
    return r;
  }
  if (upload) {
    for (std::uint64_t sent = 0; sent < spec.bytes;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, spec.bytes - sent));
      // sent is advanced before the write, so the flag rides on the chunk that reaches spec.bytes.
      sent += n;
      if (auto st = (*client)->Write(*id, std::span(payload).first(n), sent == spec.bytes); !st) {
        r.error = "write: " + st.error().Text();
        return r;
      }
    }
    auto answer = (*client)->ReadToEnd(*id, timeout);
    // The node answers with exactly 8 bytes; any other length is an error.
    if (!answer || answer->size() != 8) {
      r.error = answer ? "short count" : "read the count: " + answer.error().Text();
      return r;
    }
    r.bytes = DecodeCount(answer->data());
  } else {
    auto n = (*client)->Drain(*id, timeout);
    if (!n) {
      r.error = "read: " + n.error().Text();
      return r;
    }
    r.bytes = *n;
  }
  meter.Stop(r);
  // Every failed step has already returned, so only the count needs checking here.
  if (r.bytes != spec.bytes) r.error = "the node counted " + std::to_string(r.bytes) + " bytes";
  (*client)->Close(0, "done");
  return r;
}

}  // namespace quic_bulk
