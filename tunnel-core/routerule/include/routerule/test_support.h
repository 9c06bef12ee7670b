/*
 * Test fixtures for the rule engine. FakeResolver answers from a mutex-guarded table and records
 * each question. LogCapture swaps the rule log's writer for one that collects records, and
 * restores the old writer when it goes out of scope. ScopedEvents does the same for the event
 * listener. FixtureCountries builds a small country database once and shares one reader across all
 * tests.
 */
#pragma once

// Fixtures shared by the rule engine's tests.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mmdbgen/writer.h"
#include "routerule/component/mmdb/mmdb.h"
#include "routerule/log/log.h"
#include "routerule/resolver.h"
#include "sdk2/tunnel/event/event.h"
#include "testing/event_recorder.h"

namespace tunnelcore::routerule::testing {

// Answers from a table; records every question and its deadline.
class FakeResolver final : public Resolver {
 public:
  // Replaces any earlier answer for the host; an error result is stored and returned like any
  // other answer.
  void Set(const std::string& host, Result<std::vector<IP>> answer) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(host, std::move(answer));
  }
  Result<std::vector<IP>> LookupIP(const std::string& host, Clock::time_point deadline) override {
    std::lock_guard lock(mu_);
    // The question and its deadline are recorded before the table is checked, so unanswered hosts
    // still show up in Calls and Deadlines.
    calls_.push_back(host);
    deadlines_.push_back(deadline);
    auto it = answers_.find(host);
    // Unknown hosts fail with the same "lookup <host>: no such host" wording the provider uses for
    // an empty answer.
    if (it == answers_.end()) return Failf("lookup {}: no such host", host);
    return it->second;
  }
  std::vector<std::string> Calls() {
    // Returns a copy taken under the lock, so a test can read it while lookups are still running
    // on other threads.
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Clock::time_point> Deadlines() {
    std::lock_guard lock(mu_);
    return deadlines_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Result<std::vector<IP>>> answers_;
  std::vector<std::string> calls_;
  std::vector<Clock::time_point> deadlines_;
};

inline std::vector<IP> Ips(std::initializer_list<const char*> texts) {
  std::vector<IP> out;
  // Each text must parse as an address, because the optional is dereferenced unchecked.
  for (const char* t : texts) out.push_back(*IP::Parse(t));
  return out;
}

// Collects the rule log's records while alive.
class LogCapture {
 public:
  LogCapture() {
    // The writer captures this object, so records arrive here only until the destructor puts the
    // previous writer back; nested captures unwind in reverse order.
    previous_ = log::SetWriter([this](std::string_view record) {
      std::lock_guard lock(mu_);
      records_.emplace_back(record);
    });
  }
  ~LogCapture() { log::SetWriter(std::move(previous_)); }
  std::vector<std::string> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Whether some record has this level and message text (quoted as the record quotes it).
  bool Has(std::string_view level, std::string_view message_field) {
    // Matches the end of a record. For example, Has("WARN", "plain") finds "... level=WARN
    // msg=plain\n"; the level is the record's upper-case name, not String(LogLevel).
    std::string needle =
        "level=" + std::string(level) + " msg=" + std::string(message_field) + "\n";
    for (const std::string& r : Records()) {
      if (r.ends_with(needle)) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
  log::Writer previous_;
};

using EventCapture = testing_fixtures::EventRecorder;

// Registers a fresh EventCapture for the scope.
class ScopedEvents {
 public:
  ScopedEvents() : capture_(std::make_shared<EventCapture>()) { event::RegisterListener(capture_); }
  // Registers null rather than restoring any earlier listener.
  ~ScopedEvents() { event::RegisterListener(nullptr); }
  EventCapture& operator*() { return *capture_; }
  EventCapture* operator->() { return capture_.get(); }

 private:
  std::shared_ptr<EventCapture> capture_;
};

// A small country database: 1.2.3.0/24 CN, 8.8.8.0/24 US, 2001:db8::/32 JP, 10.0.0.0/8 PRIVATE.
// The image outlives the reader (static).
inline std::shared_ptr<const mmdb::Reader> FixtureCountries() {
  static const std::vector<std::uint8_t> image = [] {
    mmdbgen::Writer w;
    w.Insert(*mmdbgen::Network::Parse("1.2.3.0/24"), "CN");
    w.Insert(*mmdbgen::Network::Parse("8.8.8.0/24"), "US");
    w.Insert(*mmdbgen::Network::Parse("2001:db8::/32"), "JP");
    w.Insert(*mmdbgen::Network::Parse("10.0.0.0/8"), "PRIVATE");
    // The image is built once, inside the static's initializer.
    return w.Build(1700000000);
  }();
  static const std::shared_ptr<const mmdb::Reader> reader = [] {
    auto r = mmdb::Reader::FromBytes(image);
    // If the image cannot be opened, every caller gets a null reader.
    return r ? std::shared_ptr<const mmdb::Reader>(std::move(*r)) : nullptr;
  }();
  return reader;
}

}  // namespace tunnelcore::routerule::testing
