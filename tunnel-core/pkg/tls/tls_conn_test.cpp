/*
 * Tests the TLS connection wrapper over loopback TCP, with a certificate issued by the shared test
 * CA. Most tests dial an EchoServer, which serves one session on a background thread. They check
 * that reads and writes run at once on one session and arrive byte-exact for write sizes around
 * records and system calls. They also check that records already received come back in one read
 * with end of data after them, that writes to a reset peer fail as a reset, that bad certificates
 * are refused, that a handshake stops at its deadline, that Close wakes a blocked Read, and that
 * bad PEM input is rejected.
 */
#include "pkg/tls/tls_conn.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>
#include <vector>

#include "testing/test_ca.h"
#include "testing/wait_for.h"

namespace tunnelcore {
namespace {

using namespace std::chrono_literals;

// Both statics are set up on the first call only, so every server thread in the process shares one
// key pair and one server context.
std::shared_ptr<const TlsServerContext> ServerContext() {
  static auto pair = testing_fixtures::SharedTestCa().IssueLocalhost();
  // The server offers only http/1.1, so a client that prefers h2 still settles on http/1.1.
  static auto ctx = TlsServerContext::Make(pair.cert_pem, pair.key_pem, {"http/1.1"});
  return *ctx;
}

// With trust_ca false, only the system store is loaded, so the test CA's certificate cannot verify
// (the "unknown CA" case).
std::shared_ptr<const TlsClientContext> ClientContext(const std::string& name, bool trust_ca) {
  TlsClientConfig cfg;
  cfg.server_name = name;
  cfg.alpn = {"h2", "http/1.1"};
  if (trust_ca) cfg.extra_root_pems = {testing_fixtures::SharedTestCa().CertPem()};
  auto ctx = TlsClientContext::Make(cfg);
  EXPECT_TRUE(ctx.has_value());
  return *ctx;
}

// An echo server for one TLS connection, on loopback.
struct EchoServer {
  // Port 0 lets the OS pick a free port, which DialTls reads back through Port().
  std::unique_ptr<TcpListener> listener = std::move(*TcpListener::Listen("127.0.0.1", 0));
  std::thread thread;
  std::optional<Error> handshake_error;

  EchoServer() {
    // Serves exactly one connection: accept, handshake, echo until a read error, then send the TLS
    // end (CloseWrite) and close.
    thread = std::thread([this] {
      auto raw = listener->Accept();
      if (!raw) return;
      auto tls = TlsConn::Server(*raw, ServerContext(),
                                 Clock::now() + testing_fixtures::kLoopbackStepLimit);
      // A failed handshake, such as a client refusing the certificate, ends the thread with the
      // error kept here.
      if (!tls) {
        handshake_error = tls.error();
        return;
      }
      std::vector<std::byte> buf(64 * 1024);
      for (;;) {
        IoResult r = (*tls)->Read(buf);
        // Bytes that come back together with an error are still echoed before the error is looked
        // at, and a failed echo write stops the loop.
        if (r.count > 0 && !WriteAll(**tls, std::span(buf).first(r.count))) break;
        // Any error ends the echo, including end of data after the client's CloseWrite.
        if (r.error) break;
      }
      (void)(*tls)->CloseWrite();
      (*tls)->Close();
    });
  }
  // join waits for the echo loop, which ends only when the client's session ends or fails, so each
  // test finishes its session before the server goes out of scope.
  ~EchoServer() {
    listener->Close();
    thread.join();
  }
};

// A TLS client connection to `server` that checks the certificate against `name`.
Result<std::shared_ptr<TlsConn>> DialTls(const EchoServer& server, const std::string& name,
                                         bool trust_ca = true) {
  // DialTcp takes a duration, while the TLS handshake below takes an absolute deadline.
  auto raw = DialTcp("127.0.0.1", server.listener->Port(), testing_fixtures::kLoopbackStepLimit);
  if (!raw.has_value()) return std::unexpected(raw.error());
  return TlsConn::Client(*raw, ClientContext(name, trust_ca),
                         Clock::now() + testing_fixtures::kLoopbackStepLimit);
}

// Because the server echoes, the writer's 4 MiB can only flow while this thread keeps reading, so
// both directions must make progress on one session at the same time.
TEST(TlsConnTest, EchoesBothWaysAtOnceAndNegotiatesAlpn) {
  EchoServer server;
  auto tls = DialTls(server, "127.0.0.1");
  ASSERT_TRUE(tls.has_value()) << tls.error().Text();
  auto conn = *tls;
  EXPECT_EQ(conn->NegotiatedAlpn(), "http/1.1");

  // One thread writes while this one reads, on the same session.
  std::vector<std::byte> sent(4 << 20);
  // The pattern is i*7 mod 251, so byte 40 holds 280 % 251 = 29, and bytes that are shifted or
  // repeated show up as a mismatch.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = std::byte(i * 7 % 251);
  std::thread writer([&] {
    ASSERT_TRUE(WriteAll(*conn, sent).has_value());
    // CloseWrite makes the server see end of data, echo the rest and close its side, which is what
    // the final Read here reports.
    ASSERT_TRUE(conn->CloseWrite().has_value());
  });
  std::vector<std::byte> got(sent.size());
  ASSERT_TRUE(ReadFull(*conn, got).has_value());
  writer.join();
  EXPECT_EQ(got, sent);
  // Once every byte has been read, one more read must report end of data, not more bytes.
  std::byte extra[1];
  IoResult end = conn->Read(extra);
  ASSERT_TRUE(end.error.has_value());
  EXPECT_TRUE(end.error->IsEndOfData());
  conn->Close();
}

// Writes and reads of every size around a record (16 KiB) and around what one system call moves
// (64 KiB) arrive byte-exact, on a session that reads and writes at once.
TEST(TlsConnTest, WritesAndReadsOfAnySizeCarryEveryByte) {
  // The sizes straddle 16384 and 65536 and add up to 757168 bytes.
  const std::vector<std::size_t> write_sizes = {
      1, 100, 16383, 16384, 16385, 32768, 65535, 65536, 65537, 200000, 1, 16384, 7, 262144, 3};
  std::size_t total = 0;
  for (std::size_t n : write_sizes) total += n;
  std::vector<std::byte> sent(total);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = std::byte(i * 31 % 253);
  // Each read size gets a fresh server and session: sizes 1 and 7 split records across many reads,
  // while 300000 is larger than any single write.
  for (const std::size_t read_size : {std::size_t{1}, std::size_t{7}, std::size_t{16384},
                                      std::size_t{40000}, std::size_t{300000}}) {
    SCOPED_TRACE(read_size);
    EchoServer server;
    auto tls = DialTls(server, "127.0.0.1");
    ASSERT_TRUE(tls.has_value()) << tls.error().Text();
    auto conn = *tls;
    std::thread writer([&] {
      std::size_t at = 0;
      for (std::size_t n : write_sizes) {
        // Each Write must take all n bytes in one call, with no short writes even for 262144.
        IoResult w = conn->Write(std::span(sent).subspan(at, n));
        EXPECT_TRUE(w.ok());
        EXPECT_EQ(w.count, n);
        at += n;
      }
      EXPECT_TRUE(conn->CloseWrite().has_value());
    });
    std::vector<std::byte> got;
    std::vector<std::byte> buf(read_size);
    // The deadline makes a stalled stream end the loop with an error, which then fails the
    // IsEndOfData check instead of blocking forever.
    conn->SetReadDeadline(Clock::now() + 30s);
    for (;;) {
      IoResult r = conn->Read(buf);
      // Bytes returned alongside an error are kept before the error is checked.
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.count));
      if (r.error) {
        EXPECT_TRUE(r.error->IsEndOfData()) << r.error->Text();
        break;
      }
    }
    writer.join();
    // Comparing with == keeps a failure from printing both 757168-byte vectors.
    EXPECT_TRUE(got == sent);
    conn->Close();
  }
}

// What has arrived already is read in one go, across records, and the peer's end behind it
// (close_notify) is what the next read returns.
TEST(TlsConnTest, RecordsThatHaveArrivedAreReadTogetherAndTheEndComesNext) {
  auto listener = std::move(*TcpListener::Listen("127.0.0.1", 0));
  // 12 + 20000 + 4 = 20016 bytes, and the 20000-byte piece is longer than one 16384-byte record.
  const std::vector<std::string> pieces = {"first record", std::string(20000, 'x'), "last"};
  std::thread server([&] {
    auto raw = listener->Accept();
    ASSERT_TRUE(raw.has_value());
    auto tls =
        TlsConn::Server(*raw, ServerContext(), Clock::now() + testing_fixtures::kLoopbackStepLimit);
    ASSERT_TRUE(tls.has_value()) << tls.error().Text();
    for (const auto& p : pieces) EXPECT_TRUE(WriteAll(**tls, AsBytes(p)).has_value());
    EXPECT_TRUE((*tls)->CloseWrite().has_value());
  });
  auto raw = DialTcp("127.0.0.1", listener->Port(), testing_fixtures::kLoopbackStepLimit);
  ASSERT_TRUE(raw.has_value());
  auto tls = TlsConn::Client(*raw, ClientContext("localhost", true),
                             Clock::now() + testing_fixtures::kLoopbackStepLimit);
  ASSERT_TRUE(tls.has_value()) << tls.error().Text();
  // After join, the server has written every piece and its close_notify before this side waits for
  // the FIN.
  server.join();
  // Every record is in our socket once the server's end of the stream (FIN) has arrived.
  pollfd end_seen{(*raw)->NativeHandle(), POLLRDHUP, 0};
  // TCP delivers in order, so once the FIN is seen (waiting up to 10000 ms), every record and the
  // close_notify are already in this socket.
  ASSERT_EQ(::poll(&end_seen, 1, 10000), 1);
  std::vector<std::byte> buf(64 * 1024);
  (*tls)->SetReadDeadline(Clock::now() + 10s);
  // A single 64 KiB read must return all 20016 bytes, even though they span several records.
  IoResult r = (*tls)->Read(buf);
  ASSERT_TRUE(r.ok()) << r.error->Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r.count),
            pieces[0] + pieces[1] + pieces[2]);
  // The close_notify queued behind the data is reported on the next read.
  IoResult end = (*tls)->Read(buf);
  ASSERT_TRUE(end.error.has_value());
  EXPECT_TRUE(end.error->IsEndOfData()) << end.error->Text();
  (*tls)->Close();
}

// A peer that is gone fails our writes with the connection's own reset, whatever their size.
TEST(TlsConnTest, WritesToAPeerThatResetFailAsAReset) {
  auto listener = std::move(*TcpListener::Listen("127.0.0.1", 0));
  std::thread server([&] {
    auto raw = listener->Accept();
    ASSERT_TRUE(raw.has_value());
    auto tls =
        TlsConn::Server(*raw, ServerContext(), Clock::now() + testing_fixtures::kLoopbackStepLimit);
    ASSERT_TRUE(tls.has_value()) << tls.error().Text();
    (*raw)->Abort();
  });
  auto raw = DialTcp("127.0.0.1", listener->Port(), testing_fixtures::kLoopbackStepLimit);
  ASSERT_TRUE(raw.has_value());
  auto tls = TlsConn::Client(*raw, ClientContext("localhost", true),
                             Clock::now() + testing_fixtures::kLoopbackStepLimit);
  ASSERT_TRUE(tls.has_value()) << tls.error().Text();
  server.join();
  // Early writes can be taken into local buffers before the reset shows, so writing goes on until
  // one fails, up to 1000 × 300000 bytes.
  std::vector<std::byte> chunk(300000, std::byte{1});
  (*tls)->SetWriteDeadline(Clock::now() + 10s);
  std::optional<Error> failed;
  for (int i = 0; i < 1000 && !failed; ++i) {
    IoResult w = (*tls)->Write(chunk);
    if (w.error) failed = w.error;
  }
  ASSERT_TRUE(failed.has_value());
  // The error must carry the reset kind, not just a general TLS failure.
  EXPECT_TRUE(failed->Is(Error::Kind::kReset)) << failed->Text();
  (*tls)->Close();
}

TEST(TlsConnTest, RefusesUntrustedOrMismatchedCertificates) {
  struct Case {
    const char* name;
    std::string server_name;
    bool trust_ca;
  };
  for (const Case& c :
       {Case{"unknown CA", "localhost", false}, Case{"other host name", "example.com", true},
        Case{"other address", "127.0.0.2", true}}) {
    SCOPED_TRACE(c.name);
    EchoServer server;
    auto tls = DialTls(server, c.server_name, c.trust_ca);
    ASSERT_FALSE(tls.has_value());
    // The text must come from certificate verification, not from some other failure on the way.
    EXPECT_NE(tls.error().Text().find("tls: failed to verify certificate"), std::string::npos)
        << tls.error().Text();
  }
}

TEST(TlsConnTest, HandshakeWithSilentPeerEndsAtDeadline) {
  auto listener = std::move(*TcpListener::Listen("127.0.0.1", 0));
  auto raw = DialTcp("127.0.0.1", listener->Port(), testing_fixtures::kLoopbackStepLimit);
  ASSERT_TRUE(raw.has_value());
  // Keeping the accepted socket open means the client meets silence rather than a closed
  // connection.
  auto accepted = listener->Accept();  // accepts and never answers
  ASSERT_TRUE(accepted.has_value());
  // Nothing ever answers the ClientHello, so only the 200 ms deadline can end the handshake.
  auto tls = TlsConn::Client(*raw, ClientContext("localhost", true), Clock::now() + 200ms);
  ASSERT_FALSE(tls.has_value());
  EXPECT_TRUE(tls.error().IsTimeout()) << tls.error().Text();
}

TEST(TlsConnTest, CloseWakesABlockedReader) {
  EchoServer server;
  auto tls = DialTls(server, "localhost");
  ASSERT_TRUE(tls.has_value()) << tls.error().Text();
  // The lambda holds its own shared_ptr, so the session stays alive while Close runs on another
  // thread.
  std::thread closer([conn = *tls] {
    std::this_thread::sleep_for(50ms);
    conn->Close();
  });
  std::byte buf[16];
  // Nothing has been sent, so this Read blocks until the closer thread runs.
  IoResult r = (*tls)->Read(buf);
  closer.join();
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->Is(Error::Kind::kClosed)) << r.error->Text();
}

TEST(TlsContextTest, RejectsABadTrustAnchor) {
  TlsClientConfig cfg;
  // PEM text with no certificate in it must make client context creation fail.
  cfg.extra_root_pems = {"not a certificate"};
  EXPECT_FALSE(TlsClientContext::Make(cfg).has_value());
  EXPECT_FALSE(TlsServerContext::Make("x", "y").has_value());
}

}  // namespace
}  // namespace tunnelcore
