#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace shell {

// One running instance per user: the first start listens on a local socket in $XDG_RUNTIME_DIR
// (else a private 0700 folder), user-only; a later start hands its arguments and working folder
// to it and ends. A lock file closes the race between two starts that both find nobody
// listening; a client of another uid is refused (SO_PEERCRED).
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;
  // A handed-over message larger than this is refused.
  static constexpr qint64 kMaxMessageBytes = 1024 * 1024;

  explicit SingleInstance(std::string id, QObject* parent = nullptr);
  ~SingleInstance() override;

  enum class Role {
    kPrimary,     // this process is the instance; `handler` receives later starts
    kHandedOver,  // a running instance took the arguments; this process ends with 0
    kUnanswered,  // an instance listens but never took them; this process ends, not starting
                  // a second instance beside it
  };

  // Called before anything else of the program runs; `handler` is called on the GUI thread.
  Role Acquire(const std::vector<std::string>& args, const std::string& cwd, Handler handler);

  // The socket's path (tests).
  std::string SocketPath() const;

 private:
  void Accept();
  void Read(QLocalSocket* socket);

  std::string id_;
  std::string dir_;
  Handler handler_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace shell
