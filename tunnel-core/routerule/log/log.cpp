/*
 * Writes the rule log. Each Print first sends the event into an unbuffered channel that an
 * Observable drains on its own thread and fans out to subscribers. If the level reaches the INFO
 * threshold, Print then formats a one-line "time=… level=… msg=…" record and hands it to the
 * current writer. The writer is shared state: SetWriter swaps it, and Print calls it, under the
 * same mutex.
 */
#include "routerule/log/log.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "../observable/observable.h"

namespace tunnelcore::routerule::log {
namespace {

// The threshold is fixed: DEBUG lines never reach the writer, but they are still sent as events.
constexpr LogLevel kLevel = LogLevel::INFO;

struct Source {
  std::shared_ptr<observable::Channel<Event>> log_ch =
      std::make_shared<observable::Channel<Event>>();
  observable::Observable<Event> source{log_ch};
};

// Made with the first line; its task drains the queue until the process exits.
Source& TheSource() {
  // Built on the first Print; its Observable thread is started then.
  static Source source;
  return source;
}

std::mutex& WriterMutex() {
  static std::mutex mu;
  return mu;
}

Writer& CurrentWriter() {
  // Flushes after every record so lines appear at once.
  static Writer writer = [](std::string_view record) {
    std::fwrite(record.data(), 1, record.size(), stdout);
    std::fflush(stdout);
  };
  return writer;
}

std::string_view RecordLevel(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG:
      return "DEBUG";
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::WARNING:
      return "WARN";
    // ERROR, SILENT and any out-of-range value are all written as "ERROR".
    default:
      return "ERROR";
  }
}

// The text form of a structured record: time, level and message, the message quoted when it
// holds blanks, quotes, "=" or control characters.
std::string Record(LogLevel level, std::string_view message) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm local{};
  localtime_r(&tv.tv_sec, &local);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);
  std::string z(zone);
  // strftime gives "+0530", which becomes "+05:30"; "+0000" becomes "Z".
  std::string offset = z == "+0000" ? "Z" : z.substr(0, 3) + ":" + z.substr(3);
  // An empty message is quoted, giving msg="".
  bool quote = message.empty();
  for (char c : message) {
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || c == '"' || c == '=' || u == 0x7f) quote = true;
  }
  std::string msg;
  if (quote) {
    msg.push_back('"');
    for (char c : message) {
      auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        msg.push_back('\\');
        msg.push_back(c);
      } else if (c == '\n') {
        msg += "\\n";
      } else if (c == '\t') {
        msg += "\\t";
      } else if (c == '\r') {
        msg += "\\r";
      } else if (u < ' ' || u == 0x7f) {
        // Other control bytes become hex, e.g. 0x01 becomes \x01; bytes of 0x80 and above pass
        // unchanged.
        msg += fmt::format("\\x{:02x}", u);
      } else {
        msg.push_back(c);
      }
    }
    msg.push_back('"');
  } else {
    msg = message;
  }
  // Milliseconds come from microseconds: tv_usec 123456 is written as ".123".
  return fmt::format("time={}.{:03}{} level={} msg={}\n", stamp, tv.tv_usec / 1000, offset,
                     RecordLevel(level), msg);
}

}  // namespace

std::string_view String(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG:
      return "debug";
    case LogLevel::INFO:
      return "info";
    case LogLevel::WARNING:
      return "warning";
    case LogLevel::ERROR:
      return "error";
    case LogLevel::SILENT:
      return "silent";
  }
  return "unknown";
}

const std::map<std::string, LogLevel>& LogLevelMapping() {
  static const std::map<std::string, LogLevel> mapping = {
      {"debug", LogLevel::DEBUG}, {"info", LogLevel::INFO},     {"warning", LogLevel::WARNING},
      {"error", LogLevel::ERROR}, {"silent", LogLevel::SILENT},
  };
  return mapping;
}

void Print(LogLevel level, std::string payload) {
  // Send returns only once the Observable's thread has taken the event, so each Print waits on
  // that thread, whatever the level.
  TheSource().log_ch->Send(Event{level, payload});
  if (static_cast<int>(level) < static_cast<int>(kLevel)) return;
  std::string record = Record(level, payload);
  // The writer is called under the lock so SetWriter cannot replace it mid-call and records from
  // different threads do not interleave.
  std::lock_guard lock(WriterMutex());
  CurrentWriter()(record);
}

Writer SetWriter(Writer writer) {
  std::lock_guard lock(WriterMutex());
  // The moved-from writer is reassigned on the next line, before the lock is released.
  Writer previous = std::move(CurrentWriter());
  CurrentWriter() = std::move(writer);
  return previous;
}

}  // namespace tunnelcore::routerule::log
