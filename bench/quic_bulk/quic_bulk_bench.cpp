// One connection, one stream, a bulk upload and download to the test node on loopback: our
// client beside the reference client on libngtcp2, as Gbit/s and CPU seconds per GiB.
//
//   quic_bulk_bench [--mib N] [--runs R] [--pin CLIENT_CPU,NODE_CPU] [--only ours|ngtcp2]
//                   [--direction up|down]
//
// N MiB each way (default 1024); the best of R runs; --pin puts the client and the node on one
// processor each. CPU time is the client process's own: the node runs in a child process.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "bulk_clients.h"
#include "bulk_node.h"

namespace {

using quic_bulk::Direction;
using quic_bulk::TransferResult;

struct Args {
  std::uint64_t mib = 1024;
  int runs = 1;
  std::optional<int> client_cpu, node_cpu;
  bool ours = true, ngtcp2 = true;
  bool up = true, down = true;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: quic_bulk_bench [--mib N] [--runs R] [--pin CLIENT_CPU,NODE_CPU] "
               "[--only ours|ngtcp2] [--direction up|down]\n");
  std::exit(2);
}

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (arg == "--mib") {
      a.mib = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--runs") {
      a.runs = std::atoi(value().c_str());
    } else if (arg == "--pin") {
      std::string v = value();
      auto comma = v.find(',');
      if (comma == std::string::npos) Usage();
      a.client_cpu = std::atoi(v.substr(0, comma).c_str());
      a.node_cpu = std::atoi(v.substr(comma + 1).c_str());
    } else if (arg == "--only") {
      std::string v = value();
      if (v != "ours" && v != "ngtcp2") Usage();
      a.ours = v == "ours";
      a.ngtcp2 = v == "ngtcp2";
    } else if (arg == "--direction") {
      std::string v = value();
      if (v != "up" && v != "down") Usage();
      a.up = v == "up";
      a.down = v == "down";
    } else {
      Usage();
    }
  }
  if (a.mib == 0 || a.runs < 1) Usage();
  return a;
}

double Gbits(const TransferResult& r) { return r.bytes * 8.0 / r.seconds / 1e9; }
double CpuPerGib(const TransferResult& r) {
  return r.cpu_seconds / (static_cast<double>(r.bytes) / (1u << 30));
}

// Keeps the fastest of a client's runs; a failed run spoils the figure.
struct Best {
  std::optional<TransferResult> result;
  bool failed = false;
  void Take(const TransferResult& r, const char* label, Direction d) {
    if (failed) return;
    if (!r.error.empty()) {
      std::fprintf(stderr, "%s %s: %s\n", label, d == Direction::kUpload ? "upload" : "download",
                   r.error.c_str());
      failed = true;
      result.reset();
      return;
    }
    if (!result || r.seconds < result->seconds) result = r;
  }
};

void PrintRow(const char* name, const std::optional<TransferResult>& up,
              const std::optional<TransferResult>& down) {
  auto cell = [](const std::optional<TransferResult>& r) {
    char b[64];
    if (!r) return std::string("           -         ");
    std::snprintf(b, sizeof b, "%8.2f   %9.2f  ", Gbits(*r), CpuPerGib(*r));
    return std::string(b);
  };
  std::printf("  %-10s %s %s\n", name, cell(up).c_str(), cell(down).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Args args = Parse(argc, argv);
  // Before any thread: the node's process is forked from this one.
  testing_fixtures::TestCa ca;
  auto node = quic_bulk::BulkNodeProcess::Start(ca.IssueLocalhost(), args.node_cpu);
  if (!node) {
    std::fprintf(stderr, "quic_bulk: %s\n", node.error().Text().c_str());
    return 1;
  }
  if (args.client_cpu && !quic_bulk::PinToCpu(*args.client_cpu)) {
    std::fprintf(stderr, "quic_bulk: cannot pin to processor %d\n", *args.client_cpu);
  }
  quic_bulk::TransferSpec spec;
  spec.node = *quic::UdpAddress::FromIpPort("127.0.0.1", (*node)->Port());
  spec.ca_pem = ca.CertPem();
  spec.bytes = args.mib << 20;

  // The clients take turns, so that a busy spell of the machine weighs on both alike.
  Best ours_best[2], ref_best[2];
  for (int d = 0; d < 2; ++d) {
    if (!(d == 0 ? args.up : args.down)) continue;
    spec.direction = d == 0 ? Direction::kUpload : Direction::kDownload;
    for (int run = 0; run < args.runs; ++run) {
      if (args.ours) ours_best[d].Take(quic_bulk::RunOurClient(spec), "ours", spec.direction);
      if (args.ngtcp2) {
        ref_best[d].Take(quic_bulk::RunNgtcp2Client(spec), "libngtcp2", spec.direction);
      }
    }
  }
  std::optional<TransferResult> ours[2] = {ours_best[0].result, ours_best[1].result};
  std::optional<TransferResult> ref[2] = {ref_best[0].result, ref_best[1].result};

  std::printf("quic_bulk: %llu MiB each way, one connection and stream, loopback, best of %d%s\n",
              static_cast<unsigned long long>(args.mib), args.runs,
              args.client_cpu ? ", pinned" : "");
  std::printf("  %-10s %-21s %-21s\n", "", "upload", "download");
  std::printf("  %-10s %8s   %9s   %8s   %9s\n", "client", "Gbit/s", "CPU s/GiB", "Gbit/s",
              "CPU s/GiB");
  if (args.ours) PrintRow("ours", ours[0], ours[1]);
  if (args.ngtcp2) PrintRow("libngtcp2", ref[0], ref[1]);
  auto missing = [&](const std::optional<TransferResult>* r) {
    return (args.up && !r[0]) || (args.down && !r[1]);
  };
  bool failed = (args.ours && missing(ours)) || (args.ngtcp2 && missing(ref));
  if (args.ours && args.ngtcp2) {
    auto ratio = [](const std::optional<TransferResult>& a,
                    const std::optional<TransferResult>& b) {
      char cell[64];
      if (!a || !b) return std::string("           -         ");
      std::snprintf(cell, sizeof cell, "%7.2fx   %8.2fx  ", Gbits(*a) / Gbits(*b),
                    CpuPerGib(*a) / CpuPerGib(*b));
      return std::string(cell);
    };
    std::printf("  %-10s %s %s\n", "ours/ref", ratio(ours[0], ref[0]).c_str(),
                ratio(ours[1], ref[1]).c_str());
  }
  return failed ? 1 : 0;
}
