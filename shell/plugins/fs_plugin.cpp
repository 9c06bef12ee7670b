/*
 * Carries out the page's file commands. Each call first resolves "path", optionally under a named
 * application folder, and keeps it only if it lands inside one of the folders allowed at that
 * moment. Reads go through ReadAll with a size limit and a regular-file check. Writes go through
 * WriteAtomically, which fills and syncs a hidden temporary file beside the target and then
 * renames it over the target.
 */
#include "fs_plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <cerrno>
#include <cstring>

#include "app_dirs.h"
#include "desktop/paths.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// Reads errno when called, so the message must be built right after the failing call.
std::string Errno(const std::string& what, const fs::path& p) {
  return what + " " + p.string() + ": " + std::strerror(errno);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over so the destructor does not close it a second time.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::expected<std::string, std::string> ReadAll(const fs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Errno("failed to open", p));
  struct stat st {};
  // Checking the open descriptor, not the path, means the file tested is the file read; folders
  // and devices are refused.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Errno("failed to read", p));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a file: " + p.string());
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("failed to read", p));
    }
    if (n == 0) break;
    // Checked before appending, so no more than kMaxFileBytes is held; a file of exactly that size
    // passes.
    if (out.size() + static_cast<size_t>(n) > FsPlugin::kMaxFileBytes) {
      return std::unexpected("file too large: " + p.string());
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<fs::path, std::string> FsPlugin::Resolve(const nlohmann::json& args) {
  auto path = TextArg(args, "path");
  if (!path) return std::unexpected(path.error());
  auto base = OptionalTextArg(args, "baseDir");
  if (!base) return std::unexpected(base.error());
  const std::string refused = "forbidden path: " + *path;
  fs::path candidate(*path);
  if (!base->empty()) {
    auto dir = AppDirByName(*base);
    if (!dir) return std::unexpected(dir.error());
    // With a baseDir the path must be relative: baseDir "AppConfig" and path "a/b.json" give the
    // config folder joined with "a/b.json". Without a baseDir the path must be absolute.
    if (candidate.is_absolute()) return std::unexpected(refused);
    candidate = *dir / candidate;
  } else if (!candidate.is_absolute()) {
    return std::unexpected(refused);
  }
  for (const auto& dir : options_.allowed_dirs()) {
    // The first allowed folder holding the resolved candidate wins, and the resolved path, not the
    // candidate, is returned.
    if (auto inside = desktop::ResolveInside(candidate, dir)) return *inside;
  }
  return std::unexpected(refused);
}

std::expected<void, std::string> FsPlugin::WriteAtomically(const fs::path& target,
                                                           std::string_view bytes) {
  if (bytes.size() > kMaxFileBytes) return std::unexpected("file too large: " + target.string());
  // For target "notes.txt" the template is ".notes.txt.XXXXXX" in the same folder, so the later
  // rename stays on one file system; mkstemp fills the Xs and creates the file.
  std::string templ = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX"));
  Fd fd(::mkstemp(templ.data()));
  if (fd.get() < 0) return std::unexpected(Errno("failed to write", target));
  const fs::path temp(templ);
  struct stat old {};
  // The rewritten file keeps the old one's permissions; a new one is the user's alone.
  const mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0600;
  // && stops at the first failure; fsync puts the data on disk before the rename makes it visible.
  const bool written =
      ::fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  // close can report a delayed write error, so its result counts too.
  const int closed = ::close(fd.release());
  if (!written || closed != 0) {
    const std::string err = Errno("failed to write", target);
    ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  if (options_.before_rename && !options_.before_rename(temp)) {
    return std::unexpected("failed to write " + target.string() + ": interrupted");
  }
  // rename replaces the target in one step; on failure the temporary file is removed.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const std::string err = Errno("failed to write", target);
    ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  return {};
}

PluginResult FsPlugin::Call(const std::string& command, const nlohmann::json& args) {
  auto path = Resolve(args);
  if (!path) return std::unexpected(path.error());
  if (command == "exists") {
    std::error_code ec;
    return fs::exists(*path, ec);
  }
  if (command == "read_text_file" || command == "read_file") {
    auto bytes = ReadAll(*path);
    if (!bytes) return std::unexpected(bytes.error());
    if (command == "read_file") {
      // read_file returns the bytes as Base64 text; read_text_file returns them as they are.
      return QByteArray::fromStdString(*bytes).toBase64().toStdString();
    }
    return *bytes;
  }
  if (command == "write_text_file") {
    auto contents = TextArg(args, "contents");
    if (!contents) return std::unexpected(contents.error());
    if (auto w = WriteAtomically(*path, *contents); !w) return std::unexpected(w.error());
    return nullptr;
  }
  if (command == "write_file") {
    auto data = TextArg(args, "data");
    if (!data) return std::unexpected(data.error());
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(*data),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::unexpected(std::string("argument `data` is not Base64"));
    if (auto w = WriteAtomically(*path, decoded.decoded.toStdString()); !w) {
      return std::unexpected(w.error());
    }
    return nullptr;
  }
  if (command == "mkdir") {
    const auto rec = args.find("recursive");
    if (rec != args.end() && !rec->is_boolean() && !rec->is_null()) {
      return std::unexpected(std::string("argument `recursive` must be a boolean"));
    }
    // Absent or null means not recursive; other non-booleans were refused above.
    const bool recursive = rec != args.end() && rec->is_boolean() && rec->get<bool>();
    std::error_code ec;
    if (recursive) {
      fs::create_directories(*path, ec);
    } else if (!fs::create_directory(*path, ec) && !ec) {
      ec = std::make_error_code(std::errc::file_exists);
    }
    if (ec) return std::unexpected("failed to create " + path->string() + ": " + ec.message());
    return nullptr;
  }
  return std::unexpected("plugin:fs|" + command + " not found");
}

}  // namespace shell
