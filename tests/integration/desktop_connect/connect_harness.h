#pragma once

// What the connection tests share: the real core with its listener on a free port, the tunnel
// factory trusting the test CA with the pause between servers in the test's hands, a memory
// settings store for the system proxy, scratch application folders, a recording application
// handle, and the core's functions counted on their way through.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/core_functions.h"
#include "commands/state.h"
#include "commands/system_proxy_manager.h"
#include "commands/testing/recording_app_handle.h"
#include "desktop/paths.h"
#include "desktop/testing/log_capture.h"
#include "pkg/tcp.h"
#include "quic/datagram_socket.h"
#include "sdk2/core_services.h"
#include "sdk2/tunnel/quic_tunnel_v2.h"
#include "sdk2/tunnel/tunnel_manager.h"
#include "sdk2/tunnel/wss_tunnel.h"
#include "sysproxy/testing/memory_settings.h"
#include "testnode/quic_tunnel_node.h"
#include "testnode/ws_node.h"

namespace desktop::connect_testing {

using namespace std::chrono_literals;

// Every call the commands made into the core, by function.
struct CoreCalls {
  std::atomic<int> set_event_callback{0}, init{0}, enable_rule{0}, disable_rule{0}, start_tunnel{0},
      stop_tunnel{0};
  std::mutex mu;
  std::vector<std::string> rule_texts;
  std::vector<std::pair<std::string, std::string>> starts;  // (servers, token)
};
inline CoreCalls& Calls() {
  static CoreCalls calls;
  return calls;
}

// A step that the test can hold: every pass is counted; the next one is held while the test wants,
// and later ones pass. The manager's pause between servers, and a start's way into the core.
class Pause {
 public:
  void Hold() {
    std::lock_guard lock(mu_);
    hold_next_ = true;
    released_ = false;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_next_ = false;
    released_ = true;
    cv_.notify_all();
  }
  void Sleep() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    if (!hold_next_) return;
    hold_next_ = false;
    cv_.wait(lock, [&] { return released_; });
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  bool WaitEntered(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return entered_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_next_ = false;
  bool released_ = false;
  int entered_ = 0;
};

// Where every start waits before it enters the core, as its thread may wait to run.
inline Pause& CoreEntry() {
  static Pause entry;
  return entry;
}

// The bridge's functions, counted; a start passes CoreEntry() on its way in.
inline CoreFunctions CountingCore() {
  CoreFunctions f;
  f.set_event_callback = [](EventCallback cb) {
    ++Calls().set_event_callback;
    ::SetEventCallback(cb);
  };
  f.init = [] {
    ++Calls().init;
    ::Init();
  };
  f.enable_rule = [](void* text, int length) {
    {
      std::lock_guard lock(Calls().mu);
      Calls().rule_texts.emplace_back(static_cast<const char*>(text), length);
    }
    ++Calls().enable_rule;
    ::EnableRule(text, length);
  };
  f.disable_rule = [] {
    ++Calls().disable_rule;
    ::DisableRule();
  };
  f.start_tunnel = [](char* servers, char* token) {
    {
      std::lock_guard lock(Calls().mu);
      Calls().starts.emplace_back(servers, token);
    }
    ++Calls().start_tunnel;
    CoreEntry().Sleep();
    return ::StartTunnel(servers, token);
  };
  f.stop_tunnel = [] {
    ++Calls().stop_tunnel;
    ::StopTunnel();
  };
  return f;
}

// The real transports trusting the test CA; the pause as above.
inline tunnelcore::tunnel::TunnelFactory TrustingFactory(Pause& pause) {
  using namespace tunnelcore;
  tunnel::TunnelFactory factory =
      tunnel::RealTunnelFactory({.extra_root_pems = {testnode::QuicTunnelNode::CaPem()},
                                 .quic_handshake_timeout = std::chrono::seconds(2)});
  factory.sleep = [&pause](std::chrono::milliseconds) { pause.Sleep(); };
  return factory;
}

// Keeps the thread busy for `span` of wall time, to shift it against its neighbours. Measured by
// the clock, not by a count of yields: beside a busy loop on the same core every yield gives up a
// whole time slice (milliseconds), so 2,000 of them took half a minute on a loaded machine.
inline void BusyFor(std::chrono::microseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// A tunnel that starts, or fails, after a short random busy time.
class QuickTunnel : public tunnelcore::tunnel::Tunnel {
 public:
  QuickTunnel(bool works, std::chrono::microseconds busy) : works_(works), busy_(busy) {}
  tunnelcore::Result<tunnelcore::tunnel::StreamHandle> Connect(tunnelcore::protocol::AddressType,
                                                               const std::string&,
                                                               std::uint32_t) override {
    return tunnelcore::Fail("unused");
  }
  tunnelcore::Status Forward(std::shared_ptr<tunnelcore::Conn>,
                             tunnelcore::tunnel::StreamHandle) override {
    return tunnelcore::Ok();
  }
  nlohmann::json GetStats() override { return {}; }
  std::string GetType() override { return "quick"; }
  tunnelcore::Status Start() override {
    BusyFor(busy_);
    if (!works_) return tunnelcore::Fail("refused");
    return tunnelcore::Ok();
  }
  void Stop() override {}

 private:
  bool works_;
  std::chrono::microseconds busy_;
};

// Tunnels without a network: a server whose host begins with "ok" starts, any other fails.
inline tunnelcore::tunnel::TunnelFactory QuickFactory() {
  using namespace tunnelcore;
  static std::atomic<int> busy_seed{1};
  const auto make = [](const std::string& host) -> Result<std::shared_ptr<tunnel::Tunnel>> {
    const std::chrono::microseconds busy((busy_seed.fetch_add(7919) % 50) * 20);
    return std::shared_ptr<tunnel::Tunnel>(
        std::make_shared<QuickTunnel>(host.starts_with("ok"), busy));
  };
  tunnel::TunnelFactory factory;
  factory.make_quic = [make](const tunnel::QuicTunnelV2Config& config) {
    return make(config.Server);
  };
  factory.make_wss = [make](const std::string& server, const std::string&, const std::string&) {
    return make(server);
  };
  factory.sleep = [](std::chrono::milliseconds) { std::this_thread::yield(); };
  return factory;
}

// A loopback port nobody serves, for the scheme's transport.
inline std::uint16_t DeadPort(const std::string& scheme) {
  using namespace tunnelcore;
  if (scheme == "quic") return (*quic::UdpSocket::Bind("127.0.0.1", 0))->LocalAddr().Port();
  return (*TcpListener::Listen("127.0.0.1", 0))->Port();
}

// A tunnel node of the scheme; `host` as the server list names it.
struct Node {
  std::unique_ptr<testnode::WsNode> ws;
  std::unique_ptr<testnode::QuicTunnelNode> quic;
  std::string host;
};
inline Node StartNode(const std::string& scheme) {
  Node node;
  if (scheme == "quic") {
    auto quic = testnode::QuicTunnelNode::Start({});
    EXPECT_TRUE(quic.has_value());
    if (!quic) return node;
    node.quic = std::move(*quic);
    node.host = node.quic->Server();
    return node;
  }
  testnode::WsNodeOptions options;
  options.tls = true;
  auto ws = testnode::WsNode::Start(options);
  EXPECT_TRUE(ws.has_value());
  if (!ws) return node;
  node.ws = std::move(*ws);
  node.host = "127.0.0.1:" + std::to_string(node.ws->Port());
  return node;
}

// Scratch application folders: the rule files live in the data folder.
class ScratchFolders {
 public:
  ScratchFolders() {
    char base[] = "/tmp/connect-test-XXXXXX";
    root_ = ::mkdtemp(base);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      const auto dir = root_ / name;
      std::filesystem::create_directories(dir);
      ::setenv(name, dir.c_str(), 1);
    }
    std::filesystem::create_directories(AppDataDir());
  }
  ~ScratchFolders() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& Root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// The system proxy as the user's settings hold it.
inline std::string ProxySetting(const sysproxy::testing::MemorySettings& settings) {
  if (settings.Mode() != "manual") return "direct";
  return settings.Host("http") + ":" + std::to_string(settings.Port("http"));
}

class ConnectFixture : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      curl_global_init(CURL_GLOBAL_DEFAULT);
      tunnelcore::sdk2::SetLocalProxyPortForTesting(0);
    });
  }

 protected:
  void SetUp() override {
    SYSTEM_PROXY_ENABLED.store(false);
    APP_HANDLE.Store(app_);
    previous_core_ = ReplaceCoreFunctions(CountingCore());
    previous_factory_ = tunnelcore::tunnel::ReplaceDefaultTunnelFactory(TrustingFactory(pause_));
  }
  void TearDown() override {
    pause_.Release();
    CoreEntry().Release();
    ::StopTunnel();
    ::DisableRule();
    tunnelcore::tunnel::ReplaceDefaultTunnelFactory(previous_factory_);
    ReplaceCoreFunctions(previous_core_);
    APP_HANDLE.Store(nullptr);
  }

  bool Has(const std::vector<std::string>& lines, const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> Payloads(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& e : app_->Named(event)) out.push_back(e.payload);
    return out;
  }

  ScratchFolders folders_;
  sysproxy::testing::MemorySettings settings_;
  testing::LogCapture log_;
  std::shared_ptr<testing::RecordingAppHandle> app_ =
      std::make_shared<testing::RecordingAppHandle>();
  Pause pause_;
  CoreFunctions previous_core_;
  tunnelcore::tunnel::TunnelFactory previous_factory_;
};

}  // namespace desktop::connect_testing
