/*
 * A QUIC client for tests built on ngtcp2 and GnuTLS. Connect has Impl set up the credentials, a
 * UDP endpoint on loopback, the ngtcp2 connection and the TLS session, then start a loop thread
 * and wait for the handshake. The loop polls the socket and a wakeup, feeds datagrams to ngtcp2,
 * handles timers and writes packets for the streams in the ready queue. The ngtcp2 callbacks run
 * inside that loop with mu_ held and fill the per-stream state. Caller threads take the same mutex
 * to change that state, wake the loop, and wait on one condition variable that the loop signals on
 * every turn.
 */
#include "testnode/quic_ngtcp2_client.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/wakeup.h"
#include "quic_packet_writer.h"
#include "quic_send_buffer.h"
#include "quic_tls.h"
#include "quic_udp.h"

namespace testnode {
namespace {

// Length of the two random connection IDs the client picks when it starts.
constexpr std::size_t kCidLen = 18;
// Cap on packets written per loop turn; reaching it marks the loop busy, so the next poll does not
// sleep.
constexpr std::size_t kPacketsPerTurn = 256;
// Unsent bytes a writer may leave queued on a stream before Write waits.
constexpr std::uint64_t kWriteQueueLimit = 8u << 20;

// Feeds ngtcp2's rand callback, the initial connection IDs and the stateless reset tokens.
void Random(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

}  // namespace

// Implements QuicStreamSource so that WriteQuicPackets can fetch each stream's send buffer while
// the loop runs.
class Ngtcp2Client::Impl final : public QuicStreamSource {
 public:
  // Outgoing bytes sit in send until acknowledged; incoming bytes are appended to received and
  // consumed from read_pos. Fin and reset are recorded so that Read reports them once the buffered
  // data is gone.
  struct Stream {
    QuicSendBuffer send;
    std::vector<std::byte> received;
    std::size_t read_pos = 0;
    bool fin_received = false;
    std::optional<std::uint64_t> reset_code;
  };

  explicit Impl(Ngtcp2ClientOptions options) : options_(std::move(options)) {}

  // The stop flag plus a wake make the poll return; the join must come before ngtcp2_conn_del so
  // the loop never touches a freed connection.
  ~Impl() {
    stop_.store(true);
    Wake();
    if (thread_.joinable()) thread_.join();
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  }

  // The order matters: the UDP endpoint must exist before ngtcp2_conn_client_new, because Path
  // reads its local address, and the TLS session must be attached before the loop thread starts.
  // Returns once the handshake completes or fails, or after handshake_timeout plus one second.
  tunnelcore::Status Init() {
    auto cred = ClientCredentials(options_.ca_pem);
    if (!cred) return std::unexpected(cred.error());
    cred_ = std::move(*cred);
    // Binds to the loopback address of the server's address family.
    const bool v6 = options_.server.storage.ss_family == AF_INET6;
    auto udp = QuicUdpEndpoint::Bind(v6 ? "::1" : "127.0.0.1", options_.obfuscation_key);
    if (!udp) return std::unexpected(udp.error());
    udp_ = std::move(*udp);
    if (!wake_.Valid()) return tunnelcore::Fail("eventfd failed");

    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    // Records that a Retry arrived, then lets ngtcp2's crypto helper handle it.
    cb.recv_retry = [](ngtcp2_conn* conn, const ngtcp2_pkt_hd* hd, void* user_data) {
      static_cast<Impl*>(user_data)->stats_.retry_received = true;
      return ngtcp2_crypto_recv_retry_cb(conn, hd, user_data);
    };
    cb.update_key = [](ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                       ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv,
                       ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv,
                       const std::uint8_t* current_rx_secret, const std::uint8_t* current_tx_secret,
                       std::size_t secretlen, void* user_data) {
      ++static_cast<Impl*>(user_data)->stats_.key_updates;
      return ngtcp2_crypto_update_key_cb(conn, rx_secret, tx_secret, rx_aead_ctx, rx_iv,
                                         tx_aead_ctx, tx_iv, current_rx_secret, current_tx_secret,
                                         secretlen, user_data);
    };
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
      Random(dest, len);
    };
    // Each new connection ID and its stateless reset token are simply random bytes.
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                  std::size_t cidlen, void*) {
      cid->datalen = cidlen;
      Random(cid->data, cidlen);
      Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    // Runs on the loop thread with mu_ held; Init sees the flag through the notify_all at the end
    // of that loop turn.
    cb.handshake_completed = [](ngtcp2_conn*, void* user_data) {
      auto* self = static_cast<Impl*>(user_data);
      self->handshake_done_ = true;
      self->stats_.alpn = SelectedAlpn(self->tls_.get());
      return 0;
    };
    // Called for streams the server opens; operator[] creates their empty state so Read can use
    // them.
    cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* user_data) {
      auto* self = static_cast<Impl*>(user_data);
      self->stats_.peer_streams.push_back(id);
      self->streams_[id];
      return 0;
    };
    // Appends in arrival order and ignores the offset, since ngtcp2 hands over stream data in
    // order.
    cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                             const std::uint8_t* data, std::size_t datalen, void* user_data,
                             void*) {
      Stream& s = static_cast<Impl*>(user_data)->streams_[id];
      auto bytes = std::as_bytes(std::span(data, datalen));
      s.received.insert(s.received.end(), bytes.begin(), bytes.end());
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
      return 0;
    };
    // Frees the acknowledged range from the send buffer; IDs with no state are ignored.
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                     std::uint64_t datalen, void* user_data, void*) {
      auto* self = static_cast<Impl*>(user_data);
      auto it = self->streams_.find(id);
      if (it != self->streams_.end()) it->second.send.Acked(offset, datalen);
      return 0;
    };
    // The code is kept for Read, which reports the reset only after the buffered bytes have been
    // read.
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                         void* user_data, void*) {
      static_cast<Impl*>(user_data)->streams_[id].reset_code = code;
      return 0;
    };
    // The peer granted more stream credit, so a stream blocked on flow control goes back into the
    // ready queue.
    cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data,
                                   void*) {
      auto* self = static_cast<Impl*>(user_data);
      auto it = self->streams_.find(id);
      if (it != self->streams_.end()) {
        it->second.send.blocked = false;
        self->ready_.Schedule(id, it->second.send);
      }
      return 0;
    };

    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = kCidLen;
    Random(dcid.data, kCidLen);
    Random(scid.data, kCidLen);

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = QuicNow();
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    settings.max_window = options_.connection_window;
    settings.max_stream_window = options_.stream_window;
    settings.handshake_timeout =
        static_cast<ngtcp2_duration>(options_.handshake_timeout.count()) * NGTCP2_MILLISECONDS;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = options_.stream_window;
    params.initial_max_stream_data_bidi_remote = options_.stream_window;
    params.initial_max_stream_data_uni = options_.stream_window;
    params.initial_max_data = options_.connection_window;
    // Lets the server open up to 100 bidirectional streams and no unidirectional ones.
    params.initial_max_streams_bidi = 100;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(options_.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    params.active_connection_id_limit = 7;

    ngtcp2_path path = Path();
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                        &settings, &params, nullptr, this);
        rv != 0) {
      return tunnelcore::Failf("quic client: {}", ngtcp2_strerror(rv));
    }

    // QUIC carries no EndOfEarlyData message, hence the flag.
    gnutls_session_t session = nullptr;
    if (gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
      return tunnelcore::Fail("quic client: gnutls_init failed");
    }
    // tls_ takes ownership at once, so every early return below frees the session.
    tls_.reset(session);
    if (gnutls_priority_set_direct(session, kQuicTlsPriority, nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(session) != 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred_.get()) != 0 ||
        gnutls_server_name_set(session, GNUTLS_NAME_DNS, options_.server_name.data(),
                               options_.server_name.size()) != 0) {
      return tunnelcore::Fail("quic client: TLS setup failed");
    }
    // Checks the server certificate against server_name.
    gnutls_session_set_verify_cert(session, options_.server_name.c_str(), 0);
    SetAlpn(session, options_.alpn, false);
    // ref_ lets ngtcp2's GnuTLS callbacks get from the session pointer back to conn_.
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) {
      return static_cast<Impl*>(r->user_data)->conn_;
    };
    ref_.user_data = this;
    gnutls_session_set_ptr(session, &ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, session);

    thread_ = std::thread([this] { Run(); });
    Wake();  // the first Initial goes out on the loop's first turn
    // Waits on cv_, which the loop signals after each turn.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, options_.handshake_timeout + std::chrono::seconds(1),
                 [&] { return handshake_done_ || failure_.has_value(); });
    if (handshake_done_) return tunnelcore::Ok();
    if (failure_) return tunnelcore::Failf("quic handshake failed: {}", *failure_);
    // A handshake that neither finished nor failed in time is reported as kTimeout.
    return tunnelcore::Fail("quic handshake failed: timeout", tunnelcore::Error::Kind::kTimeout);
  }

  // QuicStreamSource, called with mu_ held by the loop.
  QuicSendBuffer* SendBuffer(std::int64_t id) override {
    // Returns null for a stream with no state.
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second.send;
  }
  void OnStreamSent(std::int64_t, std::uint64_t) override {}

  // Creates the stream's state before returning, so Write finds it. Fails with "stream limit
  // reached" when the server's stream limit is used up.
  tunnelcore::Result<std::int64_t> OpenStream() {
    std::lock_guard lock(mu_);
    if (failure_ || closed_) return std::unexpected(tunnelcore::ClosedConn());
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return tunnelcore::Fail("stream limit reached");
    if (rv != 0) return tunnelcore::Failf("open stream: {}", ngtcp2_strerror(rv));
    streams_[id];
    return id;
  }

  // Applies backpressure: it waits while 8 MiB or more are still unsent, then appends at most 1
  // MiB at a time. For example, 3 MiB with an empty buffer take three appends, each scheduled with
  // a wake. After a failure or close it returns ClosedConn even if part of the data was queued.
  tunnelcore::Status Write(std::int64_t id, std::span<const std::byte> data, bool fin) {
    std::unique_lock lock(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return tunnelcore::Fail("no such stream");
    while (!data.empty()) {
      cv_.wait(lock,
               [&] { return failure_ || closed_ || it->second.send.Unsent() < kWriteQueueLimit; });
      if (failure_ || closed_) return std::unexpected(tunnelcore::ClosedConn());
      std::size_t n = std::min<std::size_t>(data.size(), 1u << 20);
      it->second.send.Append(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), n));
      ready_.Schedule(id, it->second.send);
      data = data.subspan(n);
      Wake();
    }
    // The fin goes after all the data and is queued even when data is empty.
    if (fin) {
      it->second.send.QueueFin();
      ready_.Schedule(id, it->second.send);
      Wake();
    }
    return tunnelcore::Ok();
  }

  // Returns up to max bytes, or, once nothing is buffered, end of data, the reset, the closed
  // connection, or DeadlineExceeded after the timeout. operator[] gives an unknown ID empty state,
  // so Read waits instead of failing.
  tunnelcore::Result<std::vector<std::byte>> Read(std::int64_t id, std::size_t max,
                                                  std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    Stream& s = streams_[id];
    bool ready = cv_.wait_for(lock, timeout, [&] {
      return s.read_pos < s.received.size() || s.fin_received || s.reset_code || failure_ ||
             closed_;
    });
    if (s.read_pos < s.received.size()) {
      std::size_t n = std::min(max, s.received.size() - s.read_pos);
      std::vector<std::byte> out(s.received.begin() + s.read_pos,
                                 s.received.begin() + s.read_pos + n);
      s.read_pos += n;
      // Drops the consumed prefix once more than 1 MiB has been read and that is over half the
      // buffer. Example: 2 MiB read of 3 MiB leaves 1 MiB at position 0, while 2 MiB read of 5 MiB
      // keeps everything.
      if (s.read_pos > (1u << 20) && s.read_pos * 2 > s.received.size()) {
        s.received.erase(s.received.begin(), s.received.begin() + s.read_pos);
        s.read_pos = 0;
      }
      // Give the credit back only for what the reader took.
      ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
      // Connection-level credit is returned too; the wake lets the loop send the new limits.
      ngtcp2_conn_extend_max_offset(conn_, n);
      Wake();
      return out;
    }
    // The fin shows only after every received byte has been read.
    if (s.fin_received) return std::unexpected(tunnelcore::EndOfData());
    if (s.reset_code) return tunnelcore::Failf("stream reset with code {}", *s.reset_code);
    if (failure_ || closed_) return std::unexpected(tunnelcore::ClosedConn());
    (void)ready;
    return std::unexpected(tunnelcore::DeadlineExceeded());
  }

  // The wake lets the loop send packets under the new keys.
  tunnelcore::Status InitiateKeyUpdate() {
    std::lock_guard lock(mu_);
    int rv = ngtcp2_conn_initiate_key_update(conn_, QuicNow());
    if (rv != 0) return tunnelcore::Failf("key update: {}", ngtcp2_strerror(rv));
    Wake();
    return tunnelcore::Ok();
  }

  // Sends CONNECTION_CLOSE with the application code straight from the caller's thread; from then
  // on the loop only drains the socket. Does nothing if the connection is already closed or
  // failed. The notify releases callers blocked in Write or Read.
  void Close(std::uint64_t code, const std::string& reason) {
    std::lock_guard lock(mu_);
    if (closed_ || failure_) return;
    closed_ = true;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    std::array<std::uint8_t, QuicUdpEndpoint::kSlotSize> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(),
                                                        buf.size(), &ccerr, QuicNow());
    if (n > 0) udp_->SendNow(std::span(buf.data(), static_cast<std::size_t>(n)), options_.server);
    cv_.notify_all();
  }

  // Waits only for a close sent by the server, which Fail records; the client's own Close does not
  // count.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return stats_.close_received.has_value(); });
  }

  Ngtcp2ClientStats Stats() const {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  // The addresses point into udp_ and options_, so the path stays valid as long as Impl does.
  ngtcp2_path Path() {
    ngtcp2_path path{};
    path.local.addr = const_cast<sockaddr*>(udp_->Local().data());
    path.local.addrlen = udp_->Local().length;
    path.remote.addr = reinterpret_cast<sockaddr*>(&options_.server.storage);
    path.remote.addrlen = options_.server.length;
    return path;
  }

  void Wake() { wake_.Notify(); }

  // NGTCP2_ERR_DRAINING means the server closed the connection; its code, reason and kind are
  // saved for WaitClosed and Stats. Any other error keeps only the first error text.
  void Fail(int rv) {
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      QuicCloseSeen seen;
      seen.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      seen.code = ccerr.error_code;
      if (ccerr.reason != nullptr) {
        seen.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      }
      stats_.close_received = seen;
      failure_ = "closed by the server";
      return;
    }
    if (!failure_) failure_ = ngtcp2_strerror(rv);
  }

  // The poll timeout is 100 ms after a failure or close, 0 when the last turn filled its packet
  // cap, otherwise the time to ngtcp2's next timer rounded up to whole milliseconds (1,500,000 ns
  // becomes 2 ms), and -1 when no timer is set.
  void Run() {
    bool busy = false;
    while (!stop_.load()) {
      int timeout = -1;
      {
        std::lock_guard lock(mu_);
        if (failure_ || closed_) {
          timeout = 100;
        } else if (busy) {
          timeout = 0;
        } else {
          ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
          ngtcp2_tstamp now = QuicNow();
          if (expiry != UINT64_MAX) {
            timeout = expiry <= now ? 0 : static_cast<int>((expiry - now + 999'999) / 1'000'000);
          }
        }
      }
      // The wait happens without mu_, so callers can take the lock while the loop sleeps.
      base::WaitReady(udp_->Fd(), POLLIN, &wake_, timeout);
      {
        std::lock_guard lock(mu_);
        if (failure_ || closed_) {
          // Nothing more to do but keep the socket drained.
          udp_->Receive([](std::span<std::uint8_t>, const quic::UdpAddress&) {});
          cv_.notify_all();
          continue;
        }
        ngtcp2_path path = Path();
        // Every waiting datagram goes to ngtcp2; after the first failure the rest are dropped.
        udp_->Receive([&](std::span<std::uint8_t> d, const quic::UdpAddress&) {
          if (failure_) return;
          ngtcp2_pkt_info pi{};
          int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.data(), d.size(), QuicNow());
          if (rv != 0) Fail(rv);
        });
        if (!failure_ && ngtcp2_conn_get_expiry(conn_) <= QuicNow()) {
          int rv = ngtcp2_conn_handle_expiry(conn_, QuicNow());
          if (rv != 0) Fail(rv);
        }
        if (!failure_) {
          std::size_t written = 0;
          int rv = WriteQuicPackets(conn_, ready_, *this, *udp_, options_.server, kPacketsPerTurn,
                                    &written);
          if (rv != 0) Fail(rv);
          // A full batch may mean more is waiting to go out, so the next poll does not sleep.
          busy = written == kPacketsPerTurn;
        }
      }
      // Wakes Init, Write, Read and WaitClosed so each can check its condition again.
      cv_.notify_all();
    }
  }

  Ngtcp2ClientOptions options_;
  GnutlsCredentials cred_;
  std::unique_ptr<QuicUdpEndpoint> udp_;
  base::Wakeup wake_;
  ngtcp2_conn* conn_ = nullptr;
  GnutlsSession tls_;
  ngtcp2_crypto_conn_ref ref_{};
  // Read by the loop without mu_, so the destructor can stop the loop without taking the lock.
  std::atomic<bool> stop_{false};
  std::thread thread_;

  // Guards conn_ and everything below it; the loop holds it while ngtcp2 runs, so the callbacks
  // need no locking of their own.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::int64_t, Stream> streams_;
  // Streams with data or a fin to send, taken by WriteQuicPackets.
  QuicReadyQueue ready_;
  bool handshake_done_ = false;
  bool closed_ = false;
  // Once set, every waiting call returns and the loop only drains the socket.
  std::optional<std::string> failure_;
  Ngtcp2ClientStats stats_;
};

// Hands out only a client whose handshake has completed; if Init fails, the Impl is destroyed,
// which stops its thread.
tunnelcore::Result<std::unique_ptr<Ngtcp2Client>> Ngtcp2Client::Connect(
    Ngtcp2ClientOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto st = impl->Init(); !st) return std::unexpected(st.error());
  return std::unique_ptr<Ngtcp2Client>(new Ngtcp2Client(std::move(impl)));
}

Ngtcp2Client::Ngtcp2Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Ngtcp2Client::~Ngtcp2Client() = default;

tunnelcore::Result<std::int64_t> Ngtcp2Client::OpenStream() { return impl_->OpenStream(); }

tunnelcore::Status Ngtcp2Client::Write(std::int64_t id, std::span<const std::byte> data, bool fin) {
  return impl_->Write(id, data, fin);
}

tunnelcore::Result<std::vector<std::byte>> Ngtcp2Client::Read(std::int64_t id, std::size_t max,
                                                              std::chrono::milliseconds timeout) {
  return impl_->Read(id, max, timeout);
}

// The timeout applies to each chunk, not to the whole read; on a reset or timeout the bytes
// collected so far are lost.
tunnelcore::Result<std::vector<std::byte>> Ngtcp2Client::ReadToEnd(
    std::int64_t id, std::chrono::milliseconds timeout) {
  std::vector<std::byte> all;
  for (;;) {
    auto chunk = impl_->Read(id, 1u << 20, timeout);
    if (!chunk) {
      if (chunk.error().IsEndOfData()) return all;
      return std::unexpected(chunk.error());
    }
    all.insert(all.end(), chunk->begin(), chunk->end());
  }
}

// Counts the stream's bytes up to its end without keeping them.
tunnelcore::Result<std::uint64_t> Ngtcp2Client::Drain(std::int64_t id,
                                                      std::chrono::milliseconds timeout) {
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = impl_->Read(id, 1u << 20, timeout);
    if (!chunk) {
      if (chunk.error().IsEndOfData()) return total;
      return std::unexpected(chunk.error());
    }
    total += chunk->size();
  }
}

tunnelcore::Status Ngtcp2Client::InitiateKeyUpdate() { return impl_->InitiateKeyUpdate(); }
void Ngtcp2Client::Close(std::uint64_t code, const std::string& reason) {
  impl_->Close(code, reason);
}
bool Ngtcp2Client::WaitClosed(std::chrono::milliseconds timeout) {
  return impl_->WaitClosed(timeout);
}
Ngtcp2ClientStats Ngtcp2Client::Stats() const { return impl_->Stats(); }

}  // namespace testnode
