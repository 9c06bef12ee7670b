#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// An error value: the text a user or a log sees, what kind of failure it is, and the error it
// wraps. Wrapping puts a prefix in front of the cause's text and keeps the cause, so callers can
// still ask whether a timeout or the end of data lies underneath.
class Error {
 public:
  enum class Kind {
    kGeneric,
    kEndOfData,      // the peer ended its data cleanly ("EOF")
    kUnexpectedEnd,  // data ended in the middle of a unit ("unexpected EOF")
    kTimeout,        // a deadline passed
    kCanceled,       // a context was cancelled
    kClosed,         // used after a local close
    kReset,          // the peer reset or aborted
    kRefused,        // the peer refused the connection
  };

  explicit Error(std::string text, Kind kind = Kind::kGeneric)
      : text_(std::move(text)), kind_(kind) {}

  // "prefix" + cause's text, keeping the cause.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    Error e(std::string(prefix) + cause.text_, Kind::kGeneric);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& Text() const { return text_; }
  Kind OwnKind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or one it wraps is of the given kind.
  bool Is(Kind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }
  bool IsTimeout() const { return Is(Kind::kTimeout); }
  bool IsEndOfData() const { return Is(Kind::kEndOfData); }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  Kind kind_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, Error::Kind kind = Error::Kind::kGeneric) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> WrapFail(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(prefix, cause));
}

inline Status Ok() { return {}; }

// The texts of the common failures, shared so every layer reports them alike.
inline Error EndOfData() { return Error("EOF", Error::Kind::kEndOfData); }
inline Error UnexpectedEnd() { return Error("unexpected EOF", Error::Kind::kUnexpectedEnd); }
inline Error ClosedConn() {
  return Error("use of closed network connection", Error::Kind::kClosed);
}
inline Error DeadlineExceeded() { return Error("i/o timeout", Error::Kind::kTimeout); }

}  // namespace base
