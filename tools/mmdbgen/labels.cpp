/*
 * Holds the fixed list of CIDR texts and their labels, built once on first call as a
 * function-local static, so the returned reference stays valid for the whole program. mmdbgen
 * stops if any text here fails Network::Parse.
 */
#include "labels.h"

namespace mmdbgen {

const std::vector<std::pair<std::string_view, std::string_view>>& DerivedLabels() {
  static const std::vector<std::pair<std::string_view, std::string_view>> labels = {
      {"10.0.0.0/8", "PRIVATE"},          {"172.16.0.0/12", "PRIVATE"},
      {"192.168.0.0/16", "PRIVATE"},      {"fc00::/7", "PRIVATE"},
      {"173.245.48.0/20", "CLOUDFLARE"},  {"103.21.244.0/22", "CLOUDFLARE"},
      {"103.22.200.0/22", "CLOUDFLARE"},  {"103.31.4.0/22", "CLOUDFLARE"},
      {"141.101.64.0/18", "CLOUDFLARE"},  {"108.162.192.0/18", "CLOUDFLARE"},
      {"190.93.240.0/20", "CLOUDFLARE"},  {"188.114.96.0/20", "CLOUDFLARE"},
      {"197.234.240.0/22", "CLOUDFLARE"}, {"198.41.128.0/17", "CLOUDFLARE"},
      {"162.158.0.0/15", "CLOUDFLARE"},   {"104.16.0.0/13", "CLOUDFLARE"},
      {"104.24.0.0/14", "CLOUDFLARE"},    {"172.64.0.0/13", "CLOUDFLARE"},
      {"131.0.72.0/22", "CLOUDFLARE"},
  };
  return labels;
}

}  // namespace mmdbgen
