#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcp.h"

namespace tunnelcore::proxy::testing {

// A loopback HTTP origin: records each request's head and body and answers with what the
// handler returns for it, then closes the connection. With `keep_alive` it answers as a Node
// server does instead: the connection stays open for further requests until the client closes
// it.
class HttpOrigin {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  explicit HttpOrigin(Handler handler, std::string address = "127.0.0.1", bool keep_alive = false)
      : handler_(std::move(handler)), keep_alive_(keep_alive) {
    listener_ = std::move(*TcpListener::Listen(address, 0));
    accept_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->Accept();
        if (!conn) return;
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, c = *conn] { Serve(*c); });
      }
    });
  }
  ~HttpOrigin() {
    listener_->Close();
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : workers_) t.join();
  }
  std::uint16_t Port() const { return listener_->Port(); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(TcpConn& conn) {
    std::string got;
    do {
      conn.SetReadDeadline(Clock::now() + std::chrono::seconds(5));
      auto size = ReadRequest(conn, got);
      if (!size) break;
      const std::string request = got.substr(0, *size);
      got.erase(0, *size);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      if (!WriteAll(conn, AsBytes(handler_(request)))) break;
    } while (keep_alive_);
    conn.Close();
  }

  // Reads one request's head and body into `got` (which may hold bytes read before) and returns
  // its size; none when the connection ended first. Without keep-alive whatever came counts.
  std::optional<std::size_t> ReadRequest(TcpConn& conn, std::string& got) {
    std::array<std::byte, 4096> buf;
    std::size_t want = std::string::npos;
    for (;;) {
      auto end = got.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        std::size_t length = 0;
        auto cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(got.substr(cl + 16));
        want = end + 4 + length;
      }
      if (got.size() >= want) break;
      IoResult r = conn.Read(buf);
      got.append(reinterpret_cast<const char*>(buf.data()), r.count);
      if (r.error) {
        if (keep_alive_ && got.size() < want) return std::nullopt;
        break;
      }
    }
    return std::min(want, got.size());
  }

  Handler handler_;
  const bool keep_alive_;
  std::unique_ptr<TcpListener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

}  // namespace tunnelcore::proxy::testing
