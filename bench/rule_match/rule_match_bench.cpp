// Matches per second of the rule provider at 1k, 10k and 100k rules of a realistic mix, beside a
// plain first-match scan of the same list; and the time and memory of loading each list.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "routerule/log/log.h"
#include "routerule/provider.h"

namespace {

using tunnelcore::Clock;
using tunnelcore::Result;
using tunnelcore::routerule::IP;

// Every name resolves at once, so the figures measure matching, not the network.
class InstantResolver final : public tunnelcore::routerule::Resolver {
 public:
  Result<std::vector<IP>> LookupIP(const std::string& host, Clock::time_point) override {
    std::uint32_t h = static_cast<std::uint32_t>(std::hash<std::string>{}(host));
    return std::vector<IP>{IP::FromV4(0x01000000u | (h & 0x00FFFFFFu))};
  }
};

std::string Label(std::mt19937& rng) {
  static const char* kParts[] = {"cdn",  "api",  "img",  "static", "video",
                                 "mail", "shop", "news", "cloud",  "game",
                                 "data", "app",  "web",  "media",  "auth"};
  std::string s = kParts[rng() % 15];
  s += std::to_string(rng() % 100000);
  return s;
}

struct List {
  std::string text;
  std::vector<std::string> hit_hosts;  // names some rule matches
};

// Roughly the shape of published lists: mostly suffixes, then full names, networks and a few
// keywords, ports and processes; a GEOIP rule and the catch-all at the end.
List MakeList(std::size_t n, std::mt19937& rng) {
  static const char* kTlds[] = {"com", "net", "org", "cn", "io", "jp"};
  List list;
  std::size_t body = n - 2;
  for (std::size_t i = 0; i < body; ++i) {
    std::string domain = Label(rng) + "." + kTlds[rng() % 6];
    unsigned k = rng() % 100;
    std::string adapter = (rng() % 2) != 0 ? "DIRECT" : "PROXY";
    if (i < 8) {
      list.text += "DST-PORT," + std::to_string(10000 + i) + "," + adapter + "\n";
    } else if (i < 12) {
      list.text += "PROCESS-NAME,app" + std::to_string(i) + ".exe," + adapter + "\n";
    } else if (k < 62) {
      list.text += "DOMAIN-SUFFIX," + domain + "," + adapter + "\n";
      if (rng() % 8 == 0) list.hit_hosts.push_back("www." + domain);
    } else if (k < 80) {
      list.text += "DOMAIN," + domain + "," + adapter + "\n";
      if (rng() % 8 == 0) list.hit_hosts.push_back(domain);
    } else if (k < 83) {
      list.text += "DOMAIN-KEYWORD," + Label(rng) + "," + adapter + "\n";
    } else {
      list.text += "IP-CIDR," + std::to_string(1 + rng() % 223) + "." +
                   std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + ".0/" +
                   std::to_string(16 + rng() % 9) + "," + adapter + ",no-resolve\n";
    }
  }
  list.text += "GEOIP,CN,DIRECT\nMATCH,PROXY\n";
  return list;
}

template <typename F>
double NanosPerCall(std::size_t calls, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < calls; ++i) f(i);
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(calls);
}

}  // namespace

int main() {
  tunnelcore::routerule::log::SetWriter([](std::string_view) {});
  std::printf("%-8s %12s %12s %14s %14s %8s %10s %10s\n", "rules", "indexed ns", "linear ns",
              "indexed /s", "linear /s", "speedup", "load ms", "load MiB");
  double base_cost = 0;
  for (std::size_t n : {1000u, 10000u, 100000u}) {
    std::mt19937 rng(static_cast<unsigned>(n));
    List list = MakeList(n, rng);
    tunnelcore::routerule::ProviderOptions options;
    options.resolver = std::make_shared<InstantResolver>();
    std::size_t heap_before = mallinfo2().uordblks;
    auto load_start = std::chrono::steady_clock::now();
    auto provider = tunnelcore::routerule::NewRuleProvider(list.text, options);
    double load_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - load_start)
            .count();
    std::size_t heap_after = mallinfo2().uordblks;
    if (!provider) {
      std::fprintf(stderr, "load failed: %s\n", provider.error().Text().c_str());
      return 1;
    }
    // Half the targets meet a rule of the list, half fall through to GEOIP and the catch-all.
    std::vector<std::string> targets;
    for (std::size_t i = 0; i < 512; ++i) {
      if (i % 2 == 0 && !list.hit_hosts.empty()) {
        targets.push_back(list.hit_hosts[rng() % list.hit_hosts.size()]);
      } else {
        targets.push_back(Label(rng) + ".example");
      }
    }
    std::size_t sink = 0;
    const auto& p = **provider;
    double indexed = NanosPerCall(200000, [&](std::size_t i) {
      sink += p.MatchNetworkRequest(targets[i % targets.size()]).adapter.size();
    });
    std::size_t linear_calls = std::max<std::size_t>(300, 20000000 / n);
    double linear = NanosPerCall(linear_calls, [&](std::size_t i) {
      sink += p.MatchLinear(targets[i % targets.size()]).adapter.size();
    });
    if (n == 1000) base_cost = indexed;
    std::printf("%-8zu %12.0f %12.0f %14.0f %14.0f %7.1fx %10.1f %10.1f\n", n, indexed, linear,
                1e9 / indexed, 1e9 / linear, linear / indexed, load_ms,
                static_cast<double>(heap_after - heap_before) / (1024.0 * 1024.0));
    if (n == 100000) {
      std::printf(
          "cost at 100k rules / cost at 1k rules: %.2f (goal: within 2x); %.0f ns per "
          "match (goal: under 1000 ns)\n",
          indexed / base_cost, indexed);
    }
    if (sink == 0) std::printf(" ");
  }
  return 0;
}
