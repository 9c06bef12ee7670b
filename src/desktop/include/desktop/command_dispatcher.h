#pragma once

#include <memory>
#include <string>

namespace desktop {

// Answers one page call. Exactly one of Resolve or Reject is called, exactly once, from any
// thread.
class Responder {
 public:
  virtual ~Responder() = default;
  // `json` is the command's result as JSON text ("null" for commands that only act).
  virtual void Resolve(std::string json) = 0;
  // `text` reaches the page unchanged as the rejection.
  virtual void Reject(std::string text) = 0;
};

// The application commands the page may invoke by plain name. Called on the GUI thread and must
// not block: commands that take time hand the responder to a pool. Plugin commands ("plugin:...")
// never reach it; the shell answers those itself.
class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  // `args_json` is the page's argument object as JSON text ("{}" when none), so a dispatcher can
  // refuse a key given twice.
  virtual void Dispatch(std::string name, std::string args_json,
                        std::unique_ptr<Responder> responder) = 0;
};

}  // namespace desktop
