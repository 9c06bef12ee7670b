// Builds the country database the rule engine embeds: the tor-geoipdb country ranges when given,
// then the derived labels.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "labels.h"
#include "mmdbgen/writer.h"
#include "tor_ranges.h"

namespace {

// Exit status 2 marks a usage error, distinct from 1 for failures while reading, building or
// writing.
int Usage() {
  std::fprintf(stderr, "usage: mmdbgen --out FILE [--geoip FILE] [--geoip6 FILE] [--epoch N]\n");
  return 2;
}

// Feeds one range file into the writer and reports the count on stderr. It returns false, after
// printing why, on a file that cannot be opened or has a malformed line.
bool ReadFile(const std::string& path, bool ipv6, mmdbgen::Writer& writer) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "mmdbgen: cannot open %s\n", path.c_str());
    return false;
  }
  std::string error;
  long taken = mmdbgen::ReadTorRanges(in, ipv6, writer, &error);
  if (taken < 0) {
    std::fprintf(stderr, "mmdbgen: %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  std::fprintf(stderr, "mmdbgen: %ld ranges from %s\n", taken, path.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, geoip, geoip6;
  unsigned long long epoch = 0;
  // Every option takes a value, so arguments are consumed in pairs, and a trailing option without
  // a value or an unknown option is a usage error. std::stoull throws on a non-numeric --epoch,
  // which ends the program.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--out")
      out = value;
    else if (arg == "--geoip")
      geoip = value;
    else if (arg == "--geoip6")
      geoip6 = value;
    else if (arg == "--epoch")
      epoch = std::stoull(value);
    else
      return Usage();
  }
  if (out.empty()) return Usage();
  // Without --epoch the newest input's time stamp, so the same inputs give the same bytes.
  if (epoch == 0) {
    // Inputs that are not given or cannot be stat'ed are ignored. If none yields a time, epoch
    // stays 0, and Build writes it as 1.
    for (const std::string& in : {geoip, geoip6}) {
      struct stat st {};
      if (!in.empty() && stat(in.c_str(), &st) == 0) {
        epoch = std::max<unsigned long long>(epoch, static_cast<unsigned long long>(st.st_mtime));
      }
    }
  }
  mmdbgen::Writer writer("GeoLite2-Country", "Country ranges and derived labels");
  // IPv6 first: IPv4 ranges are more specific networks of the same tree.
  if (!geoip6.empty() && !ReadFile(geoip6, true, writer)) return 1;
  if (!geoip.empty() && !ReadFile(geoip, false, writer)) return 1;
  for (const auto& [cidr, label] : mmdbgen::DerivedLabels()) {
    auto net = mmdbgen::Network::Parse(cidr);
    // A label text that does not parse stops the run rather than silently dropping that network.
    if (!net) {
      std::fprintf(stderr, "mmdbgen: bad label network %.*s\n", static_cast<int>(cidr.size()),
                   cidr.data());
      return 1;
    }
    writer.Insert(*net, label);
  }
  // An empty image is Build's only failure signal: node numbers plus data offsets no longer fit in
  // 28 bits.
  auto image = writer.Build(epoch);
  if (image.empty()) {
    std::fprintf(stderr, "mmdbgen: the tree is too large for 28-bit records\n");
    return 1;
  }
  // The image is written to out.tmp and renamed over out, so out is only ever replaced by a
  // complete image.
  std::string tmp = out + ".tmp";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    if (!file) {
      std::fprintf(stderr, "mmdbgen: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::fprintf(stderr, "mmdbgen: cannot write %s\n", out.c_str());
    return 1;
  }
  std::fprintf(stderr, "mmdbgen: %zu bytes to %s\n", image.size(), out.c_str());
  return 0;
}
