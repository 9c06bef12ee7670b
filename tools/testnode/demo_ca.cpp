/*
 * Loads the demo authority from a directory or makes and stores a new one. LoadOrRenewDemoCa holds
 * an exclusive flock on the directory's .lock file for its whole run, reads both PEM files with a
 * size bound, keeps them while GnuTLS reads an end time more than kDemoCaMinimumLife away, and
 * otherwise writes a fresh pair, each file through a temporary file, fsync and rename.
 */
#include "demo_ca.h"

#include <fcntl.h>
#include <gnutls/x509.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace testnode {
namespace {

constexpr const char* kCertFile = "demo-ca.pem";
constexpr const char* kKeyFile = "demo-ca-key.pem";
// Certificates and keys are a few hundred bytes; anything far larger is not ours.
constexpr std::uintmax_t kMaxPemSize = 64 * 1024;

class FileLock {
 public:
  // flock with LOCK_EX blocks until no other holder is left; closing the descriptor in the
  // destructor releases it. A failed open or lock leaves fd_ at -1, which Held reports.
  explicit FileLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::optional<std::string> ReadPem(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A missing file, an empty one or one over kMaxPemSize counts as unreadable, so the caller makes
  // a new authority.
  if (ec || size == 0 || size > kMaxPemSize) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A read that stopped before end of file, as after a failed open, leaves the stream failed
  // without eof.
  if (!in && !in.eof()) return std::nullopt;
  return text.str();
}

// Seconds since the epoch at which the certificate ends; nothing when it does not parse.
std::optional<std::time_t> Expiration(const std::string& cert_pem) {
  gnutls_x509_crt_t crt;
  if (gnutls_x509_crt_init(&crt) < 0) return std::nullopt;
  gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(cert_pem.data())),
                       static_cast<unsigned>(cert_pem.size())};
  std::optional<std::time_t> end;
  if (gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_PEM) >= 0) {
    end = gnutls_x509_crt_get_expiration_time(crt);
  }
  // Deinit runs whether or not the import parsed.
  gnutls_x509_crt_deinit(crt);
  return end;
}

bool WriteAtomically(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  const auto tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  // A short write or a failed fsync counts as failure, so a partial file never gets renamed over
  // the old one.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  // rename replaces path in one step: a reader sees the old file or the whole new one.
  if (written) std::filesystem::rename(tmp, path, ec);
  if (!written || ec) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace

std::expected<testing_fixtures::TestCa, std::string> LoadOrRenewDemoCa(
    const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot make " + dir.string() + ": " + ec.message());
  const FileLock lock(dir / ".lock");
  if (!lock.Held()) return std::unexpected("cannot lock " + (dir / ".lock").string());

  const auto cert = ReadPem(dir / kCertFile);
  const auto key = ReadPem(dir / kKeyFile);
  if (cert && key) {
    const auto end = Expiration(*cert);
    const auto life = std::chrono::duration_cast<std::chrono::seconds>(kDemoCaMinimumLife).count();
    // kDemoCaMinimumLife of six hours is 21600 seconds: a certificate ending 5 hours from now
    // leaves 18000, not more, so a new pair is made.
    if (end && *end - std::time(nullptr) > life) {
      return testing_fixtures::TestCa(testing_fixtures::KeyPair{*cert, *key});
    }
  }
  testing_fixtures::TestCa made;
  // The key first: a reader that finds a new certificate always finds its key.
  if (!WriteAtomically(dir / kKeyFile, made.KeyPem(), 0600) ||
      !WriteAtomically(dir / kCertFile, made.CertPem(), 0644)) {
    return std::unexpected("cannot write the demo CA to " + dir.string());
  }
  return made;
}

}  // namespace testnode
