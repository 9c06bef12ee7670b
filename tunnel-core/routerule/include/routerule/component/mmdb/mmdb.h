#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "pkg/error.h"
#include "routerule/constant/ip.h"

struct MMDB_s;

namespace tunnelcore::routerule::mmdb {

// A country database in MaxMind DB format, opened from bytes in memory. Lookups are read-only and
// may run from many threads at once.
class Reader {
 public:
  // Opens the image; it must stay alive as long as the reader.
  static Result<std::unique_ptr<Reader>> FromBytes(std::span<const std::uint8_t> image);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The record's country.iso_code, or the empty text when the address is not in the database or
  // the lookup fails. IPv4-mapped addresses are looked up as IPv4.
  std::string LookupCode(const IP& ip) const;
  std::string DatabaseType() const;

  // Takes an opened database.
  explicit Reader(std::unique_ptr<MMDB_s> db);

 private:
  std::unique_ptr<MMDB_s> db_;
};

// The embedded database, opened on the first call; none when it cannot be opened, which is
// reported once (standard output and a "rule_error" event) and makes GEOIP tests fail to match.
const Reader* Instance();

// Opens an image as Instance() does: on failure writes "Can't load embedded mmdb: <reason>" to
// the rule log, emits it as "rule_error", and returns none.
std::unique_ptr<Reader> OpenOrReport(std::span<const std::uint8_t> image);

// Opens `image` as the database Instance() returns, when called before the first Instance().
Status LoadFromBytes(std::span<const std::uint8_t> image);

// The embedded image (empty when the program was built without one).
std::span<const std::uint8_t> EmbeddedImage();

}  // namespace tunnelcore::routerule::mmdb
