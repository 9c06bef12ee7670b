// Upload goodput and RTT under load of our QUIC client with each of its congestion controllers
// (BBR and the fixed rate) through the impairment relay, beside kernel TCP (BBR and CUBIC) over
// the same emulated path between two network namespaces, across a matrix of link rates, RTTs
// and loss. A subset and short cells keep a run to minutes:
//   cc_matrix_bench --rates=10,50 --rtts=40 --losses=0,1 --seconds=2
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "path.h"
#include "quic_upload.h"
#include "tcp_upload.h"
#include "testing/impairment_relay.h"
#include "tun_path.h"

namespace ccmatrix {
namespace {

using namespace std::chrono_literals;

// Every list can be replaced by an option. The defaults give 3 × 3 × 4 = 36 rows, each with one
// column per controller. seconds and warmup are minimums that Main raises per cell to 20 and 30
// round trips.
struct Settings {
  std::vector<double> rates_mbit = {10, 50, 200};
  std::vector<double> rtts_ms = {10, 40, 150};
  std::vector<double> losses_pct = {0, 1, 2, 5};
  std::vector<std::string> controllers = {"bbr", "fixed", "tcp-bbr", "tcp-cubic"};
  double seconds = 2;
  double warmup = 1;
  double fixed_share = 0.5;  // the fixed rate's target as a share of the link rate
  double queue_bdp = 1;      // the bottleneck queue in bandwidth-delay products
  std::string quic_path = "relay";
  std::uint64_t seed = 1;
};

// Empty items are dropped, so "10,,50," gives {"10", "50"} and an empty string gives no items.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Each item must parse completely as a non-negative number: "5x" fails on the leftover character
// and "-1" fails on the sign. A value with no items, such as "--rates=", is rejected.
std::optional<std::vector<double>> Numbers(const std::string& s) {
  std::vector<double> out;
  for (const auto& item : Split(s)) {
    char* end = nullptr;
    double v = std::strtod(item.c_str(), &end);
    if (end == item.c_str() || *end != '\0' || v < 0) return std::nullopt;
    out.push_back(v);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void Usage() {
  std::fprintf(stderr,
               "usage: cc_matrix_bench [--rates=MBIT,...] [--rtts=MS,...] [--losses=PCT,...]\n"
               "  [--controllers=bbr,fixed,tcp-bbr,tcp-cubic] [--seconds=S] [--warmup=S]\n"
               "  [--fixed-share=F] [--queue-bdp=N] [--quic-path=relay|tun] [--seed=N]\n");
}

// Each argument must have the form --key=value, and a later one overrides an earlier one. The
// first bad argument is printed and ends parsing with nullopt, so "--seconds" without "=" fails.
std::optional<Settings> Parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) return std::nullopt;
    std::string key = a.substr(2, eq - 2), value = a.substr(eq + 1);
    // Accepts exactly one number, so "--seconds=1,2" is rejected.
    auto one = [&](double& out) {
      auto v = Numbers(value);
      if (!v || v->size() != 1) return false;
      out = v->front();
      return true;
    };
    bool ok = true;
    if (key == "rates" || key == "rtts" || key == "losses") {
      auto v = Numbers(value);
      ok = v.has_value();
      // The nested conditional picks which of the three lists this key replaces.
      if (ok) (key == "rates" ? s.rates_mbit : key == "rtts" ? s.rtts_ms : s.losses_pct) = *v;
    } else if (key == "controllers") {
      // Every name must be one of the four controllers; duplicates are kept and print as repeated
      // columns.
      s.controllers = Split(value);
      for (const auto& c : s.controllers) {
        ok = ok && (c == "bbr" || c == "fixed" || c == "tcp-bbr" || c == "tcp-cubic");
      }
    } else if (key == "seconds") {
      ok = one(s.seconds) && s.seconds > 0;
    } else if (key == "warmup") {
      // Unlike seconds, a warm-up of zero is accepted.
      ok = one(s.warmup);
    } else if (key == "fixed-share") {
      ok = one(s.fixed_share) && s.fixed_share > 0;
    } else if (key == "queue-bdp") {
      ok = one(s.queue_bdp) && s.queue_bdp > 0;
    } else if (key == "quic-path") {
      s.quic_path = value;
      ok = value == "relay" || value == "tun";
    } else if (key == "seed") {
      // The seed is parsed as a number and truncated, so "2.9" becomes 2.
      double v = 0;
      ok = one(v);
      s.seed = static_cast<std::uint64_t>(v);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "bad option %s\n", a.c_str());
      return std::nullopt;
    }
  }
  return s;
}

bool Has(const Settings& s, const std::string& c) {
  for (const auto& x : s.controllers) {
    if (x == c) return true;
  }
  return false;
}

// Returns an empty string when the kernel lists cc among its available algorithms; otherwise it
// returns a reason that quotes the list. If the file cannot be read, the list is empty and the
// reason is returned.
std::string KernelHas(const std::string& cc) {
  std::ifstream f("/proc/sys/net/ipv4/tcp_available_congestion_control");
  std::string all;
  std::getline(f, all);
  std::stringstream in(all);
  for (std::string w; in >> w;) {
    if (w == cc) return "";
  }
  return "tcp_" + cc + " is not available in this kernel (" + all + ")";
}

// Truncates to whole milliseconds: 0.0015 s becomes 1 ms.
std::chrono::milliseconds Ms(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

// Both branches fill exactly 26 characters to match the header's column width; "error: " plus at
// most 19 characters is 26. For example, 45e6 bit/s against a 50e6 reference prints 45.00 and 90%.
std::string Cell(const CellResult& r, double reference_bits) {
  char buf[96];
  if (!r.ok) {
    std::snprintf(buf, sizeof buf, "%-26s", ("error: " + r.error.substr(0, 19)).c_str());
  } else {
    std::snprintf(buf, sizeof buf, "%7.2f %4.0f%% %6.1f/%-6.1f", r.goodput_bits_per_second / 1e6,
                  100 * r.goodput_bits_per_second / reference_bits, r.rtt_ms, r.min_rtt_ms);
  }
  return buf;
}

// Exits with 2 on a usage error and with 1 when a needed path or node cannot be set up.
int Main(int argc, char** argv) {
  auto parsed = Parse(argc, argv);
  if (!parsed) {
    Usage();
    return 2;
  }
  const Settings s = *parsed;

  std::unique_ptr<TunPath> tun;
  std::string tun_missing;
  // The TUN path is built only when a TCP column or --quic-path=tun needs it. A failure only skips
  // the TCP columns, but it is fatal when QUIC must use the TUN path.
  const bool want_tcp = Has(s, "tcp-bbr") || Has(s, "tcp-cubic");
  if (want_tcp || s.quic_path == "tun") {
    auto t = TunPath::Create(s.seed);
    if (t) {
      tun = std::move(*t);
    } else {
      tun_missing = t.error().Text();
    }
  }
  if (want_tcp && !tun) {
    std::printf("kernel TCP columns skipped: no TUN path between namespaces (%s)\n",
                tun_missing.c_str());
  }
  if (s.quic_path == "tun" && !tun) {
    std::fprintf(stderr, "--quic-path=tun: %s\n", tun_missing.c_str());
    return 1;
  }
  // Maps "bbr" or "cubic" to the reason its TCP column cannot run; an empty reason means it can
  // run.
  std::map<std::string, std::string> tcp_missing;
  for (const std::string cc : {"bbr", "cubic"}) {
    if (Has(s, "tcp-" + cc)) {
      // Without a TUN path the reason was already printed above, so the check below prints only
      // kernel gaps.
      tcp_missing[cc] = tun ? KernelHas(cc) : tun_missing;
      if (tun && !tcp_missing[cc].empty()) {
        std::printf("tcp-%s column skipped: %s\n", cc.c_str(), tcp_missing[cc].c_str());
      }
    }
  }

  // The node: on loopback behind the relay, or in the server namespace of the TUN path.
  std::unique_ptr<testnode::QuicNode> node;
  // On failure node stays null, which the check after starting it turns into exit code 1.
  auto start_node = [&](const std::string& ip) {
    auto n = StartSinkNode(ip);
    if (!n) {
      std::fprintf(stderr, "QUIC node: %s\n", n.error().Text().c_str());
      return;
    }
    node = std::move(*n);
  };
  if (Has(s, "bbr") || Has(s, "fixed")) {
    if (s.quic_path == "tun") {
      // The thread is joined at once, so the node's socket is created inside the server namespace
      // before any cell runs.
      tun->RunIn(TunPath::Side::kServer, [&] { start_node(TunPath::kServerIp); }).join();
    } else {
      start_node("127.0.0.1");
    }
    if (!node) return 1;
  }

  std::printf(
      "cells: %.1f s (at least 20 RTT) measured after %.1f s (at least 30 RTT); queue %.1f BDP "
      "(at least 64 KiB); fixed-rate target %.0f%% of the link; QUIC via %s\n",
      s.seconds, s.warmup, s.queue_bdp, 100 * s.fixed_share,
      s.quic_path == "tun" ? "the TUN path" : "the impairment relay on loopback");
  std::printf(
      "each column: goodput Mbit/s, share of the link (fixed: of its target), "
      "smoothed/min RTT ms under load\n");
  std::printf("%6s %5s %5s", "Mbit/s", "RTT", "loss");
  for (const auto& c : s.controllers) std::printf(" | %-26s", c.c_str());
  std::printf("\n");
  std::fflush(stdout);

  // Incremented before every cell, so each cell's relay or loss draw gets its own seed, starting
  // at s.seed + 1.
  std::uint64_t seed = s.seed;
  for (double rate : s.rates_mbit) {
    for (double rtt : s.rtts_ms) {
      for (double loss : s.losses_pct) {
        PathSpec spec;
        spec.rate_bits_per_second = static_cast<std::uint64_t>(rate * 1e6);
        spec.rtt = std::chrono::microseconds(static_cast<std::int64_t>(rtt * 1000));
        spec.loss = loss / 100;
        // The bandwidth-delay product in bytes: 50 Mbit/s at 40 ms gives 250,000. At 10 Mbit/s and
        // 10 ms it is 12,500, so the queue is raised to the 65,536-byte floor.
        const double bdp = rate * 1e6 / 8 * rtt / 1000;
        spec.queue_bytes =
            std::max<std::size_t>(64 * 1024, static_cast<std::size_t>(bdp * s.queue_bdp));
        // The fixed controller's target in bytes per second: 50 Mbit/s with a share of 0.5 gives
        // 3,125,000.
        const auto fixed_rate = static_cast<std::uint64_t>(rate * 1e6 / 8 * s.fixed_share);
        // Start-up and the recovery from its overshoot take round trips, not seconds: long paths
        // warm up for at least thirty.
        const auto warmup = std::max(Ms(s.warmup), Ms(30 * rtt / 1000));
        // Goodput counts bytes delivered in order, which a loss holds back for about a round
        // trip: twenty of them keep that within 5 %.
        const auto measure = std::max(Ms(s.seconds), Ms(20 * rtt / 1000));
        std::printf("%6.0f %5.0f %4.0f%%", rate, rtt, loss);
        std::fflush(stdout);
        for (const auto& c : s.controllers) {
          CellResult r;
          // Shares are taken against the link rate, or against the fixed controller's own target,
          // so 100% there means it reached its target.
          double reference = rate * 1e6;
          ++seed;
          if (c == "bbr" || c == "fixed") {
            const Controller which = c == "bbr" ? Controller::kBbr : Controller::kFixedRate;
            if (c == "fixed") reference = static_cast<double>(fixed_rate) * 8;
            if (s.quic_path == "tun") {
              // Set replaces the spec and clears both queues, so a cell never starts behind the
              // previous cell's backlog.
              tun->Set(spec);
              auto addr = quic::UdpAddress::FromIpPort(TunPath::kServerIp, node->Port());
              tun->RunIn(TunPath::Side::kClient,
                         [&] { r = QuicUpload(*node, *addr, which, fixed_rate, warmup, measure); })
                  .join();
            } else {
              // A fresh relay per cell. Only the upload direction is rate-limited, queued and
              // lossy; the return direction only adds its half of the round trip.
              testing_fixtures::ImpairmentRelay relay(node->Port(), seed);
              testing_fixtures::Impairment up;
              up.rate_bits_per_second = spec.rate_bits_per_second;
              up.queue_bytes = spec.queue_bytes;
              up.delay = spec.rtt / 2;
              up.loss = spec.loss;
              testing_fixtures::Impairment down;
              down.delay = spec.rtt / 2;
              relay.Set(testing_fixtures::ImpairmentRelay::Direction::kToServer, up);
              relay.Set(testing_fixtures::ImpairmentRelay::Direction::kToClient, down);
              auto addr = quic::UdpAddress::FromIpPort("127.0.0.1", relay.Port());
              r = QuicUpload(*node, *addr, which, fixed_rate, warmup, measure);
            }
          } else {
            // Strips "tcp-", leaving the name the kernel knows, "bbr" or "cubic".
            const std::string cc = c.substr(4);
            // A non-empty reason shows the cell as skipped instead of running it.
            if (!tcp_missing[cc].empty()) {
              r.error = "skipped";
            } else {
              tun->Set(spec);
              r = TcpUpload(*tun, cc, warmup, measure);
            }
          }
          std::printf(" | %s", Cell(r, reference).c_str());
          std::fflush(stdout);
        }
        std::printf("\n");
      }
    }
  }
  return 0;
}

}  // namespace
}  // namespace ccmatrix

int main(int argc, char** argv) { return ccmatrix::Main(argc, argv); }
