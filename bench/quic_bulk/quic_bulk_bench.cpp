// One connection, one stream, a bulk upload and download to the test node on loopback: our
// client beside the reference client on libngtcp2, as Gbit/s and CPU seconds per GiB.
//
//   quic_bulk_bench [--mib N] [--runs R] [--pin CLIENT_CPU,NODE_CPU] [--only ours|ngtcp2]
//
// N MiB each way (default 1024); the best of R runs; --pin puts the client and the node on one
// processor each. CPU time is the client process's own: the node runs in a child process.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "bench/quic_bulk/bulk_clients.h"
#include "bench/quic_bulk/bulk_node.h"

namespace {

using quic_bulk::Direction;
using quic_bulk::TransferResult;

struct Args {
  std::uint64_t mib = 1024;
  int runs = 1;
  std::optional<int> client_cpu, node_cpu;
  bool ours = true, ngtcp2 = true;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: quic_bulk_bench [--mib N] [--runs R] [--pin CLIENT_CPU,NODE_CPU] "
               "[--only ours|ngtcp2]\n");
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

// The fastest of the runs; nothing when one failed.
std::optional<TransferResult> Best(TransferResult (*run)(const quic_bulk::TransferSpec&),
                                   const quic_bulk::TransferSpec& spec, int runs,
                                   const char* label) {
  std::optional<TransferResult> best;
  for (int i = 0; i < runs; ++i) {
    TransferResult r = run(spec);
    if (!r.error.empty()) {
      std::fprintf(stderr, "%s %s: %s\n", label,
                   spec.direction == Direction::kUpload ? "upload" : "download", r.error.c_str());
      return std::nullopt;
    }
    if (!best || r.seconds < best->seconds) best = r;
  }
  return best;
}

void PrintRow(const char* name, const std::optional<TransferResult>& up,
              const std::optional<TransferResult>& down) {
  auto cell = [](const std::optional<TransferResult>& r) {
    char b[64];
    if (!r) return std::string("        failed       ");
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

  std::optional<TransferResult> ours[2], ref[2];
  for (int d = 0; d < 2; ++d) {
    spec.direction = d == 0 ? Direction::kUpload : Direction::kDownload;
    if (args.ours) ours[d] = Best(&quic_bulk::RunOurClient, spec, args.runs, "ours");
    if (args.ngtcp2) ref[d] = Best(&quic_bulk::RunNgtcp2Client, spec, args.runs, "libngtcp2");
  }

  std::printf("quic_bulk: %llu MiB each way, one connection and stream, loopback, best of %d%s\n",
              static_cast<unsigned long long>(args.mib), args.runs,
              args.client_cpu ? ", pinned" : "");
  std::printf("  %-10s %-21s %-21s\n", "", "upload", "download");
  std::printf("  %-10s %8s   %9s   %8s   %9s\n", "client", "Gbit/s", "CPU s/GiB", "Gbit/s",
              "CPU s/GiB");
  if (args.ours) PrintRow("ours", ours[0], ours[1]);
  if (args.ngtcp2) PrintRow("libngtcp2", ref[0], ref[1]);
  bool failed = (args.ours && (!ours[0] || !ours[1])) || (args.ngtcp2 && (!ref[0] || !ref[1]));
  if (args.ours && args.ngtcp2 && !failed) {
    std::printf("  %-10s %7.2fx   %8.2fx   %7.2fx   %8.2fx\n", "ours/ref",
                Gbits(*ours[0]) / Gbits(*ref[0]), CpuPerGib(*ours[0]) / CpuPerGib(*ref[0]),
                Gbits(*ours[1]) / Gbits(*ref[1]), CpuPerGib(*ours[1]) / CpuPerGib(*ref[1]));
  }
  return failed ? 1 : 0;
}
