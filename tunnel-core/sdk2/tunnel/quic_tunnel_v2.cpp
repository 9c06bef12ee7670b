#include "sdk2/tunnel/quic_tunnel_v2.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "internal/protocol/message.h"
#include "internal/protocol/pb/socks5_protocol.pb.h"
#include "pkg/logger/logger.h"
#include "quic/stream.h"
#include "relay.h"
#include "sdk2/tunnel/byte_counters.h"
#include "sdk2/tunnel/event/event.h"

namespace tunnelcore::tunnel {
namespace {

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
  auto wait = Context::WithTimeout(ctx, options_.stream_wait);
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
  RelayPolicy policy;
  policy.upload_counter = &UploadBytes;
  policy.download_counter = &DownloadBytes;
  policy.buffer_size = BufferBytes();
  // Once our sending side is closed or reset (the node stopped reading, the connection ended)
  // before the upload finished, only the upload stops; the download goes on until the node ends
  // it, in order or by failure. After a complete upload our FIN is all that happened: the node
  // must still be free to deliver the tail to its target, as over a direct connection.
  policy.remote_write_closed = &stream->WriteClosed();
  policy.remote_write_closed_seen = [debug] { DebugEvent(debug, "stream context closed"); };
  policy.upload_ended = [debug](const Status& st) {
    if (!st) DebugEvent(debug, "upload failed: " + st.error().Text());
    DebugEvent(debug, "upload done");
  };
  policy.download_ended = [debug](const Status&) { DebugEvent(debug, "download done"); };

  const RelayResult relayed = Relay(local, stream, std::move(policy));
  if (!relayed.download) {
    DebugEvent(debug, "Download failed: " + relayed.download.error().Text());
  } else if (!relayed.upload) {
    DebugEvent(debug, "Upload failed: " + relayed.upload.error().Text());
  } else {
    DebugEvent(debug, "Forwarding done");
  }
  return relayed.First();
}

void QuicTunnelV2::Stop() {
  // Before the lock, which a start under way holds: that start ends now, its dial or its wait
  // for the authentication answer cut short, rather than when the node answers.
  ctx->Cancel();
  connMgr_->Close();
  std::unique_lock lock(mu);
  if (!running) return;
  running = false;
  event::TriggerEvent("tunnel_disconnected", "QUIC V2 tunnel disconnected");
  if (config->Debug) logger::StdPrintln("🛑 QUIC客户端V2已停止");
}

buffer::Buffer QuicTunnelV2::getBuffer() const {
  return config->BufferSize == "32KB" ? buffer::Get32KB() : buffer::Get16KB();
}

std::size_t QuicTunnelV2::BufferBytes() const {
  return config->BufferSize == "32KB" ? 32 * 1024 : 16 * 1024;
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
