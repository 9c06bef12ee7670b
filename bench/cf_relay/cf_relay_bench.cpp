// 1,000 relayed GETs of 1 KiB over HTTPS to a loopback server, beside the same requests through
// plain libcurl with a new handle each (same host override, same trust bundle, same server).
// Goal: per-request time within 1.2x the reference.
#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "cf_proxy/relay.h"
#include "cf_proxy/testing/http_test_server.h"
#include "desktop/log.h"
#include "testing/test_ca.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequests = 1000;
constexpr char kHost[] = "api.edge-bench.example";

// libcurl write callback that drops the body; returning size * n reports every byte as taken, and
// any other value would make curl_easy_perform fail with a write error.
std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// The bundle the relay builds for itself: the system store plus the test CA.
std::string WriteBundle() {
  std::string bundle;
  CURL* h = curl_easy_init();
  char* path = nullptr;
  // Asks libcurl for its built-in CA file path; when there is none, the bundle ends up holding the
  // test CA alone.
  if (curl_easy_getinfo(h, CURLINFO_CAINFO, &path) == CURLE_OK && path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    bundle = s.str();
  }
  curl_easy_cleanup(h);
  // The newlines keep the test CA's PEM block from running into the last certificate of the system
  // file.
  bundle += "\n" + testing_fixtures::SharedTestCa().CertPem() + "\n";
  std::string name = "/tmp/cf-relay-bench-XXXXXX";
  const int fd = mkstemp(name.data());
  (void)!write(fd, bundle.data(), bundle.size());
  close(fd);
  return name;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string body(1024, 'x');
  // Every request gets the same 200 answer with the 1 KiB body, so both clients fetch identical
  // bytes.
  auto server = edge_testing::HttpTestServer::Https({kHost}, [&](const edge_testing::
                                                                     RecordedRequest&) {
    return edge_testing::CannedResponse{200, {{"Content-Type", "application/json"}}, body, false};
  });
  const std::string url = fmt::format("https://{}:{}/v1/data", kHost, server->Port());
  const std::string bundle = WriteBundle();

  cf_proxy::RelaySettings settings;
  settings.extra_root_pems = {testing_fixtures::SharedTestCa().CertPem()};

  // One warm-up of each, then alternating rounds so drift hits both alike.
  double relay_s = 0, plain_s = 0;
  int failures = 0;
  for (int i = 0; i < kRequests + 1; ++i) {
    auto t0 = Clock::now();
    auto r =
        cf_proxy::CfProxyRequest({url, "127.0.0.1", "GET", std::nullopt, std::nullopt}, settings);
    auto t1 = Clock::now();
    if (!r) ++failures;

    CURL* h = curl_easy_init();
    // CURLOPT_RESOLVE entries take the form host:port:address.
    const std::string resolve_entry = fmt::format("{}:{}:127.0.0.1", kHost, server->Port());
    curl_slist* resolve = curl_slist_append(nullptr, resolve_entry.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str());
    // An empty proxy string makes libcurl ignore proxy environment variables, so the reference
    // goes straight to the server.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
    if (curl_easy_perform(h) != CURLE_OK) ++failures;
    curl_easy_cleanup(h);
    curl_slist_free_all(resolve);
    // t2 is taken after cleanup, so the plain time includes creating and tearing down the handle
    // and its resolve list.
    auto t2 = Clock::now();
    // Warm-up times are skipped, but failures in the warm-up round were already counted.
    if (i == 0) continue;
    relay_s += std::chrono::duration<double>(t1 - t0).count();
    plain_s += std::chrono::duration<double>(t2 - t1).count();
  }
  unlink(bundle.c_str());
  // For example, relay_s of 1.5 s over 1000 requests gives 1.5 ms per request.
  const double relay_ms = relay_s * 1000 / kRequests;
  const double plain_ms = plain_s * 1000 / kRequests;
  std::printf("cf_relay: %d GETs of 1 KiB over HTTPS on loopback, %d failures\n", kRequests,
              failures);
  std::printf("  relay %.3f ms per request, plain libcurl %.3f ms, ratio %.3f (goal <= 1.2): %s\n",
              relay_ms, plain_ms, relay_ms / plain_ms,
              relay_ms / plain_ms <= 1.2 ? "goal met" : "goal MISSED");
  // Exits 0 whether the goal was met or requests failed; the outcome is only printed.
  return 0;
}
