#include "routerule/component/mmdb/mmdb.h"

#include <fcntl.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "routerule/log/log.h"
#include "sdk2/tunnel/event/event.h"

// The image the build embeds (see embedded_image.cpp.in); both symbols bound the same bytes.
extern "C" const std::uint8_t ostrand_geoip_image_begin[];
extern "C" const std::uint8_t ostrand_geoip_image_end[];

namespace tunnelcore::routerule::mmdb {
namespace {

// Writes all of `image` to `fd`.
Status WriteAllTo(int fd, std::span<const std::uint8_t> image) {
  std::size_t done = 0;
  while (done < image.size()) {
    ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failf("write: {}", std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

// libmaxminddb opens databases by path only. A sealed memory file keeps the image off the disk
// and unchangeable once opened; a temporary file, unlinked at once, serves where memfd is missing.
// An image the library refuses is refused as it is: only a memory file that cannot be opened by
// its path (no /proc) is tried again as a temporary file.
Result<std::unique_ptr<MMDB_s>> OpenImage(std::span<const std::uint8_t> image) {
  int status = MMDB_SUCCESS;
  auto open_path = [&status](const std::string& path) -> Result<std::unique_ptr<MMDB_s>> {
    auto db = std::make_unique<MMDB_s>();
    status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db.get());
    if (status != MMDB_SUCCESS) return Fail(MMDB_strerror(status));
    return db;
  };
  int fd = memfd_create("geoip-country", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd >= 0) {
    auto written = WriteAllTo(fd, image);
    if (written) {
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
      auto db = open_path("/proc/self/fd/" + std::to_string(fd));
      ::close(fd);
      if (db || status != MMDB_FILE_OPEN_ERROR) return db;
    } else {
      ::close(fd);
    }
  }
  const char* dir = std::getenv("TMPDIR");
  std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ostrand-geoip-XXXXXX";
  fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Failf("temporary file: {}", std::strerror(errno));
  auto written = WriteAllTo(fd, image);
  Result<std::unique_ptr<MMDB_s>> db =
      written ? open_path(path) : Result<std::unique_ptr<MMDB_s>>(std::unexpected(written.error()));
  ::unlink(path.c_str());
  ::close(fd);
  return db;
}

struct State {
  std::once_flag once;
  std::mutex mu;             // guards mmdb until `once` has run
  bool initialized = false;  // set by `once`; the reader never changes afterwards
  std::unique_ptr<Reader> mmdb;
};

State& TheState() {
  static State state;
  return state;
}

}  // namespace

Result<std::unique_ptr<Reader>> Reader::FromBytes(std::span<const std::uint8_t> image) {
  if (image.empty()) return Fail("empty database image");
  auto db = OpenImage(image);
  if (!db) return std::unexpected(db.error());
  return std::make_unique<Reader>(std::move(*db));
}

Reader::Reader(std::unique_ptr<MMDB_s> db) : db_(std::move(db)) {}

Reader::~Reader() { MMDB_close(db_.get()); }

std::string Reader::LookupCode(const IP& ip) const {
  sockaddr_storage storage{};
  if (ip.IsV4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(ip.V4());
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    std::memcpy(v6->sin6_addr.s6_addr, ip.bytes.data(), 16);
  }
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s result =
      MMDB_lookup_sockaddr(db_.get(), reinterpret_cast<const sockaddr*>(&storage), &mmdb_error);
  if (mmdb_error != MMDB_SUCCESS || !result.found_entry) return "";
  MMDB_entry_data_s data{};
  int status = MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr);
  if (status != MMDB_SUCCESS || !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return "";
  }
  return std::string(data.utf8_string, data.data_size);
}

std::string Reader::DatabaseType() const {
  return db_->metadata.database_type != nullptr ? db_->metadata.database_type : "";
}

std::span<const std::uint8_t> EmbeddedImage() {
  return {ostrand_geoip_image_begin,
          static_cast<std::size_t>(ostrand_geoip_image_end - ostrand_geoip_image_begin)};
}

Status LoadFromBytes(std::span<const std::uint8_t> image) {
  auto reader = Reader::FromBytes(image);
  if (!reader) return std::unexpected(reader.error());
  State& state = TheState();
  std::lock_guard lock(state.mu);
  if (state.initialized) return Fail("the country database is already in use");
  state.mmdb = std::move(*reader);
  return Ok();
}

std::unique_ptr<Reader> OpenOrReport(std::span<const std::uint8_t> image) {
  auto reader = Reader::FromBytes(image);
  if (reader) return std::move(*reader);
  // Ending the process here would leave the system proxy pointing at a dead listener; the host
  // is told instead, and GEOIP rules match nothing.
  std::string reason = fmt::format("Can't load embedded mmdb: {}", reader.error().Text());
  log::Errorln("%s", reason);
  event::TriggerEvent("rule_error", reason);
  return nullptr;
}

const Reader* Instance() {
  State& state = TheState();
  std::call_once(state.once, [&] {
    std::lock_guard lock(state.mu);
    state.initialized = true;
    if (state.mmdb) {
      log::Debugln("MMDB was pre-initialized by LoadFromBytes.");
      return;
    }
    log::Debugln("MMDB not pre-initialized, loading embedded data...");
    state.mmdb = OpenOrReport(EmbeddedImage());
    if (!state.mmdb) return;
    log::Debugln("Successfully loaded embedded MMDB data.");
  });
  return state.mmdb.get();
}

}  // namespace tunnelcore::routerule::mmdb
