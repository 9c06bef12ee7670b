#include "program/demo_settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "cbridge/units_bridge.h"
#include "cloudflare_ip/candidates.h"
#include "sdk2/tunnel/tunnel_manager.h"

namespace startup::demo {
namespace {

// A CA certificate is well under this; anything larger is not the build's file.
constexpr std::uintmax_t kMaxCaFileSize = 64 * 1024;
constexpr const char* kDebuggingVariable = "QTWEBENGINE_REMOTE_DEBUGGING";

// Accepts one to five digits worth 1 to 65535; five digits keep the value at most 99999, so it
// cannot overflow. "08080" passes as 8080, "0" fails.
bool IsPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value > 0 && value <= 65535;
}

std::expected<std::string, std::string> ReadCa(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected("demo CA " + path.string() + ": " + ec.message());
  // An empty or oversized file is rejected before it is opened.
  if (size == 0 || size > kMaxCaFileSize) {
    return std::unexpected("demo CA " + path.string() + ": not a certificate file");
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Reaching end of file is normal; any other stream failure is an error.
  if (!in && !in.eof()) return std::unexpected("demo CA " + path.string() + ": cannot read");
  return text.str();
}

void TrustInTunnels(const std::string& ca_pem) {
  tunnelcore::tunnel::ReplaceDefaultTunnelFactory(
      tunnelcore::tunnel::RealTunnelFactory({.extra_root_pems = {ca_pem}}));
}

void TrustInDiagnostics(const std::string& ca_pem) {
  tunnelcore::cbridge::DiagnosticsSettings settings;
  settings.extra_root_pems = {ca_pem};
  tunnelcore::cbridge::ReplaceDiagnosticsSettings(std::move(settings));
}

}  // namespace

std::filesystem::path CaFile() { return VELKORA_DEMO_CA_FILE; }

void KeepDebuggingOnLoopback() {
  unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  const char* value = std::getenv(kDebuggingVariable);
  if (!value) return;
  std::string_view text(value);
  // "port" or "address:port": whatever address was named, the port is only offered on loopback.
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    text = text.substr(colon + 1);
  }
  if (!IsPort(text)) {
    unsetenv(kDebuggingVariable);
    return;
  }
  const std::string loopback = "127.0.0.1:" + std::string(text);
  setenv(kDebuggingVariable, loopback.c_str(), 1);
}

std::expected<void, std::string> Apply() {
  // This runs before the CA is read, so a failed read still leaves the candidates loopback-only.
  cloudflare_ip::SetCandidateTables({.builtin_ips = {"127.0.0.1"}, .ranges = {}});
  auto ca = ReadCa(CaFile());
  if (!ca) return std::unexpected(ca.error());
  TrustInTunnels(*ca);
  TrustInDiagnostics(*ca);
  return {};
}

}  // namespace startup::demo
