#pragma once

#include <istream>
#include <string>

#include "mmdbgen/writer.h"

namespace mmdbgen {

// Reads a range file of the tor-geoipdb format into the writer: lines "first,last,CC" with the
// bounds as IPv4 integers (`ipv6` false) or IPv6 texts (`ipv6` true); "#" lines are comments and
// the unknown code "??" is skipped. IPv6 ranges inside ::/96 are skipped, that space being the
// IPv4 subtree. Returns the number of ranges taken, or -1 with `error` set on a malformed line.
long ReadTorRanges(std::istream& in, bool ipv6, Writer& writer, std::string* error);

}  // namespace mmdbgen
