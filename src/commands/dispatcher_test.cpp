/*
 * Exercises the Dispatcher through recording bodies and a responder that records each answer under
 * a call id. Answers lets a test wait for the answer to one call and counts duplicates. Gate holds
 * bodies on pool threads until a test releases them. Recording captures the arguments each body
 * saw. The tests cover strict argument decoding, status reads, refusal without ProxyState, the
 * command table and its pools, and isolation of the quick pool from the blocking pool. They also
 * cover cancellation of queued calls at shutdown and answers for throwing bodies and text that is
 * not UTF-8.
 */
#include "commands/dispatcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command_table.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// Collects answers; counts every Resolve and Reject, so a second answer shows.
class Answers {
 public:
  struct Answer {
    // True when the call was resolved; text then holds the JSON. False when it was rejected; text
    // then holds the rejection text.
    bool resolved;
    std::string text;
  };

  // Every Recorder that Next creates shares one Answers and tags each Resolve or Reject with its
  // own call id.
  class Recorder : public Responder {
   public:
    Recorder(Answers& answers, int id) : answers_(answers), id_(id) {}
    void Resolve(std::string json) override { answers_.Add(id_, {true, std::move(json)}); }
    void Reject(std::string text) override { answers_.Add(id_, {false, std::move(text)}); }

   private:
    Answers& answers_;
    int id_;
  };

  std::unique_ptr<Responder> Next(int id) { return std::make_unique<Recorder>(*this, id); }

  // Waits (at most 10 s, then fails) until call `id` is answered.
  Answer Wait(int id) {
    std::unique_lock lock(mutex_);
    // The predicate form also returns at once when the answer arrived before the wait began. Only
    // the first answer is returned; Count shows whether there were more.
    bool got = changed_.wait_for(lock, 10s, [&] { return answers_.contains(id); });
    EXPECT_TRUE(got) << "call " << id << " never answered";
    // On timeout a placeholder is returned, so the caller's checks fail instead of throwing from
    // at().
    return got ? answers_.at(id).front() : Answer{false, "<none>"};
  }
  bool Answered(int id) {
    std::lock_guard lock(mutex_);
    return answers_.contains(id);
  }
  std::size_t Count(int id) {
    std::lock_guard lock(mutex_);
    return answers_.contains(id) ? answers_.at(id).size() : 0;
  }

 private:
  void Add(int id, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[id].push_back(std::move(answer));
    // Notifying under the lock wakes every Wait, and each one checks again for its own id.
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  // A vector per id keeps duplicate answers, so Count can detect a call answered twice.
  std::map<int, std::vector<Answer>> answers_;
};

// A gate test bodies wait on.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    // The waiter is counted before it blocks, so WaitForWaiting can tell that a body has started
    // running.
    ++waiting_;
    changed_.notify_all();
    // open_ is never reset, so any Wait after Open passes straight through.
    changed_.wait(lock, [&] { return open_; });
  }
  void WaitForWaiting(int count) {
    std::unique_lock lock(mutex_);
    // On timeout the ASSERT fails the test and returns from this function only; the caller
    // continues.
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return waiting_ >= count; }));
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Bodies that record what they were called with as JSON.
struct Recording {
  // Bodies run on pool threads, so every access to calls takes this mutex.
  std::mutex mutex;
  std::vector<std::string> calls;
  void Add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    // Take empties the list, so each case sees only the calls its own dispatch made.
    return std::exchange(calls, {});
  }
};

nlohmann::json ConfigJson(const ProxyConfig& c) {
  auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  return {opt(c.server),   opt(c.cache), opt(c.token), opt(c.globalmode),
          opt(c.tunmodel), opt(c.dev),   opt(c.rule),  opt(c.api_domain)};
}

// The bodies keep a reference to rec, so rec must outlive every dispatcher built from them.
CommandBodies RecordingBodies(Recording& rec) {
  CommandBodies b;
  b.start_proxy = [&rec](const ProxyConfig& c, const ProxyState&) -> CommandResult {
    rec.Add("start_proxy " + ConfigJson(c).dump());
    return nullptr;
  };
  b.stop_proxy = [&rec](const ProxyState&) -> CommandResult {
    rec.Add("stop_proxy");
    return nullptr;
  };
  // The three status bodies read the global PROXY_STATUS directly; no test body ever changes it.
  b.check_proxy_status = [](const ProxyState&) -> CommandResult {
    return PROXY_STATUS.Load() == ProxyStatus::Connected;
  };
  b.get_connect_status = []() -> CommandResult { return ProxyStatusNumber(PROXY_STATUS.Load()); };
  b.get_proxy_status_info = []() -> CommandResult {
    return std::string(ProxyStatusText(PROXY_STATUS.Load()));
  };
  b.get_upload_speed = []() -> CommandResult { return std::int64_t{1234}; };
  b.optimize_cloudflare_ip = [&rec](const std::string& d, std::uint16_t p, std::uint64_t t,
                                    std::size_t m, std::size_t n, std::uint64_t ttl, bool dc,
                                    AppHandle*) -> OrderedResult {
    // All seven decoded arguments are recorded, so the defaults filled in for absent keys are
    // visible. For example, only a domain gives port 443, timeout 3000, 50 addresses, count 3, TTL
    // 86400 and false.
    rec.Add(fmt::format("optimize {} {} {} {} {} {} {}", d, p, t, m, n, ttl, dc));
    if (d == "ordered") {
      nlohmann::ordered_json result = {{"ip", "1.1.1.1"}, {"latency", 5}, {"score", 1.5}};
      return nlohmann::ordered_json::array({result});
    }
    return nlohmann::ordered_json::array();
  };
  b.cf_proxy_request =
      [&rec](const std::string& url, const IpLiteral& ip, const std::string& m,
             const std::optional<std::string>& body,
             const std::optional<std::map<std::string, std::string>>& h) -> CommandResult {
    // fmt prints ip.v6 as true or false. An absent body or absent headers print as "-".
    rec.Add(fmt::format("cf {} {} {} {} {} {}", url, ip.text, ip.v6, m, body.value_or("-"),
                        h ? nlohmann::json(*h).dump() : "-"));
    return "ok";
  };
  b.set_system_proxy = [&rec](const std::string& host, std::uint16_t port) -> CommandResult {
    rec.Add(fmt::format("set {}:{}", host, port));
    return nullptr;
  };
  b.get_optimized_ip = [](const std::string& d) -> OrderedResult { return "ip-of-" + d; };
  // This body always fails, showing that a body's rejection text reaches the page unchanged.
  b.encrypt_data = [](const std::string&) -> CommandResult {
    return std::unexpected(std::string("body failed"));
  };
  return b;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // proxy_state is set so the connection commands are accepted; app stays null.
  DispatcherOptions Options() {
    DispatcherOptions options;
    options.bodies = RecordingBodies(recording_);
    options.proxy_state = ProxyState{};
    return options;
  }
  // Each call gets a fresh id. The helper waits for the answer and checks that exactly one
  // arrived.
  Answers::Answer Call(Dispatcher& dispatcher, std::string name, std::string args) {
    int id = next_id_++;
    dispatcher.Dispatch(std::move(name), std::move(args), answers_.Next(id));
    auto answer = answers_.Wait(id);
    EXPECT_EQ(answers_.Count(id), 1u);
    return answer;
  }

  Recording recording_;
  Answers answers_;
  int next_id_ = 0;
};

TEST_F(DispatcherTest, DecodesArgumentsStrictly) {
  struct Case {
    std::string name;
    std::string args;
    bool resolved;
    std::string answer;  // JSON on success, or a text the rejection must contain
    std::string call;    // what the body saw; "" when it must not run
  };
  // Eight nulls means all ProxyConfig fields are empty. An empty object decodes to the same value.
  const std::string nulls = "[null,null,null,null,null,null,null,null]";
  // A null config counts as missing. An array must have exactly eight elements. Duplicate keys are
  // rejected, while unknown keys such as "x" or "extra" are ignored. A u32 must be written as a
  // plain integer: -1, 1.5, 1e3 and -0 are refused. 4294967295 is accepted and 4294967296 is
  // refused. Port 70000 exceeds u16. A null testCount takes its default of 3. cfIp must be a bare
  // address, with no brackets or zone; "::1" is marked v6. Names match exactly, including case and
  // trailing space. Arguments must be a JSON object. A command without a body is reported as not
  // available.
  const Case cases[] = {
      {"start_proxy", "{}", false,
       "invalid args `config` for command `start_proxy`: missing required key config", ""},
      {"start_proxy", R"({"config":null})", false, "missing required key config", ""},
      {"start_proxy", R"({"config":{}})", true, "null", "start_proxy " + nulls},
      {"start_proxy", R"({"config":)" + nulls + "}", true, "null", "start_proxy " + nulls},
      {"start_proxy", R"({"config":[null,null,null,null,null,null,null]})", false,
       "invalid args `config` for command `start_proxy`: invalid length 7, expected struct "
       "ProxyConfig with 8 elements",
       ""},
      {"start_proxy", R"({"config":["s",7,"t",true,false,true,"r","a"]})", true, "null",
       R"(start_proxy ["s",7,"t",true,false,true,"r","a"])"},
      {"start_proxy", R"({"config":{"server":"a","server":"b"}})", false,
       "invalid args `config` for command `start_proxy`: duplicate field `server`", ""},
      {"start_proxy", R"({"config":{"server":"wss://a","token":"t","dev":true,"x":1}})", true,
       "null", R"(start_proxy ["wss://a",null,"t",null,null,true,null,null])"},
      {"start_proxy", R"({"config":5})", false,
       "invalid type: integer `5`, expected struct ProxyConfig", ""},
      {"start_proxy", R"({"config":{"cache":-1}})", false,
       "invalid value: integer `-1`, expected u32", ""},
      {"start_proxy", R"({"config":{"cache":1.5}})", false,
       "invalid type: floating point `1.5`, expected u32", ""},
      {"start_proxy", R"({"config":{"cache":1e3}})", false, "expected u32", ""},
      {"start_proxy", R"({"config":{"cache":-0}})", false, "expected u32", ""},
      {"start_proxy", R"({"config":{"cache":4294967296}})", false,
       "invalid value: integer `4294967296`, expected u32", ""},
      {"start_proxy", R"({"config":{"cache":4294967295}})", true, "null",
       R"(start_proxy [null,4294967295,null,null,null,null,null,null])"},
      {"start_proxy", R"({"config":{"dev":"yes"}})", false, "expected a boolean", ""},
      {"set_system_proxy", R"({"host":"h","port":70000})", false,
       "invalid args `port` for command `set_system_proxy`: invalid value: integer `70000`, "
       "expected u16",
       ""},
      {"set_system_proxy", R"({"host":"h"})", false, "missing required key port", ""},
      {"set_system_proxy", R"({"host":1,"port":1})", false,
       "invalid args `host` for command `set_system_proxy`: invalid type: integer `1`, expected a "
       "string",
       ""},
      {"set_system_proxy", R"({"host":"h","port":1081,"extra":true})", true, "null", "set h:1081"},
      {"optimize_cloudflare_ip", R"({"domain":"d"})", true, "[]",
       "optimize d 443 3000 50 3 86400 false"},
      {"optimize_cloudflare_ip",
       R"({"domain":"d","port":8443,"testTimeout":2000,"maxIps":100,"testCount":null,"cacheTtl":3600,"disableCache":true})",
       true, "[]", "optimize d 8443 2000 100 3 3600 true"},
      {"optimize_cloudflare_ip", R"({"domain":"ordered"})", true,
       R"([{"ip":"1.1.1.1","latency":5,"score":1.5}])",
       "optimize ordered 443 3000 50 3 86400 false"},
      {"optimize_cloudflare_ip", R"({"domain":"d","disableCache":1})", false,
       "invalid args `disableCache`", ""},
      {"cf_proxy_request", R"({"url":"u","cfIp":"1.2.3","method":"GET"})", false,
       "invalid args `cfIp` for command `cf_proxy_request`", ""},
      {"cf_proxy_request", R"({"url":"u","cfIp":"[::1]","method":"GET"})", false,
       "invalid args `cfIp`", ""},
      {"cf_proxy_request", R"({"url":"u","cfIp":"fe80::1%lo","method":"GET"})", false,
       "invalid args `cfIp`", ""},
      {"cf_proxy_request", R"({"url":"u","cfIp":"::1","method":"GET"})", true, "\"ok\"",
       "cf u ::1 true GET - -"},
      {"cf_proxy_request",
       R"({"url":"u","cfIp":"104.16.0.1","method":"POST","body":"b","headers":{"a":"1"}})", true,
       "\"ok\"", R"(cf u 104.16.0.1 false POST b {"a":"1"})"},
      {"cf_proxy_request", R"({"url":"u","cfIp":"1.1.1.1","method":"GET","headers":{"a":1}})",
       false, "invalid args `headers`", ""},
      {"get_optimized_ip", R"({"domain":"x"})", true, "\"ip-of-x\"", ""},
      {"encrypt_data", R"({"data":"x"})", false, "body failed", ""},
      {"Start_proxy", "{}", false, "Command Start_proxy not found", ""},
      {"start_proxy ", "{}", false, "Command start_proxy  not found", ""},
      {"stop_proxy", "[]", false, "arguments are not a JSON object", ""},
      {"stop_proxy", "{", false, "arguments are not valid JSON", ""},
      {"node_speed_test", R"({"jsonStr":"[]"})", false,
       "Command node_speed_test is not available in this build", ""},
  };
  // A single dispatcher serves all cases in sequence; Call waits for each answer before the next
  // case starts.
  Dispatcher dispatcher(Options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    auto answer = Call(dispatcher, c.name, c.args);
    EXPECT_EQ(answer.resolved, c.resolved) << answer.text;
    if (c.resolved) {
      EXPECT_EQ(answer.text, c.answer);
    } else {
      // Rejections are matched by substring, so a case can name only the part that matters.
      EXPECT_NE(answer.text.find(c.answer), std::string::npos) << answer.text;
    }
    auto calls = recording_.Take();
    if (c.call.empty()) {
      // The message after << is evaluated only on failure, when calls is not empty, so front() is
      // valid there.
      EXPECT_TRUE(calls.empty()) << calls.front();
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{c.call});
    }
    // No case may leave the global status changed, because later tests assume it starts as
    // NotConnected.
    EXPECT_EQ(PROXY_STATUS.Load(), ProxyStatus::NotConnected);
  }
}

// With nothing connected, the three status commands answer false, 0 and the not-connected text.
TEST_F(DispatcherTest, StatusBeforeAnyConnect) {
  Dispatcher dispatcher(Options());
  EXPECT_EQ(Call(dispatcher, "check_proxy_status", "{}").text, "false");
  EXPECT_EQ(Call(dispatcher, "get_connect_status", "{}").text, "0");
  EXPECT_EQ(Call(dispatcher, "get_proxy_status_info", "{}").text, "\"未连接\"");
}

TEST_F(DispatcherTest, WithoutTheManagedStateTheConnectionCommandsAreRefused) {
  DispatcherOptions options = Options();
  // Without ProxyState, the three connection commands are refused before their bodies run. The
  // arguments are valid for start_proxy, so its refusal comes from the missing state alone.
  options.proxy_state.reset();
  Dispatcher dispatcher(std::move(options));
  for (const char* name : {"start_proxy", "stop_proxy", "check_proxy_status"}) {
    auto answer = Call(dispatcher, name, R"({"config":{}})");
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.text, std::string("state ProxyState is not registered for command ") + name);
  }
  EXPECT_TRUE(recording_.Take().empty());
  // get_connect_status takes no state and still resolves.
  EXPECT_TRUE(Call(dispatcher, "get_connect_status", "{}").resolved);
}

TEST_F(DispatcherTest, TableHoldsTheTwentyTwoCommandsWithTheirPools) {
  std::map<std::string, Runs> runs;
  // The map is keyed by name, so a size of 22 also shows that no name appears twice.
  for (const CommandSpec& spec : CommandTable()) runs[std::string(spec.name)] = spec.runs;
  EXPECT_EQ(runs.size(), 22u);
  for (const char* name : {"get_optimized_ip", "get_all_optimized_ips", "clear_ip_cache",
                           "decrypt_response", "encrypt_data"}) {
    EXPECT_EQ(runs.at(name), Runs::Inline) << name;
  }
  for (const char* name : {"check_proxy_status", "get_connect_status", "get_proxy_status_info",
                           "get_upload_speed", "get_download_speed", "get_system_proxy_status"}) {
    EXPECT_EQ(runs.at(name), Runs::Quick) << name;
  }
  EXPECT_EQ(runs.at("start_proxy"), Runs::Blocking);
  EXPECT_EQ(runs.at("node_speed_test"), Runs::Blocking);
}

TEST_F(DispatcherTest, SpeedAndInlineCommandsAnswerWhileBlockingCommandsWait) {
  Gate gate;
  DispatcherOptions options = Options();
  options.quick_threads = 2;
  // Six held bodies occupy six of the eight blocking threads. The quick pool has its own two
  // threads, which the held bodies cannot take.
  options.blocking_threads = 8;
  options.bodies.node_speed_test = [&gate](const std::string&) -> CommandResult {
    gate.Wait();
    return "[]";
  };
  Dispatcher dispatcher(std::move(options));
  for (int i = 0; i < 6; ++i) {
    dispatcher.Dispatch("node_speed_test", R"({"jsonStr":"[]"})", answers_.Next(1100 + i));
  }
  // Waiting until all six bodies are inside the gate ensures they really hold blocking threads
  // before the other calls are made.
  gate.WaitForWaiting(6);

  // An inline command answers before Dispatch returns.
  dispatcher.Dispatch("get_optimized_ip", R"({"domain":"x"})", answers_.Next(1000));
  // The inline command is answered synchronously, so its answer exists as soon as Dispatch
  // returns.
  EXPECT_TRUE(answers_.Answered(1000));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Call(dispatcher, "get_upload_speed", "{}").text, "1234");
  }
  // The held speed tests are still unanswered, so the inline and quick answers did not wait for
  // them.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(answers_.Answered(1100 + i));

  gate.Open();
  for (int i = 0; i < 6; ++i) {
    // The body returns the text "[]", which is answered as a JSON string, hence the quotes.
    EXPECT_EQ(answers_.Wait(1100 + i).text, "\"[]\"");
    EXPECT_EQ(answers_.Count(1100 + i), 1u);
  }
}

TEST_F(DispatcherTest, CallsStillQueuedWhenTheDispatcherEndsAreRejectedOnce) {
  Gate gate;
  DispatcherOptions options = Options();
  // With one blocking thread, the first call runs and blocks in the gate while the other two stay
  // queued.
  options.blocking_threads = 1;
  options.bodies.disable_route_rule = [&gate]() -> CommandResult {
    gate.Wait();
    return nullptr;
  };
  {
    Dispatcher dispatcher(std::move(options));
    for (int i = 0; i < 3; ++i)
      dispatcher.Dispatch("disable_route_rule", "{}", answers_.Next(1000 + i));
    gate.WaitForWaiting(1);
    // The gate opens just before the dispatcher is destroyed. The first call can then finish, and
    // the thread may also start a queued call before the pool stops. That is why at least one call
    // resolves and the rest are cancelled.
    gate.Open();
  }
  int resolved = 0;
  for (int i = 0; i < 3; ++i) {
    // By the end of the block the pools have been joined and destroyed, so every call already has
    // exactly one answer.
    ASSERT_EQ(answers_.Count(1000 + i), 1u);
    auto answer = answers_.Wait(1000 + i);
    if (answer.resolved) {
      ++resolved;
    } else {
      EXPECT_EQ(answer.text, "Command disable_route_rule was cancelled");
    }
  }
  EXPECT_GE(resolved, 1);
}

// A body that throws is rejected with the "failed:" prefix and the exception text. Text that is
// not UTF-8 is dumped with replacement, so the call still resolves.
TEST_F(DispatcherTest, ThrowingBodyAndTextsThatAreNotUtf8StillAnswer) {
  DispatcherOptions options = Options();
  options.bodies.get_download_speed = []() -> CommandResult { throw std::runtime_error("boom"); };
  options.bodies.get_system_proxy_config = []() -> CommandResult {
    return std::string("\xff\xfe");
  };
  Dispatcher dispatcher(std::move(options));
  auto thrown = Call(dispatcher, "get_download_speed", "{}");
  EXPECT_FALSE(thrown.resolved);
  EXPECT_EQ(thrown.text, "Command get_download_speed failed: boom");
  auto replaced = Call(dispatcher, "get_system_proxy_config", "{}");
  EXPECT_TRUE(replaced.resolved);
  // Each of the two invalid bytes is replaced by the same replacement sequence in the JSON string.
  EXPECT_EQ(replaced.text, "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace desktop

namespace desktop {
namespace {

// Only the connection, speed, diagnostics, route rule and system proxy slots are checked here; the
// other slots are not.
TEST(DefaultCommandBodies, EveryCommandOfThisBuildHasItsBody) {
  CommandBodies bodies = DefaultCommandBodies();
  EXPECT_TRUE(bodies.start_proxy && bodies.stop_proxy && bodies.check_proxy_status &&
              bodies.get_connect_status && bodies.get_proxy_status_info &&
              bodies.get_upload_speed && bodies.get_download_speed && bodies.node_speed_test &&
              bodies.net_reach_test && bodies.enable_route_rule && bodies.disable_route_rule &&
              bodies.set_system_proxy && bodies.unset_system_proxy &&
              bodies.get_system_proxy_status && bodies.get_system_proxy_config);
}

}  // namespace
}  // namespace desktop
