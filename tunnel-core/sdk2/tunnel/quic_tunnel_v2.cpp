#include "sdk2/tunnel/quic_tunnel_v2.h"

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <mutex>

#include "internal/protocol/message.h"
#include "internal/protocol/pb/socks5_protocol.pb.h"
#include "pkg/logger/logger.h"
#include "quic/stream.h"
#include "sdk2/tunnel/byte_counters.h"
#include "sdk2/tunnel/event/event.h"
#include "sdk2/tunnel/pool/pool.h"

namespace tunnelcore::tunnel {
namespace {

// Hands the buffer back to its pool however the copy ends.
struct PooledBuffer {
  buffer::Buffer bytes;
  ~PooledBuffer() { buffer::Put(std::move(bytes)); }
};

// Copies until the source ends, counting each chunk before it is written.
Status CopyCounted(Writer& destination, Reader& source, std::atomic<std::int64_t>& counter,
                   buffer::Buffer buf) {
  PooledBuffer pooled{std::move(buf)};
  const std::span<std::byte> space(pooled.bytes);
  for (;;) {
    IoResult r = source.Read(space);
    if (r.count > 0) {
      counter.fetch_add(static_cast<std::int64_t>(r.count), std::memory_order_relaxed);
      if (auto st = WriteAll(destination, space.first(r.count)); !st) return st;
    }
    if (r.error) {
      if (r.error->IsEndOfData()) return Ok();
      return std::unexpected(*r.error);
    }
  }
}

void DebugEvent(bool debug, const std::string& data) {
  if (debug) event::TriggerEvent("debug", data);
}

}  // namespace

QuicTunnelV2::QuicTunnelV2(QuicTunnelV2Config config_in, QuicTunnelV2Options options)
    : config(std::make_shared<const QuicTunnelV2Config>(std::move(config_in))),
      startTime(Clock::now()),
      ctx(Context::WithCancel(Context::Background())),
      options_(std::move(options)) {
  connMgr_ = NewConnectionManager(config, ctx, options_.manager);
}

QuicTunnelV2::~QuicTunnelV2() {
  // A tunnel dropped without Stop (one whose Start failed, say) leaves nothing behind.
  ctx->Cancel();
  connMgr_->Close();
}

std::shared_ptr<QuicTunnelV2> NewQuicTunnelV2(std::optional<QuicTunnelV2Config> config,
                                              QuicTunnelV2Options options) {
  return std::make_shared<QuicTunnelV2>(config ? std::move(*config) : DefaultQuicTunnelV2Config(),
                                        std::move(options));
}

Status QuicTunnelV2::Start() {
  std::unique_lock lock(mu);
  if (running) return Fail("tunnel already running");
  const QuicTunnelV2Config& c = *config;
  if (c.Debug) {
    logger::StdPrintln("🚀 启动QUIC客户端V2");
    logger::StdPrintln(fmt::format("📡 服务器: {}", c.Server));
    logger::StdPrintln(fmt::format("🔐 流量混淆: {}", !c.ObfuscationKey.empty()));
    logger::StdPrintln(fmt::format("🎯 拥塞控制: {}", c.CongestionControl));
    logger::StdPrintln("🔧 QUIC配置:");
    logger::StdPrintln(fmt::format("   流初始窗口: {} KB", c.InitialStreamReceiveWindow / 1024));
    logger::StdPrintln(fmt::format("   流最大窗口: {} KB", c.MaxStreamReceiveWindow / 1024));
    logger::StdPrintln(
        fmt::format("   连接初始窗口: {} KB", c.InitialConnectionReceiveWindow / 1024));
    logger::StdPrintln(fmt::format("   连接最大窗口: {} KB", c.MaxConnectionReceiveWindow / 1024));
    logger::StdPrintln(fmt::format("   最大并发流: {}", c.MaxIncomingStreams));
    logger::StdPrintln(fmt::format("   缓冲区大小: {}", c.BufferSize));
  }
  if (auto st = connMgr_->doReconnect(); !st) {
    event::TriggerEvent("tunnel_error", "initial connection failed: " + st.error().Text());
    return WrapFail("initial connection failed: ", st.error());
  }
  running = true;
  event::TriggerEvent("tunnel_connected", "QUIC V2 tunnel started successfully");
  if (c.Debug) logger::StdPrintln("✅ QUIC客户端V2启动成功");
  return Ok();
}

Result<StreamHandle> QuicTunnelV2::Connect(protocol::AddressType address_type,
                                           const std::string& address, std::uint32_t port) {
  {
    std::shared_lock lock(mu);
    if (!running) return Fail("tunnel not running");
  }
  auto wait = Context::WithTimeout(ctx, kStreamWait);
  auto got = connMgr_->GetStreamWithRetry(wait);
  if (!got) return WrapFail("get stream failed: ", got.error());
  std::shared_ptr<quic::Stream> stream = std::move(*got);
  // Both directions go, so the stream is released at once rather than left half open.
  auto fail = [&](Error err) -> Result<StreamHandle> {
    stream->Close();
    return std::unexpected(std::move(err));
  };

  const socks5_protocol::ConnectRequest req =
      protocol::NewConnectRequest(address_type, address, port);
  std::string bytes;
  if (!req.SerializeToString(&bytes)) {
    return fail(Error::Wrap("marshal connect request failed: ",
                            Error("cannot encode the connect request")));
  }
  if (auto st = protocol::WriteMessage(*stream, bytes); !st) {
    return fail(Error::Wrap("send connect request failed: ", st.error()));
  }
  // A node that takes the request and never answers must not hold the caller for good.
  stream->SetReadDeadline(DeadlineAfter(options_.connect_response_timeout));
  auto answer = protocol::ReadMessage(*stream);
  stream->SetReadDeadline(Clock::time_point::max());
  if (!answer) return fail(Error::Wrap("read connect response failed: ", answer.error()));
  socks5_protocol::ConnectResponse res;
  if (!res.ParseFromString(*answer)) {
    return fail(Error::Wrap("unmarshal connect response failed: ",
                            Error("cannot parse invalid wire-format data")));
  }
  if (!res.success()) return fail(Error(fmt::format("connect failed: {}", res.error())));
  if (config->Debug) logger::StdPrintln(fmt::format("🔗 成功连接到 {}:{}", address, port));
  return StreamHandle(std::move(stream));
}

Status QuicTunnelV2::Forward(std::shared_ptr<Conn> local, StreamHandle handle) {
  auto stream = std::dynamic_pointer_cast<quic::Stream>(handle);
  if (!stream || !local) {
    if (local) local->Close();
    if (handle) handle->Close();
    return Fail("invalid stream type");
  }
  const bool debug = config->Debug;

  // Set once the local application has ended its data and all of it went into the stream.
  auto upload_complete = std::make_shared<std::atomic<bool>>(false);

  // Once our sending side is closed or reset (the node stopped reading, the connection ended)
  // before the upload finished, the upload half stops: a passed read deadline wakes it without
  // touching the download, which goes on until the node ends it, in order or by failure. After
  // a complete upload our FIN is all that happened: the node must still be free to deliver the
  // tail to its target, and the download runs on, as over a direct connection.
  pool::RelayHalves().Submit([local, stream, debug, upload_complete] {
    stream->WriteClosed().Wait();
    if (!upload_complete->load()) local->SetReadDeadline(Clock::now());
    DebugEvent(debug, "stream context closed");
  });

  // The upload half's result, handed over once, and whether the local side failed it.
  struct Upload {
    Status status;
    bool local_failure = false;
  };
  auto upload_done = std::make_shared<std::promise<Upload>>();
  std::future<Upload> upload_result = upload_done->get_future();
  pool::RelayHalves().Submit([this, local, stream, debug, upload_complete, done = upload_done] {
    Upload up{copyStreamUpload(*local, *stream)};
    if (up.status) {
      upload_complete->store(true);
      (void)stream->CloseWrite();
    } else if (!stream->WriteClosed().Fired()) {
      // The local application failed (a reset, a read error): the node must see the stream
      // fail, not end, or it would take the cut-off upload for a whole one.
      up.local_failure = true;
      stream->Abort();
    }
    if (!up.status) DebugEvent(debug, "upload failed: " + up.status.error().Text());
    DebugEvent(debug, "upload done");
    done->set_value(std::move(up));
  });

  Status download = copyStreamDownload(*stream, *local);
  DebugEvent(debug, "download done");
  if (download) {
    // The node has ended its data: pass the end on, as a direct connection would, so the local
    // application can finish and end the upload half.
    (void)local->CloseWrite();
  } else {
    // Reset, connection closed with an error or by idle timeout, or the local side failed: the
    // local application must not take what it got for the whole download.
    stream->Abort();
    local->Abort();
  }
  Upload upload = upload_result.get();

  Status result = Ok();
  if (!download) {
    DebugEvent(debug, "Download failed: " + download.error().Text());
    result = download;
  } else if (!upload.status) {
    DebugEvent(debug, "Upload failed: " + upload.status.error().Text());
    result = upload.status;
  } else {
    DebugEvent(debug, "Forwarding done");
  }
  if (upload.local_failure) local->Abort();
  (void)stream->CloseWrite();
  stream->CancelRead(0);
  local->Close();
  return result;
}

Status QuicTunnelV2::copyStreamUpload(Conn& local, Conn& stream) {
  return CopyCounted(stream, local, UploadBytes, getBuffer());
}

Status QuicTunnelV2::copyStreamDownload(Conn& stream, Conn& local) {
  return CopyCounted(local, stream, DownloadBytes, getBuffer());
}

void QuicTunnelV2::Stop() {
  std::unique_lock lock(mu);
  if (!running) return;
  running = false;
  ctx->Cancel();
  connMgr_->Close();
  event::TriggerEvent("tunnel_disconnected", "QUIC V2 tunnel disconnected");
  if (config->Debug) logger::StdPrintln("🛑 QUIC客户端V2已停止");
}

buffer::Buffer QuicTunnelV2::getBuffer() const {
  return config->BufferSize == "32KB" ? buffer::Get32KB() : buffer::Get16KB();
}

nlohmann::json QuicTunnelV2::GetStats() {
  bool is_running = false;
  {
    std::shared_lock lock(mu);
    is_running = running;
  }
  return nlohmann::json{
      {"type", GetType()},
      {"server", config->Server},
      {"running", is_running},
      {"connected", connMgr_->Connected()},
      {"conn_version", connMgr_->ConnVersion()},
      {"congestion_controller", connMgr_->CongestionControllerName()},
      {"uptime_seconds",
       std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - startTime).count()},
  };
}

std::string QuicTunnelV2::GetType() { return "quic"; }

}  // namespace tunnelcore::tunnel
