/*
 * Runs a QUIC server for tests on a thread of its own. A poll loop on one UDP endpoint reads
 * batches of datagrams and routes each by destination connection ID to a Connection, or accepts a
 * new one after an optional stateless Retry. It feeds the datagram to ngtcp2, then writes packets
 * for every connection it touched. Each Connection owns its ngtcp2_conn, its GnuTLS session and a
 * map of Streams; ngtcp2 callbacks reach them through user_data and pass received bytes to a
 * pluggable handler, echo by default. Other threads act only through Post, and read statistics
 * that the loop copies under a mutex once per turn.
 */
#include "testnode/quic_node.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/wakeup.h"
#include "quic_packet_writer.h"
#include "quic_send_buffer.h"
#include "quic_tls.h"
#include "quic_udp.h"

namespace testnode {
namespace {

// Length of every connection ID the node issues. The short-header decoder needs it because a short
// header carries no CID length.
constexpr std::size_t kScidLen = 18;
// Received bytes a stream may have queued for sending (or its handler held elsewhere) before the
// node stops granting the peer more credit: bounds the memory of an echo toward a client that
// does not read, and of a relay toward a slow target.
constexpr std::uint64_t kQueueLimit = 4u << 20;
// Cap on the packets written for one connection in one call to Write, so a bulk sender cannot hold
// the loop. Reaching the cap marks the connection busy, and the next poll then does not block.
constexpr std::size_t kNodePacketsPerTurn = 256;
// A Retry token older than this fails verification, and the datagram that carries it is dropped.
constexpr ngtcp2_duration kRetryTokenLifetime = 10ull * NGTCP2_SECONDS;

// A byte-exact string key for by_cid_, so IDs of different lengths, or with zero bytes inside,
// stay distinct.
std::string CidKey(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
std::string CidKey(const ngtcp2_cid& cid) { return CidKey(cid.data, cid.datalen); }

// Used for CIDs, for both node secrets and for ngtcp2's rand callback.
void FillRandom(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// Always kScidLen random bytes. Used for the server's first SCID and for the SCID of each Retry.
ngtcp2_cid RandomCid() {
  ngtcp2_cid cid;
  cid.datalen = kScidLen;
  FillRandom(cid.data, kScidLen);
  return cid;
}

}  // namespace

// Holds all node state. Connections and streams are touched only on the loop thread; QuicNode
// reaches them through posted tasks. Port, Address and SetSilent go straight to udp_, and Stats
// and WaitFor go to shared_stats_ under stats_mu_.
class QuicNode::Impl {
 public:
  struct Connection;

  // One bidirectional stream kept by the node, whichever side opened it. Writes only append to
  // buffer and schedule the stream in the connection's ready queue, so bytes leave at the
  // connection's next Write. Its methods must run on the loop thread.
  struct Stream final : QuicNodeStream {
    Connection& c;
    std::int64_t id;
    QuicSendBuffer buffer;
    std::unique_ptr<QuicStreamHandler> handler;
    // Bytes received but not yet returned to the peer as flow-control credit. ReleaseCredit
    // returns all of them at once.
    std::uint64_t deferred_credit = 0;
    // Bytes the handler says it holds elsewhere, set through SetHeld. They count against
    // kQueueLimit together with the unsent bytes.
    std::uint64_t held = 0;

    QuicStreamInfo info;

    Stream(Connection& conn, std::int64_t stream_id) : c(conn), id(stream_id) {}
    std::int64_t Id() const override { return id; }
    const QuicStreamInfo& Info() const override { return info; }
    void Write(std::span<const std::byte> data) override {
      buffer.Append(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
      // Scheduling after each append lets WriteQuicPackets find the stream. A write made inside a
      // receive callback goes out when Run writes the touched connection.
      c.ready.Schedule(id, buffer);
    }
    void Write(QuicBlockRange range) override {
      buffer.Append(std::move(range));
      c.ready.Schedule(id, buffer);
    }
    void Finish() override {
      buffer.QueueFin();
      c.ready.Schedule(id, buffer);
    }
    // The Stream stays in the map until OnStreamClose removes it, so acks for its sent bytes still
    // reach buffer.
    void Reset(std::uint64_t app_error_code) override {
      ngtcp2_conn_shutdown_stream(c.conn, id, app_error_code);
      buffer.Discard();
    }
    std::uint64_t Unsent() const override { return buffer.Unsent(); }
    // Replaces the count rather than adding to it, and lowering it may release credit at once.
    // Example: held dropping from 5 MiB to 0 with 1 MiB unsent passes the 4 MiB kQueueLimit check.
    void SetHeld(std::uint64_t bytes) override {
      held = bytes;
      c.ReleaseCredit(*this);
    }
  };

  // One accepted connection and ngtcp2's user_data for it. As a QuicStreamSource, it gives
  // WriteQuicPackets stream bytes through SendBuffer and hears back through OnStreamSent.
  struct Connection final : QuicStreamSource {
    Impl& node;
    // Node-wide serial, starting at 1 and never reused. Posted tasks name a connection by it, so a
    // connection that has gone is simply not found.
    std::uint64_t number;
    ngtcp2_conn* conn = nullptr;
    GnutlsSession tls;
    ngtcp2_crypto_conn_ref ref{};
    quic::UdpAddress remote;
    std::map<std::int64_t, std::unique_ptr<Stream>> streams;
    QuicReadyQueue ready;
    // Keys this connection holds in by_cid_; Remove erases them all from there.
    std::vector<std::string> cids;
    // Client-opened streams so far. It gives each such stream its index from 0; streams the node
    // opens get index 0 and do not count.
    std::size_t client_streams = 0;
    std::uint64_t bytes_received = 0;
    bool handshake_done = false;
    // want_key_update turns on once received bytes reach the option's threshold. key_update_done
    // limits the node to one key update per connection.
    bool want_key_update = false;
    bool key_update_done = false;
    bool busy = false;  // wrote a full turn and may have more
    // After our CONNECTION_CLOSE: the packet to repeat, until the deadline.
    bool closing = false;
    std::vector<std::uint8_t> close_packet;
    ngtcp2_tstamp close_deadline = 0;

    Connection(Impl& n, std::uint64_t num) : node(n), number(num) {}
    // Every handler still attached gets OnClose, including at node shutdown, before its Stream and
    // buffer are destroyed and the ngtcp2 connection is deleted.
    ~Connection() {
      for (auto& [_, s] : streams) s->handler->OnClose(*s);
      streams.clear();
      if (conn != nullptr) ngtcp2_conn_del(conn);
    }

    // Null for a stream already closed and erased.
    QuicSendBuffer* SendBuffer(std::int64_t id) override {
      auto it = streams.find(id);
      return it == streams.end() ? nullptr : &it->second->buffer;
    }
    // The writer reports bytes just put into packets. Fewer unsent bytes may free deferred credit
    // before the handler hears, for example so it can push more. The stats count the bytes even
    // for a stream no longer kept.
    void OnStreamSent(std::int64_t id, std::uint64_t n) override {
      node.stats_.stream_bytes_sent += n;
      auto it = streams.find(id);
      if (it == streams.end()) return;
      ReleaseCredit(*it->second);
      it->second->handler->OnSent(*it->second);
    }
    // Stream and connection credit are returned together, so both peer windows move in step.
    // Example: with 3 MiB unsent and 2 MiB held, 5 MiB exceeds the 4 MiB limit and nothing is
    // released until sends or SetHeld bring the sum to 4 MiB or less.
    void ReleaseCredit(Stream& s) {
      if (s.deferred_credit == 0 || s.buffer.Unsent() + s.held > kQueueLimit) return;
      ngtcp2_conn_extend_max_stream_offset(conn, s.id, s.deferred_credit);
      ngtcp2_conn_extend_max_offset(conn, s.deferred_credit);
      s.deferred_credit = 0;
    }
    // The handler comes from options_.handler, or is an echo handler when that option is unset or
    // returns null. Registering the Stream as ngtcp2 stream user data lets callbacks receive it
    // directly. The map owns it until OnStreamClose or the connection's end.
    Stream& AddStream(std::int64_t id, bool by_client) {
      auto s = std::make_unique<Stream>(*this, id);
      // Client streams are indexed 0, 1, 2… in the order they open.
      s->info = QuicStreamInfo{number, id, by_client, by_client ? client_streams++ : 0};
      s->handler = node.options_.handler ? node.options_.handler(s->info) : nullptr;
      if (!s->handler) s->handler = NewQuicEchoHandler();
      Stream& ref_s = *s;
      streams[id] = std::move(s);
      ngtcp2_conn_set_stream_user_data(conn, id, &ref_s);
      return ref_s;
    }
  };

  explicit Impl(QuicNodeOptions options) : options_(std::move(options)) {}
  // Setting stop and waking ends the poll at once. The join must come before clearing
  // connections_, because only the loop may touch them while it runs; clearing then runs handlers'
  // OnClose on this thread.
  ~Impl() {
    stop_.store(true);
    Wake();
    if (thread_.joinable()) thread_.join();
    connections_.clear();
  }

  // Every check and resource comes before the thread starts, so on any failure no loop thread
  // exists.
  tunnelcore::Status Init() {
    if (options_.alpn.empty()) return tunnelcore::Fail("quic node: no ALPN to accept");
    auto cred = ServerCredentials(options_.cert_pem, options_.key_pem);
    if (!cred) return std::unexpected(cred.error());
    cred_ = std::move(*cred);
    auto udp = QuicUdpEndpoint::Bind(options_.ip, options_.obfuscation_key, options_.port);
    if (!udp) return std::unexpected(udp.error());
    udp_ = std::move(*udp);
    udp_->BoundReceiveQueue(options_.receive_queue);
    if (!wake_.Valid()) return tunnelcore::Fail("quic node: eventfd failed");
    // reset_secret_ derives stateless reset tokens and retry_secret_ signs Retry tokens. Both are
    // fresh for each node.
    FillRandom(reset_secret_.data(), reset_secret_.size());
    FillRandom(retry_secret_.data(), retry_secret_.size());
    thread_ = std::thread([this] { Run(); });
    return tunnelcore::Ok();
  }

  // Callable from any thread. Tasks run on the loop, in posting order, in the turn after the wake.
  // A task posted after the loop has stopped never runs.
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(tasks_mu_);
      tasks_.push_back(std::move(task));
    }
    Wake();
  }

  QuicNodeOptions options_;
  GnutlsCredentials cred_;
  std::unique_ptr<QuicUdpEndpoint> udp_;
  base::Wakeup wake_;
  std::array<std::uint8_t, 32> reset_secret_{};
  std::array<std::uint8_t, 32> retry_secret_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;

  std::mutex tasks_mu_;
  std::vector<std::function<void()>> tasks_;

  // Owned by the node's thread; published to the shared copy once per turn of the loop.
  QuicNodeStats stats_;
  // stats_mu_ guards shared_stats_. stats_cv_ is notified after each copy, which is what WaitFor
  // sleeps on.
  mutable std::mutex stats_mu_;
  mutable std::condition_variable stats_cv_;
  QuicNodeStats shared_stats_;

  std::uint64_t next_number_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  // Every live CID the node issued, mapped to its Connection. Ownership stays in connections_, and
  // Remove erases from both maps.
  std::unordered_map<std::string, Connection*> by_cid_;

 private:
  void Wake() { wake_.Notify(); }

  // Each turn computes the poll timeout, waits for datagrams or a wakeup, runs tasks, and
  // dispatches the batch. It then writes each touched connection once, fires due timers, gives
  // busy connections another turn and publishes the stats.
  void Run() {
    while (!stop_.load()) {
      ngtcp2_tstamp now = QuicNow();
      ngtcp2_tstamp next = UINT64_MAX;
      bool busy = false;
      for (auto& [_, c] : connections_) {
        next = std::min(next, Expiry(*c));
        busy = busy || c->busy;
      }
      int timeout = -1;
      // A busy connection forbids sleeping. With no connections at all the poll waits without
      // limit.
      if (busy) {
        timeout = 0;
      } else if (next != UINT64_MAX) {
        // Rounds nanoseconds up to whole milliseconds so the poll never wakes before the deadline.
        // Example: 1,500,001 ns away gives 2 ms, and a deadline already past gives 0.
        timeout = next <= now ? 0 : static_cast<int>((next - now + 999'999) / 1'000'000);
      }
      const base::Readiness ready = base::WaitReady(udp_->Fd(), POLLIN, &wake_, timeout);
      RunTasks();
      if (ready.events & POLLIN) {
        std::vector<std::uint64_t> touched;
        udp_->Receive([&](std::span<std::uint8_t> d, const quic::UdpAddress& from) {
          ++stats_.datagrams_received;
          Connection* c = OnDatagram(d, from);
          // Only back-to-back repeats are skipped. A batch going A, B, A lists A twice, so A is
          // written twice.
          if (c != nullptr && (touched.empty() || touched.back() != c->number)) {
            touched.push_back(c->number);
          }
        });
        for (std::uint64_t number : touched) {
          // A connection may have gone while the batch was handled.
          auto it = connections_.find(number);
          if (it != connections_.end()) Write(*it->second);
        }
      }
      // Runs after the batch writes, so it checks the expiries those writes just set.
      HandleTimers();
      // Connections that filled their turn keep sending even when no datagram arrives.
      for (auto& [_, c] : connections_) {
        if (c->busy) Write(*c);
      }
      Publish();
    }
  }

  // Swapping under the lock lets tasks run without holding it. A task that posts again lands in
  // the next turn.
  void RunTasks() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
  }

  // stats_ is copied whole, so the closes, ALPN and cipher lists keep growing for the node's
  // lifetime.
  void Publish() {
    stats_.connections_active = connections_.size();
    stats_.datagrams_dropped_queue_full = udp_->QueueDrops();
    {
      std::lock_guard lock(stats_mu_);
      shared_stats_ = stats_;
    }
    stats_cv_.notify_all();
  }

  // A closing connection follows its own deadline instead of ngtcp2's.
  ngtcp2_tstamp Expiry(Connection& c) {
    return c.closing ? c.close_deadline : ngtcp2_conn_get_expiry(c.conn);
  }

  // Due connections are collected first because Remove erases from connections_.
  void HandleTimers() {
    ngtcp2_tstamp now = QuicNow();
    std::vector<Connection*> due;
    for (auto& [_, c] : connections_) {
      if (Expiry(*c) <= now) due.push_back(c.get());
    }
    for (Connection* c : due) {
      // The closing period is over, so the connection is dropped.
      if (c->closing) {
        Remove(*c);
        continue;
      }
      int rv = ngtcp2_conn_handle_expiry(c->conn, now);
      if (rv != 0) {
        // Idle or handshake timeout: the connection ends without a word.
        Remove(*c);
        continue;
      }
      Write(*c);
    }
  }

  // Destroys the Connection, so its handlers get OnClose; the caller must not touch c afterwards.
  void Remove(Connection& c) {
    for (const auto& cid : c.cids) by_cid_.erase(cid);
    connections_.erase(c.number);
  }

  // Returns the connection the datagram went to, if it lives on.
  Connection* OnDatagram(std::span<std::uint8_t> d, const quic::UdpAddress& from) {
    // A known DCID goes to its connection. Anything else must parse as a client Initial through
    // ngtcp2_accept to start a new one.
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), kScidLen);
    if (rv != 0) {
      ++stats_.datagrams_dropped;
      return nullptr;
    }
    auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen));
    if (it != by_cid_.end()) return Read(*it->second, d, from);

    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, d.data(), d.size()) != 0) {
      ++stats_.datagrams_dropped;
      return nullptr;
    }
    ngtcp2_cid odcid = hd.dcid;
    bool retried = false;
    // With send_retry, an Initial without a Retry token gets a Retry and no connection. The next
    // Initial carries the token, and checking it recovers odcid, the DCID the client first used.
    if (options_.send_retry) {
      // A token of any other kind also triggers a Retry.
      if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        SendRetry(hd, from);
        return nullptr;
      }
      if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len,
                                           retry_secret_.data(), retry_secret_.size(), hd.version,
                                           from.data(), from.length, &hd.dcid, kRetryTokenLifetime,
                                           QuicNow()) != 0) {
        ++stats_.datagrams_dropped;
        return nullptr;
      }
      retried = true;
    }
    Connection* c = Accept(hd, odcid, retried, from);
    if (c == nullptr) {
      ++stats_.datagrams_dropped;
      return nullptr;
    }
    return Read(*c, d, from);
  }

  // The Retry's SCID becomes the DCID of the client's next Initial. It is not put in by_cid_, so
  // that Initial goes through ngtcp2_accept again, and Accept then registers it as hd.dcid. On any
  // error nothing is sent.
  void SendRetry(const ngtcp2_pkt_hd& hd, const quic::UdpAddress& from) {
    ngtcp2_cid scid = RandomCid();
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
        token.data(), retry_secret_.data(), retry_secret_.size(), hd.version, from.data(),
        from.length, &scid, &hd.dcid, QuicNow());
    if (tokenlen < 0) return;
    std::array<std::uint8_t, QuicUdpEndpoint::kSlotSize> buf;
    ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid,
                                               &hd.dcid, token.data(), tokenlen);
    if (n < 0) return;
    udp_->SendNow(std::span(buf.data(), static_cast<std::size_t>(n)), from);
    ++stats_.retries_sent;
  }

  // Nothing is registered until every step succeeds. On failure the unique_ptr frees the
  // half-built Connection, deleting any ngtcp2_conn already made, and a connection number is used
  // up.
  Connection* Accept(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& odcid, bool retried,
                     const quic::UdpAddress& from) {
    auto owned = std::make_unique<Connection>(*this, next_number_++);
    Connection& c = *owned;
    c.remote = from;
    ngtcp2_cid scid = RandomCid();

    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    // Wrapped so that key phases are counted.
    cb.update_key = OnUpdateKey;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
      FillRandom(dest, len);
    };
    cb.get_new_connection_id = OnNewConnectionId;
    cb.remove_connection_id = OnRemoveConnectionId;
    cb.handshake_completed = OnHandshakeCompleted;
    cb.stream_open = OnStreamOpen;
    cb.recv_stream_data = OnRecvStreamData;
    cb.acked_stream_data_offset = OnAckedStreamData;
    cb.stream_close = OnStreamClose;
    cb.stream_reset = OnStreamReset;
    cb.extend_max_stream_data = OnExtendMaxStreamData;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = QuicNow();
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    settings.max_window = options_.connection_window;
    settings.max_stream_window = options_.stream_window;
    settings.token = hd.token;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = options_.stream_window;
    params.initial_max_stream_data_bidi_remote = options_.stream_window;
    params.initial_max_stream_data_uni = options_.stream_window;
    params.initial_max_data = options_.connection_window;
    params.initial_max_streams_bidi = options_.max_streams_bidi;
    // The client may open no unidirectional streams.
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(options_.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    params.active_connection_id_limit = 7;
    // Before a Retry this is the token's odcid; without one it is hd.dcid.
    params.original_dcid = odcid;
    if (retried) {
      // The SCID the Retry carried, which the client now uses as its DCID.
      params.retry_scid = hd.dcid;
      params.retry_scid_present = 1;
    }
    // Derived from reset_secret_ for the first SCID, the same way OnNewConnectionId derives tokens
    // for later CIDs.
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret_.data(),
                                                 reset_secret_.size(), &scid);

    ngtcp2_path path = Path(c.remote);
    if (ngtcp2_conn_server_new(&c.conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                               nullptr, &c) != 0) {
      return nullptr;
    }

    gnutls_session_t session = nullptr;
    if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET |
                                  GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
      return nullptr;
    }
    // From here tls owns the session, so the failure returns below free it together with the
    // Connection.
    c.tls.reset(session);
    if (gnutls_priority_set_direct(session, kQuicTlsPriority, nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(session) != 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred_.get()) != 0) {
      return nullptr;
    }
    SetAlpn(session, options_.alpn, true);
    // Lets ngtcp2's GnuTLS glue find the conn from the session. user_data points at the heap
    // Connection, which stays in place when owned moves into the map.
    c.ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
      return static_cast<Connection*>(r->user_data)->conn;
    };
    c.ref.user_data = &c;
    gnutls_session_set_ptr(session, &c.ref);
    ngtcp2_conn_set_tls_native_handle(c.conn, session);

    // Both the node's SCID and the client's chosen DCID lead here, so a repeated client Initial
    // reaches this connection instead of starting another.
    for (const ngtcp2_cid* cid : std::array<const ngtcp2_cid*, 2>{&scid, &hd.dcid}) {
      c.cids.push_back(CidKey(*cid));
      by_cid_[c.cids.back()] = &c;
    }
    ++stats_.connections_accepted;
    connections_[c.number] = std::move(owned);
    return &c;
  }

  // The path points into udp_'s local address and into remote, so remote must outlive every use of
  // the path.
  ngtcp2_path Path(quic::UdpAddress& remote) {
    ngtcp2_path path{};
    path.local.addr = const_cast<sockaddr*>(udp_->Local().data());
    path.local.addrlen = udp_->Local().length;
    path.remote.addr = reinterpret_cast<sockaddr*>(&remote.storage);
    path.remote.addrlen = remote.length;
    return path;
  }

  // Returns null once the connection is closing or removed, and the caller then skips writing it.
  Connection* Read(Connection& c, std::span<std::uint8_t> d, const quic::UdpAddress& from) {
    // While closing, each incoming datagram is answered with the stored CONNECTION_CLOSE. Nothing
    // is answered when none was written.
    if (c.closing) {
      if (!c.close_packet.empty()) {
        std::vector<std::uint8_t> copy = c.close_packet;
        udp_->SendNow(copy, c.remote);
      }
      return nullptr;
    }
    // Path needs a non-const address, and the packet's source may differ from c.remote.
    quic::UdpAddress remote = from;
    ngtcp2_path path = Path(remote);
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, d.data(), d.size(), QuicNow());
    if (rv != 0) {
      switch (rv) {
        // The peer closed: its code is recorded and the connection dropped without a draining
        // wait.
        case NGTCP2_ERR_DRAINING:
          RecordPeerClose(c);
          Remove(c);
          return nullptr;
        case NGTCP2_ERR_DROP_CONN:
          Remove(c);
          return nullptr;
        // A TLS failure closes with the TLS alert as the transport error, as when no ALPN is
        // shared.
        case NGTCP2_ERR_CRYPTO: {
          ngtcp2_connection_close_error ccerr;
          ngtcp2_connection_close_error_set_transport_error_tls_alert(
              &ccerr, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
          StartClosing(c, ccerr);
          return nullptr;
        }
        default: {
          ngtcp2_connection_close_error ccerr;
          ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
          StartClosing(c, ccerr);
          return nullptr;
        }
      }
    }
    // Tried after each packet read successfully, until one initiation succeeds.
    if (c.want_key_update && !c.key_update_done) {
      if (ngtcp2_conn_initiate_key_update(c.conn, QuicNow()) == 0) {
        c.key_update_done = true;
        ++stats_.key_updates_initiated;
      }
    }
    return &c;
  }

  // The close type separates an application close from a transport one. The reason bytes are
  // copied into a string.
  void RecordPeerClose(Connection& c) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(c.conn, &ccerr);
    QuicCloseSeen seen;
    seen.connection = c.number;
    seen.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    seen.code = ccerr.error_code;
    if (ccerr.reason != nullptr) {
      seen.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    }
    stats_.closes_received.push_back(std::move(seen));
  }

 public:
  // Idempotent. The connection stops being busy, Write skips it, and HandleTimers removes it three
  // PTOs from now. If ngtcp2 is already closing or draining, no packet is written and close_packet
  // stays empty.
  void StartClosing(Connection& c, const ngtcp2_connection_close_error& ccerr) {
    if (c.closing) return;
    c.closing = true;
    c.busy = false;
    ngtcp2_tstamp now = QuicNow();
    c.close_deadline = now + 3 * ngtcp2_conn_get_pto(c.conn);
    if (ngtcp2_conn_is_in_closing_period(c.conn) || ngtcp2_conn_is_in_draining_period(c.conn)) {
      return;
    }
    std::array<std::uint8_t, QuicUdpEndpoint::kSlotSize> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(),
                                                        buf.size(), &ccerr, now);
    if (n <= 0) return;
    // Kept so that Read can repeat it for every datagram during the closing period.
    c.close_packet.assign(buf.begin(), buf.begin() + n);
    std::vector<std::uint8_t> copy = c.close_packet;
    udp_->SendNow(copy, c.remote);
  }

  // busy is set only when exactly the cap went out, which is when more may be waiting. An ngtcp2
  // write error becomes a transport close.
  void Write(Connection& c) {
    if (c.closing) return;
    std::size_t written = 0;
    int rv = WriteQuicPackets(c.conn, c.ready, c, *udp_, c.remote, kNodePacketsPerTurn, &written);
    c.busy = written == kNodePacketsPerTurn;
    if (rv != 0) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      StartClosing(c, ccerr);
    }
  }

  void WriteAll() {
    for (auto& [_, c] : connections_) Write(*c);
  }

  // Opens one node-initiated bidirectional stream on each connection that is past its handshake
  // and not closing. A connection out of stream credit is skipped. Data is queued on each new
  // stream and written before the count returns.
  std::size_t OpenStreams(std::span<const std::byte> data) {
    std::size_t opened = 0;
    for (auto& [_, c] : connections_) {
      if (c->closing || !c->handshake_done) continue;
      std::int64_t id = -1;
      if (ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr) != 0) continue;
      Stream& s = c->AddStream(id, false);
      if (!data.empty()) s.Write(data);
      ++stats_.streams_opened_to_client;
      ++opened;
    }
    WriteAll();
    return opened;
  }

 private:
  // user_data is the Connection passed to ngtcp2_conn_server_new.
  static Connection& Of(void* user_data) { return *static_cast<Connection*>(user_data); }

  // Each spare CID that ngtcp2 asks for gets random bytes and a reset token from reset_secret_. It
  // routes to this connection until OnRemoveConnectionId retires it.
  static int OnNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                               std::size_t cidlen, void* user_data) {
    Connection& c = Of(user_data);
    cid->datalen = cidlen;
    FillRandom(cid->data, cidlen);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c.node.reset_secret_.data(),
                                                     c.node.reset_secret_.size(), cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c.cids.push_back(CidKey(*cid));
    c.node.by_cid_[c.cids.back()] = &c;
    return 0;
  }

  static int OnRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    Connection& c = Of(user_data);
    std::string key = CidKey(*cid);
    c.node.by_cid_.erase(key);
    std::erase(c.cids, key);
    return 0;
  }

  static int OnHandshakeCompleted(ngtcp2_conn*, void* user_data) {
    Connection& c = Of(user_data);
    std::string alpn = SelectedAlpn(c.tls.get());
    // Failing here means handshake_done always comes with an agreed protocol.
    if (alpn.empty()) return NGTCP2_ERR_CALLBACK_FAILURE;
    c.handshake_done = true;
    ++c.node.stats_.handshakes_completed;
    c.node.stats_.alpn_selected.push_back(std::move(alpn));
    c.node.stats_.ciphers_negotiated.push_back(
        gnutls_cipher_get_name(gnutls_cipher_get(c.tls.get())));
    return 0;
  }

  // ngtcp2 derives the keys of the phase after the current one each time a phase begins.
  static int OnUpdateKey(ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                         ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv,
                         ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv,
                         const std::uint8_t* current_rx_secret,
                         const std::uint8_t* current_tx_secret, std::size_t secretlen,
                         void* user_data) {
    ++Of(user_data).node.stats_.key_phases_begun;
    return ngtcp2_crypto_update_key_cb(conn, rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx,
                                       tx_iv, current_rx_secret, current_tx_secret, secretlen,
                                       user_data);
  }

  static int OnStreamOpen(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
    Connection& c = Of(user_data);
    // Only bidirectional streams get a Stream. Others have no stream user data and are drained in
    // OnRecvStreamData.
    if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
    c.AddStream(stream_id, true);
    ++c.node.stats_.streams_opened_by_client;
    return 0;
  }

  // The handler sees the data before credit is counted, so anything it queued, such as an echo, is
  // already in Unsent when ReleaseCredit checks.
  static int OnRecvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                              std::uint64_t, const std::uint8_t* data, std::size_t datalen,
                              void* user_data, void* stream_user_data) {
    Connection& c = Of(user_data);
    auto* s = static_cast<Stream*>(stream_user_data);
    c.node.stats_.stream_bytes_received += datalen;
    c.bytes_received += datalen;
    auto& key_update = c.node.options_.key_update_after_bytes;
    // The threshold counts all stream bytes on the connection. Example: with 64 KiB, the callback
    // that brings the total to 64 KiB or more sets the flag.
    if (key_update && c.bytes_received >= *key_update) c.want_key_update = true;
    if (s == nullptr) {
      // A stream we do not keep (unidirectional): take the bytes, give the credit back.
      ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
      ngtcp2_conn_extend_max_offset(conn, datalen);
      return 0;
    }
    s->handler->OnData(*s, std::as_bytes(std::span(data, datalen)),
                       (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    s->deferred_credit += datalen;
    c.ReleaseCredit(*s);
    return 0;
  }

  static int OnAckedStreamData(ngtcp2_conn*, std::int64_t, std::uint64_t offset,
                               std::uint64_t datalen, void*, void* stream_user_data) {
    // Lets buffer drop acknowledged bytes. Streams already closed carry no user data.
    if (auto* s = static_cast<Stream*>(stream_user_data)) s->buffer.Acked(offset, datalen);
    return 0;
  }

  // OnClose runs before erase destroys the Stream and its handler.
  static int OnStreamClose(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                           void* user_data, void*) {
    Connection& c = Of(user_data);
    if (auto it = c.streams.find(stream_id); it != c.streams.end()) {
      it->second->handler->OnClose(*it->second);
      c.streams.erase(it);
    }
    if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id)) {
      // The limit counts open streams: a closed one makes room for the next.
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    return 0;
  }

  static int OnStreamReset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code,
                           void* user_data, void* stream_user_data) {
    Connection& c = Of(user_data);
    // Counts every reset from the peer, even on streams the node does not keep.
    ++c.node.stats_.streams_reset_by_client;
    if (auto* s = static_cast<Stream*>(stream_user_data)) s->handler->OnReset(*s, code);
    return 0;
  }

  static int OnExtendMaxStreamData(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                                   void* user_data, void* stream_user_data) {
    Connection& c = Of(user_data);
    if (auto* s = static_cast<Stream*>(stream_user_data)) {
      // The peer raised its limit, so the stream is rescheduled for the writer.
      s->buffer.blocked = false;
      c.ready.Schedule(stream_id, s->buffer);
    }
    return 0;
  }
};

tunnelcore::Result<std::unique_ptr<QuicNode>> QuicNode::Start(QuicNodeOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  // On failure impl is destroyed here, and the error text gains the node prefix.
  if (auto st = impl->Init(); !st) return tunnelcore::WrapFail("quic node: ", st.error());
  return std::unique_ptr<QuicNode>(new QuicNode(std::move(impl)));
}

QuicNode::QuicNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicNode::~QuicNode() = default;

// These three skip the loop and go straight to the endpoint.
std::uint16_t QuicNode::Port() const { return impl_->udp_->Local().Port(); }
quic::UdpAddress QuicNode::Address() const { return impl_->udp_->Local(); }

void QuicNode::SetSilent(bool silent) { impl_->udp_->SetSilent(silent); }

// Blocks until the loop has run the task, which the by-reference captures require. Calling it on
// the loop thread would wait forever. Connections already closing are left as they are by
// StartClosing.
void QuicNode::CloseConnections(std::uint64_t app_error_code, const std::string& reason) {
  std::promise<void> done;
  impl_->Post([&] {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, app_error_code, reinterpret_cast<const std::uint8_t*>(reason.data()),
        reason.size());
    // One still in its handshake gets the close too, in the transport form (APPLICATION_ERROR)
    // where its packets may not carry an application close.
    for (auto& [_, c] : impl_->connections_) impl_->StartClosing(*c, ccerr);
    done.set_value();
  });
  done.get_future().wait();
}

// Blocks like CloseConnections and returns how many streams opened.
std::size_t QuicNode::OpenStreamToClient(std::span<const std::byte> data) {
  std::promise<std::size_t> opened;
  impl_->Post([&] { opened.set_value(impl_->OpenStreams(data)); });
  return opened.get_future().get();
}

// WriteAll after the task sends whatever it queued in the same turn.
void QuicNode::Post(std::function<void()> task) {
  impl_->Post([this, task = std::move(task)] {
    task();
    impl_->WriteAll();
  });
}

// Addressed by numbers, so the task is dropped when the connection is gone or closing, or the
// stream is closed. Only that connection is written afterwards.
void QuicNode::PostToStream(std::uint64_t connection, std::int64_t stream_id,
                            std::function<void(QuicNodeStream&)> task) {
  impl_->Post([this, connection, stream_id, task = std::move(task)] {
    auto c = impl_->connections_.find(connection);
    if (c == impl_->connections_.end() || c->second->closing) return;
    auto s = c->second->streams.find(stream_id);
    if (s == c->second->streams.end()) return;
    task(*s->second);
    impl_->Write(*c->second);
  });
}

// A snapshot from the last Publish, which may lag the loop by a turn.
QuicNodeStats QuicNode::Stats() const {
  std::lock_guard lock(impl_->stats_mu_);
  return impl_->shared_stats_;
}

// pred runs under stats_mu_, once at the start and after each Publish. Returns false on timeout.
bool QuicNode::WaitFor(const std::function<bool(const QuicNodeStats&)>& pred,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->stats_mu_);
  return impl_->stats_cv_.wait_for(lock, timeout, [&] { return pred(impl_->shared_stats_); });
}

}  // namespace testnode
