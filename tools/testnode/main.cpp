// The test node as a program, for the demo and for tests that drive whole processes:
//
//   testnode --port 4443 --token demo-token --dir build/default/demo [--ca build/default/demo-ca]
//
// serves "wss" on 127.0.0.1:<port> over TCP and "quic" on the same port number over UDP (the
// built-in obfuscation key). Its certificate (IP name 127.0.0.1) comes from a CA made at start,
// or with --ca from the one kept in that folder (made or renewed there when needed); the CA
// certificate goes to <dir>/demo-ca.pem, the node's own pair to <dir>/node-cert.pem and
// <dir>/node-key.pem, so a client can be told what to trust. Targets are dialled on loopback only,
// always. Counts (connections, bytes and targets per protocol) are rewritten to <dir>/stats.json
// about once a second and printed when they change. SIGINT or SIGTERM ends it.
#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demo_ca.h"
#include "testing/test_ca.h"
#include "testnode/quic_tunnel_node.h"
#include "testnode/ws_node.h"

namespace {

struct Args {
  std::uint16_t port = 0;
  std::vector<std::string> tokens;
  std::filesystem::path dir = ".";
  std::optional<std::filesystem::path> ca_dir;
};

int Usage(const std::string& why) {
  std::fprintf(stderr, "testnode: %s\nusage: testnode --port N --token T --dir DIR [--ca CADIR]\n",
               why.c_str());
  return 2;
}

bool ParseArgs(int argc, char** argv, Args& args, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      error = fmt::format("{} needs a value", flag);
      return false;
    }
    const std::string_view value = argv[++i];
    if (flag == "--port") {
      unsigned v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || end != value.data() + value.size() || v == 0 || v > 65535) {
        error = fmt::format("--port: not a port: {}", value);
        return false;
      }
      args.port = static_cast<std::uint16_t>(v);
    } else if (flag == "--token") {
      if (value.empty()) {
        error = "--token: empty";
        return false;
      }
      args.tokens.emplace_back(value);
    } else if (flag == "--dir") {
      args.dir = std::string(value);
    } else if (flag == "--ca") {
      args.ca_dir = std::filesystem::path(std::string(value));
    } else {
      error = fmt::format("unknown flag {}", flag);
      return false;
    }
  }
  if (args.port == 0) error = "--port is needed";
  if (args.tokens.empty()) error = "--token is needed";
  // The node classes check one token each; more than one would be silently ignored.
  if (args.tokens.size() > 1) error = "one --token for now";
  return error.empty();
}

bool WriteFile(const std::filesystem::path& path, const std::string& text) {
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!(out << text)) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string Targets(const std::map<std::string, std::uint64_t>& targets) {
  std::string out = "{";
  for (const auto& [target, count] : targets) {
    if (out.size() > 1) out += ",";
    out += fmt::format("{}:{}", JsonString(target), count);
  }
  return out + "}";
}

std::string StatsJson(const testnode::WsNode& wss, const testnode::QuicTunnelNode& quic) {
  std::map<std::string, std::uint64_t> ws_targets;
  const auto seen = wss.Seen();
  for (const auto& s : seen) {
    if (s.connect_address) ws_targets[fmt::format("{}:{}", *s.connect_address, s.connect_port)]++;
  }
  const auto q = quic.Stats();
  std::map<std::string, std::uint64_t> quic_targets;
  for (const auto& c : q.connects) quic_targets[fmt::format("{}:{}", c.address, c.port)]++;
  return fmt::format(
      "{{\"wss\":{{\"connections\":{},\"targets\":{}}},"
      "\"quic\":{{\"auth_attempts\":{},\"auth_accepted\":{},\"echoes\":{},\"relays_opened\":{},"
      "\"bytes_to_target\":{},\"bytes_to_client\":{},\"targets\":{}}}}}",
      seen.size(), Targets(ws_targets), q.auth_attempts, q.auth_accepted, q.echoes, q.relays_opened,
      q.relayed_to_target, q.relayed_to_client, Targets(quic_targets));
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  std::string error;
  if (!ParseArgs(argc, argv, args, error)) return Usage(error);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before any thread starts, so only the wait below takes them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::optional<testing_fixtures::TestCa> kept;
  if (args.ca_dir) {
    auto loaded = testnode::LoadOrRenewDemoCa(*args.ca_dir);
    if (!loaded) {
      std::fprintf(stderr, "testnode: %s\n", loaded.error().c_str());
      return 1;
    }
    kept = std::move(*loaded);
  }
  std::error_code ec;
  std::filesystem::create_directories(args.dir, ec);
  const testing_fixtures::TestCa ca = kept ? std::move(*kept) : testing_fixtures::TestCa();
  const auto pair = ca.IssueServer({"127.0.0.1", "localhost"});
  if (!WriteFile(args.dir / "demo-ca.pem", ca.CertPem()) ||
      !WriteFile(args.dir / "node-cert.pem", pair.cert_pem) ||
      !WriteFile(args.dir / "node-key.pem", pair.key_pem)) {
    std::fprintf(stderr, "testnode: cannot write the certificates to %s\n", args.dir.c_str());
    return 1;
  }

  testnode::WsNodeOptions ws_options;
  ws_options.tls = true;
  ws_options.port = args.port;
  ws_options.accepted_token = args.tokens.front();
  ws_options.cert_pem = pair.cert_pem;
  ws_options.key_pem = pair.key_pem;
  auto wss = testnode::WsNode::Start(ws_options);
  if (!wss) {
    std::fprintf(stderr, "testnode: wss: %s\n", wss.error().Text().c_str());
    return 1;
  }
  testnode::QuicTunnelNodeOptions quic_options;
  quic_options.token = args.tokens.front();
  quic_options.quic.port = args.port;
  quic_options.quic.cert_pem = pair.cert_pem;
  quic_options.quic.key_pem = pair.key_pem;
  auto quic = testnode::QuicTunnelNode::Start(quic_options);
  if (!quic) {
    std::fprintf(stderr, "testnode: quic: %s\n", quic.error().Text().c_str());
    return 1;
  }
  std::printf("testnode: wss://127.0.0.1:%u and quic://127.0.0.1:%u, CA in %s\n", args.port,
              args.port, (args.dir / "demo-ca.pem").c_str());
  std::fflush(stdout);

  std::string last;
  const timespec tick{1, 0};
  while (sigtimedwait(&stop_signals, nullptr, &tick) < 0) {
    auto now = StatsJson(**wss, **quic);
    if (now == last) continue;
    last = std::move(now);
    WriteFile(args.dir / "stats.json", last + "\n");
    std::printf("testnode: %s\n", last.c_str());
    std::fflush(stdout);
  }
  std::printf("testnode: stopping\n");
  return 0;
}
