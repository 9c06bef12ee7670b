#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcp.h"
#include "pkg/tls/tls_context.h"
#include "pkg/websocket/websocket.h"

namespace testnode {

// How the node ends its direction once the target has ended.
enum class WsEnd { kClose1000, kClose1001, kAbrupt };

struct WsNodeOptions {
  bool tls = false;  // "wss" with a localhost certificate of the shared test CA, else "ws"
  std::string accepted_token = "test-token";
  std::string reject_message = "invalid token";
  bool reject_token = false;    // refuse even the accepted token
  bool answer_binary = false;   // answers in binary messages instead of text
  bool connect_refuse = false;  // answer every ConnectRequest with success false
  std::string refuse_error = "target refused by node";
  bool silent_auth = false;     // never answer the AuthRequest
  bool silent_connect = false;  // never answer the ConnectRequest
  WsEnd end = WsEnd::kClose1000;
  bool inject_text = false;       // a text message before every data message
  std::size_t fragment_size = 0;  // above 0: data messages split into frames of this size
  std::uint16_t port = 0;         // 0: any free one
  // Empty: a localhost certificate of the shared test CA.
  std::string cert_pem;
  std::string key_pem;
};

// What one WebSocket of a client showed the node.
struct WsSeen {
  std::string target;                          // the request target of the upgrade
  std::map<std::string, std::string> headers;  // lower-case names
  std::vector<tunnelcore::websocket::MessageType> request_types;  // auth, connect
  std::string token;
  std::string client_id;
  std::uint32_t version = 0;
  std::optional<std::string> connect_address;
  std::uint32_t connect_port = 0;
  std::optional<int> client_close_code;  // the close the client sent, when it sent one
};

// The WebSocket side of a tunnel node on 127.0.0.1: checks the token, dials targets on loopback
// only and relays, with switches for the faults a client must survive.
class WsNode {
 public:
  static tunnelcore::Result<std::unique_ptr<WsNode>> Start(WsNodeOptions options = {});
  ~WsNode();
  WsNode(const WsNode&) = delete;
  WsNode& operator=(const WsNode&) = delete;

  std::uint16_t Port() const { return listener_->Port(); }
  // "ws://127.0.0.1:<port>" or "wss://127.0.0.1:<port>".
  std::string Url() const;
  // The test CA's certificate, for a client to trust.
  static std::string CaPem();

  // Every WebSocket so far, in accept order; entries fill in as the connections go on.
  std::vector<WsSeen> Seen() const;
  // Waits until `count` connections have ended (or the timeout passes).
  bool WaitEnded(std::size_t count, std::chrono::milliseconds timeout) const;
  void Stop();
  // A node that died: every open connection (clients and targets) ends at once, without a close
  // frame; the listener stays, so the next connection is served as usual.
  void Kill();

 private:
  explicit WsNode(WsNodeOptions options);
  void AcceptLoop();
  void Serve(std::shared_ptr<tunnelcore::TcpConn> raw, std::size_t index);
  void Record(std::size_t index, const std::function<void(WsSeen&)>& update);

  const WsNodeOptions options_;
  std::shared_ptr<const tunnelcore::TlsServerContext> tls_;
  std::unique_ptr<tunnelcore::TcpListener> listener_;
  std::thread accept_thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable ended_cv_;
  std::vector<WsSeen> seen_;
  std::size_t ended_ = 0;
  std::vector<std::thread> workers_;
  std::vector<std::shared_ptr<tunnelcore::Conn>> open_;  // closed on Stop
  bool stopping_ = false;
};

}  // namespace testnode
