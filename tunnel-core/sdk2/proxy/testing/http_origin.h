/*
 * A loopback HTTP server for tests. One thread accepts connections and starts a worker thread for
 * each. A worker reads the request head up to its blank line, plus a body of Content-Length bytes.
 * It then records the text, writes the handler's answer and closes the connection. The destructor
 * closes the listener so the accept loop ends, then joins the accept thread and all workers.
 */
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcp.h"

namespace tunnelcore::proxy::testing {

// A loopback HTTP origin: records each request's head and body and answers with what the
// handler returns for it, then closes the connection.
class HttpOrigin {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  explicit HttpOrigin(Handler handler) : handler_(std::move(handler)) {
    listener_ = std::move(*TcpListener::Listen("127.0.0.1", 0));
    accept_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->Accept();
        // Accept fails once the destructor has closed the listener, and that ends the loop.
        if (!conn) return;
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, c = *conn] { Serve(*c); });
      }
    });
  }
  ~HttpOrigin() {
    listener_->Close();
    accept_.join();
    // The accept thread has already been joined, so no new worker can be added while the list is
    // joined.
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
    conn.SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    std::string got;
    std::array<std::byte, 4096> buf;
    // Stays npos until the head's end is seen, so until then the loop reads on without a target
    // size.
    std::size_t want = std::string::npos;
    while (got.size() < want) {
      IoResult r = conn.Read(buf);
      got.append(reinterpret_cast<const char*>(buf.data()), r.count);
      // A read error, including the 5 second deadline or the peer closing, stops reading. The
      // worker then answers with whatever arrived.
      if (r.error) break;
      auto end = got.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        std::size_t length = 0;
        auto cl = got.find("Content-Length: ");
        // Uses the length only if "Content-Length: " (16 characters) appears inside the head. For
        // example, a head ending at offset 40 with length 3 gives want = 40 + 4 + 3 = 47.
        if (cl != std::string::npos && cl < end) length = std::stoul(got.substr(cl + 16));
        want = end + 4 + length;
      }
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(got);
    }
    (void)WriteAll(conn, AsBytes(handler_(got)));
    conn.Close();
  }

  Handler handler_;
  std::unique_ptr<TcpListener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

}  // namespace tunnelcore::proxy::testing
