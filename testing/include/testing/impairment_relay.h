#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace testing_fixtures {

// What the path does to the datagrams of one direction.
struct Impairment {
  std::uint64_t rate_bits_per_second = 0;  // 0: no rate limit
  std::size_t queue_bytes = 256 * 1024;    // bottleneck queue; tail drop beyond it
  std::chrono::microseconds delay{0};      // one-way delay
  double loss = 0;                         // share of datagrams dropped
  double duplicate = 0;                    // share sent twice
  double reorder = 0;                      // share held back by reorder_extra
  std::chrono::microseconds reorder_extra{2000};
  double corrupt = 0;  // share with one byte flipped
  bool blackhole = false;
  std::size_t max_datagram = 0;  // larger datagrams are dropped (a path MTU); 0: no limit
};

struct RelayCounters {
  std::uint64_t received = 0, delivered = 0, dropped_loss = 0, dropped_queue = 0, duplicated = 0,
                corrupted = 0, reordered = 0, dropped_too_large = 0;
};

// A UDP relay on 127.0.0.1 between one client and one server, impairing each direction on its
// own. The client sends to Port(); the relay forwards to the server from a socket of its own.
// Decisions come from a generator seeded per direction, so a run with the same datagrams in the
// same order is impaired the same way.
class ImpairmentRelay {
 public:
  enum class Direction { kToServer = 0, kToClient = 1 };

  ImpairmentRelay(std::uint16_t server_port, std::uint64_t seed);
  ~ImpairmentRelay();
  ImpairmentRelay(const ImpairmentRelay&) = delete;
  ImpairmentRelay& operator=(const ImpairmentRelay&) = delete;

  std::uint16_t Port() const { return port_; }
  void Set(Direction direction, const Impairment& impairment);
  void SetBoth(const Impairment& impairment) {
    Set(Direction::kToServer, impairment);
    Set(Direction::kToClient, impairment);
  }
  RelayCounters Counters(Direction direction) const;

 private:
  struct State;
  void Run();

  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing_fixtures
