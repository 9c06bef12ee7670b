#include "shell/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QtEndian>
#include <nlohmann/json.hpp>

namespace shell {
namespace {

constexpr int kConnectTimeoutMs = 2000;
// A running instance that is still starting (web engine, page) answers once its event loop
// runs: a second or two on an idle machine, far longer on a crowded one. One that ends closes
// the connection, which ends the wait at once, so this bound only limits how long a start waits
// on an instance that hangs.
constexpr int kAnswerTimeoutMs = 180000;
// The lock is held only while a start looks for a listener and starts listening; a holder that
// ended leaves a stale lock, which is taken over at once.
constexpr int kLockTimeoutMs = 60000;

// $XDG_RUNTIME_DIR when it is an absolute folder; else /tmp/<id>-<uid>, made 0700 and checked to
// be ours alone.
std::string RuntimeDir(const std::string& id) {
  QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && runtime.startsWith('/') &&
      QDir(QString::fromLocal8Bit(runtime)).exists()) {
    return runtime.toStdString();
  }
  std::string dir = "/tmp/" + id + "-" + std::to_string(getuid());
  mkdir(dir.c_str(), 0700);
  struct stat info {};
  if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
      (info.st_mode & 077) != 0) {
    return {};
  }
  return dir;
}

QByteArray Frame(const std::vector<std::string>& args, const std::string& cwd) {
  nlohmann::json message = {{"args", args}, {"cwd", cwd}};
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  QByteArray frame(4, '\0');
  qToBigEndian<quint32>(static_cast<quint32>(text.size()), frame.data());
  frame.append(text.data(), static_cast<qsizetype>(text.size()));
  return frame;
}

bool SameUser(QLocalSocket* socket) {
  struct ucred peer {};
  socklen_t length = sizeof(peer);
  return getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                    &length) == 0 &&
         peer.uid == getuid();
}

}  // namespace

SingleInstance::SingleInstance(std::string id, QObject* parent)
    : QObject(parent), id_(std::move(id)), dir_(RuntimeDir(id_)) {}

SingleInstance::~SingleInstance() = default;

std::string SingleInstance::SocketPath() const { return dir_ + "/" + id_ + ".sock"; }

SingleInstance::Role SingleInstance::Acquire(const std::vector<std::string>& args,
                                             const std::string& cwd, Handler handler) {
  // No private folder: run on our own rather than not at all.
  if (dir_.empty()) return Role::kPrimary;
  QLockFile lock(QString::fromStdString(dir_ + "/" + id_ + ".lock"));
  lock.setStaleLockTime(0);
  if (!lock.tryLock(kLockTimeoutMs)) return Role::kPrimary;

  QString path = QString::fromStdString(SocketPath());
  QLocalSocket client;
  client.connectToServer(path);
  if (client.waitForConnected(kConnectTimeoutMs)) {
    // Somebody listens: taking over its socket would leave two instances running. Later starts
    // find it as this one did, so they need not wait for its answer to us.
    lock.unlock();
    client.write(Frame(args, cwd));
    bool sent = client.waitForBytesWritten(kAnswerTimeoutMs);
    // The running instance answers one byte once it took the message.
    bool taken = sent && client.waitForReadyRead(kAnswerTimeoutMs) && client.read(1) == "1";
    return taken ? Role::kHandedOver : Role::kUnanswered;
  }

  handler_ = std::move(handler);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  server_->setMaxPendingConnections(8);
  QLocalServer::removeServer(path);
  if (!server_->listen(path)) {
    server_.reset();
    return Role::kPrimary;
  }
  connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::Accept);
  return Role::kPrimary;
}

void SingleInstance::Accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!SameUser(socket)) {
      socket->abort();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { Read(socket); });
    if (socket->bytesAvailable() > 0) Read(socket);
  }
}

void SingleInstance::Read(QLocalSocket* socket) {
  if (socket->bytesAvailable() < 4) return;
  QByteArray head = socket->peek(4);
  quint32 length = qFromBigEndian<quint32>(head.constData());
  if (length > kMaxMessageBytes) {
    socket->abort();
    return;
  }
  if (socket->bytesAvailable() < 4 + static_cast<qint64>(length)) return;
  socket->read(4);
  QByteArray body = socket->read(length);
  auto message = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  std::vector<std::string> args;
  std::string cwd;
  bool ok = message.is_object() && message.contains("args") && message["args"].is_array() &&
            message.contains("cwd") && message["cwd"].is_string();
  if (ok) {
    for (const auto& arg : message["args"]) {
      if (!arg.is_string()) ok = false;
      if (ok) args.push_back(arg.get<std::string>());
    }
    cwd = message["cwd"].get<std::string>();
  }
  if (!ok) {
    socket->abort();
    return;
  }
  socket->write("1");
  socket->flush();
  if (handler_) handler_(std::move(args), std::move(cwd));
}

}  // namespace shell
