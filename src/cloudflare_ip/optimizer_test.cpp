/*
 * Tests Optimizer over a scratch folder under /tmp, with a settable clock and scripted candidates,
 * probing and rename. It covers cache freshness, failed runs, lookups, the exact file layout,
 * loading rules, write failures, log lines and concurrent use. The fixture counts probe runs and
 * makes each ranking differ by that count, so a test can tell a new ranking from a cached one.
 * Removing the cache file before a call shows whether that call wrote.
 */
#include "cloudflare_ip/optimizer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/testing/log_capture.h"

namespace cloudflare_ip {
namespace {

namespace fs = std::filesystem;
using desktop::log::kCloudflareIp;
using desktop::testing::LogCapture;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A full success rate with the score equal to the latency.
IpTestResult Scored(std::string ip, std::uint64_t latency, std::uint64_t at) {
  return IpTestResult{std::move(ip), latency, 1.0, at, static_cast<double>(latency)};
}

// An optimizer over a scratch data folder, a settable clock and a scripted ranking.
class OptimizerTest : public ::testing::Test {
 protected:
  OptimizerTest() {
    // mkdtemp fills in the XXXXXX in place, giving each test its own root, which the destructor
    // removes.
    char pattern[] = "/tmp/edge-optimizer-XXXXXX";
    root_ = ::mkdtemp(pattern);
    dir_ = root_ / "data" / "com.ostrand.app";
    OptimizerDeps deps = DefaultOptimizerDeps();
    deps.candidates = [this](std::size_t max_ips) {
      // Records the limit the optimizer passed, so the log test can check the default.
      last_max_ips_ = max_ips;
      return std::vector<std::string>{"127.0.0.2", "127.0.0.3"};
    };
    deps.test = [this](const std::vector<std::string>& ips, const std::string&, std::uint16_t,
                       std::uint64_t) {
      ++probes_;
      EXPECT_EQ(ips.size(), 2u);
      if (fail_probes_) return std::vector<IpTestResult>{};
      // The first address's latency grows with each run (11, 12, ...), so a newly probed ranking
      // differs from a cached one.
      return std::vector<IpTestResult>{Scored("127.0.0.2", 10 + probes_, now_),
                                       Scored("127.0.0.3", 500, now_)};
    };
    deps.unix_now = [this] { return now_.load(); };
    deps.data_dir = [this] { return dir_; };
    deps.replace_file = [this](const fs::path& from, const fs::path& to) {
      // Simulates a writer stopped between writing the temp file and replacing the target.
      if (stop_before_rename_) return std::make_error_code(std::errc::interrupted);
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    };
    optimizer_ = std::make_unique<Optimizer>(std::move(deps));
  }
  ~OptimizerTest() override { fs::remove_all(root_); }

  fs::path CacheFile() const { return dir_ / "cloudflare_ip_cache.json"; }
  // Other fields keep the OptimizeArgs defaults; the log test expects port 443, timeout 3000,
  // max_ips 50 and test_count 3.
  OptimizeArgs Args(std::uint64_t ttl = 3600, bool disable = false) {
    OptimizeArgs a;
    a.domain = "api.example.com";
    a.cache_ttl = ttl;
    a.disable_cache = disable;
    return a;
  }

  fs::path root_;
  fs::path dir_;
  // Atomics, because the concurrent test reads and changes these from several threads.
  std::atomic<std::uint64_t> now_{1700000000};
  std::atomic<int> probes_{0};
  std::atomic<bool> fail_probes_{false};
  std::atomic<bool> stop_before_rename_{false};
  std::atomic<std::size_t> last_max_ips_{0};
  std::unique_ptr<Optimizer> optimizer_;
};

TEST_F(OptimizerTest, FreshnessUsesTheStoredTtlAndWrappingAge) {
  struct Case {
    const char* name;
    std::uint64_t stored_ttl;
    std::int64_t age_s;  // call time minus store time
    std::uint64_t call_ttl;
    bool disable;
    bool probes;
  };
  // An age equal to the ttl already counts as stale. A negative age wraps around as unsigned and
  // so looks ancient, and a ttl of 0 never hits. The fourth case hits because the stored ttl of
  // 86400 decides, not the 3600 passed with the call.
  const Case cases[] = {
      {"fresh entry", 3600, 60, 3600, false, false},
      {"just expired", 3600, 3600, 3600, false, true},
      {"stored in the future", 3600, -1000, 3600, false, true},
      {"stored ttl 86400, call with 3600 after 5 h", 86400, 5 * 3600, 3600, false, false},
      {"cacheTtl 0", 0, 0, 0, false, true},
      {"disableCache", 3600, 60, 3600, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(optimizer_->ClearIpCache().has_value());
    now_ = 1700000000;
    ASSERT_TRUE(optimizer_->Optimize(Args(c.stored_ttl)).has_value());
    const int probes_before = probes_;
    // Removing the file lets the check below tell whether the second run wrote.
    fs::remove(CacheFile());

    now_ = 1700000000 + c.age_s;
    auto answer = optimizer_->Optimize(Args(c.call_ttl, c.disable));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(probes_ - probes_before, c.probes ? 1 : 0);
    // Only a run that probed stores and writes the file.
    EXPECT_EQ(fs::exists(CacheFile()), c.probes);
    const auto stored = optimizer_->Snapshot().at("api.example.com");
    // A probing run stores the ttl of its own call, while a hit leaves the stored one.
    EXPECT_EQ(stored.ttl, c.probes ? c.call_ttl : c.stored_ttl);
    EXPECT_EQ(stored.best_ips, *answer);
  }
}

TEST_F(OptimizerTest, FailedRunKeepsTheOldEntryAndAnswersTheError) {
  // A ttl of 0 makes the second call probe again instead of hitting the cache.
  ASSERT_TRUE(optimizer_->Optimize(Args(0)).has_value());
  const auto before = optimizer_->Snapshot();
  const auto file_before = ReadFile(CacheFile());
  fail_probes_ = true;
  auto answer = optimizer_->Optimize(Args(0));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "No working Cloudflare IPs found");
  EXPECT_EQ(optimizer_->Snapshot(), before);
  EXPECT_EQ(ReadFile(CacheFile()), file_before);
}

TEST_F(OptimizerTest, LookupsIgnoreAgeAndClearLeavesAnEmptyObject) {
  ASSERT_TRUE(optimizer_->Optimize(Args(10)).has_value());
  // Far past the ttl of 10 s; lookups still answer, since they ignore age.
  now_ = now_ + 10'000'000;
  EXPECT_EQ(optimizer_->GetOptimizedIp("api.example.com"), "127.0.0.2");
  EXPECT_EQ(optimizer_->GetAllOptimizedIps("api.example.com")->size(), 2u);
  // Host keys match exactly, so different letter case finds nothing.
  EXPECT_EQ(optimizer_->GetOptimizedIp("API.example.com").error(),
            "No optimized IP found for API.example.com");

  ASSERT_TRUE(optimizer_->ClearIpCache().has_value());
  EXPECT_EQ(ReadFile(CacheFile()), "{}");
  EXPECT_EQ(optimizer_->GetOptimizedIp("api.example.com").error(),
            "No optimized IP found for api.example.com");
  EXPECT_EQ(optimizer_->GetAllOptimizedIps("other.example").error(),
            "No optimized IPs found for other.example");
}

TEST_F(OptimizerTest, FileLayoutMatchesTheGoldenText) {
  CacheMap map;
  map["api.example.com"] =
      CloudflareIpCache{"api.example.com",
                        {IpTestResult{"127.0.0.2", 12, 1.0, 1700000000, 12.0},
                         IpTestResult{"127.0.0.3", 20, 0.5, 1700000001, 520.25}},
                        1700000002,
                        3600};
  // Two-space indent, fields in declaration order, whole floats kept with .0, and no newline at
  // the end.
  const char* golden = R"({
  "api.example.com": {
    "domain": "api.example.com",
    "best_ips": [
      {
        "ip": "127.0.0.2",
        "latency": 12,
        "success_rate": 1.0,
        "timestamp": 1700000000,
        "score": 12.0
      },
      {
        "ip": "127.0.0.3",
        "latency": 20,
        "success_rate": 0.5,
        "timestamp": 1700000001,
        "score": 520.25
      }
    ],
    "last_updated": 1700000002,
    "ttl": 3600
  }
})";
  EXPECT_EQ(SerializeCacheFile(map), golden);
  EXPECT_EQ(ParseCacheFile(golden).value(), map);
  // An empty map prints as {} on one line, and an empty list as [].
  EXPECT_EQ(SerializeCacheFile({}), "{}");
  EXPECT_EQ(SerializeCacheFile({{"h", CloudflareIpCache{"h", {}, 1, 2}}}),
            "{\n  \"h\": {\n    \"domain\": \"h\",\n    \"best_ips\": [],\n    \"last_updated\": "
            "1,\n    \"ttl\": 2\n  }\n}");
  // Shortest round-trip form of a float that is not a short decimal.
  EXPECT_NE(SerializeCacheFile({{"h", CloudflareIpCache{"h", {{"a", 1, 10 / 11.0, 1, 0.1}}, 1, 2}}})
                .find("\"success_rate\": 0.9090909090909091,"),
            std::string::npos);
}

TEST_F(OptimizerTest, InitReadsTheFileByItsRules) {
  const std::string entry =
      R"({"domain":"h","best_ips":[{"ip":"127.0.0.2","latency":1,"success_rate":1,"timestamp":2,"score":3.5}],"last_updated":4,"ttl":5})";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> error_prefix;  // nothing: loads
    std::size_t entries;
  };
  // Parsing is strict. A missing or repeated field, a negative or fractional value for an unsigned
  // field, a non-object top level, trailing text or an empty file each fail. Surrounding white
  // space and unknown keys are accepted.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt, 0},
      {"an empty object", "{}", std::nullopt, 0},
      {"any layout, white space after", "  {\"h\" :\n" + entry + "}\n\t ", std::nullopt, 1},
      {"an unknown key is ignored",
       R"({"h":{"extra":[1,{"x":2}],"domain":"h","best_ips":[],"last_updated":4,"ttl":5}})",
       std::nullopt, 1},
      {"an array", "[]", "Failed to parse cache file: ", 0},
      {"an entry without ttl", R"({"h":{"domain":"h","best_ips":[],"last_updated":4}})",
       "Failed to parse cache file: missing field `ttl`", 0},
      {"a repeated key",
       R"({"h":{"domain":"h","domain":"h","best_ips":[],"last_updated":4,"ttl":5}})",
       "Failed to parse cache file: duplicate field `domain`", 0},
      {"a repeated host", "{\"h\":" + entry + ",\"h\":" + entry + "}",
       "Failed to parse cache file: duplicate field `h`", 0},
      {"a negative unsigned field",
       R"({"h":{"domain":"h","best_ips":[],"last_updated":-4,"ttl":5}})",
       "Failed to parse cache file: invalid type for `last_updated`", 0},
      {"a float unsigned field", R"({"h":{"domain":"h","best_ips":[],"last_updated":4.0,"ttl":5}})",
       "Failed to parse cache file: invalid type for `last_updated`", 0},
      {"text after the value", "{}x", "Failed to parse cache file: ", 0},
      {"an empty file", "", "Failed to parse cache file: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Optimizer per case stands for a fresh start of the program reading the folder.
    Optimizer fresh_process = Optimizer([&] {
      OptimizerDeps d = DefaultOptimizerDeps();
      d.data_dir = [this] { return dir_; };
      return d;
    }());
    // Removing the folder first makes the no-file case really have no file.
    fs::remove_all(dir_);
    if (c.file) {
      fs::create_directories(dir_);
      WriteFile(CacheFile(), *c.file);
    }
    auto loaded = fresh_process.Init();
    if (c.error_prefix) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_TRUE(loaded.error().starts_with(*c.error_prefix)) << loaded.error();
    } else {
      EXPECT_TRUE(loaded.has_value()) << loaded.error();
    }
    // A failed load keeps nothing, so the count is 0.
    EXPECT_EQ(fresh_process.Snapshot().size(), c.entries);
  }
}

TEST_F(OptimizerTest, UnknownKeyIsGoneAfterTheNextWrite) {
  fs::create_directories(dir_);
  WriteFile(
      CacheFile(),
      R"({"old.example":{"domain":"old.example","best_ips":[],"last_updated":4,"ttl":5,"note":"x"}})");
  // Loading keeps old.example and the run adds api.example.com. The rewrite drops the unknown key,
  // leaving two entries without "note".
  ASSERT_TRUE(optimizer_->Init().has_value());
  ASSERT_TRUE(optimizer_->Optimize(Args()).has_value());
  const std::string text = ReadFile(CacheFile());
  EXPECT_EQ(text.find("note"), std::string::npos);
  auto parsed = ParseCacheFile(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->size(), 2u);
}

TEST_F(OptimizerTest, WriterStoppedBeforeTheRenameKeepsTheOldFile) {
  // A ttl of 0 makes the next call probe and try to save again.
  ASSERT_TRUE(optimizer_->Optimize(Args(0)).has_value());
  const std::string old_text = ReadFile(CacheFile());
  LogCapture log;
  stop_before_rename_ = true;
  // The run still answers; the failed write is logged at Error.
  EXPECT_TRUE(optimizer_->Optimize(Args(0)).has_value());
  EXPECT_EQ(ReadFile(CacheFile()), old_text);
  EXPECT_TRUE(ParseCacheFile(ReadFile(CacheFile())).has_value());
  // The temp file is removed after the failed rename.
  EXPECT_FALSE(fs::exists(CacheFile().string() + ".tmp"));
  bool logged = false;
  for (const auto& line : log.Lines()) {
    logged |= line.find("[ERROR] proxy_client_lib::cloudflare_ip: [") != std::string::npos &&
              line.find("] Failed to save IP cache: Failed to write to cache file: ") !=
                  std::string::npos;
  }
  EXPECT_TRUE(logged);
  // The flag stays set, so clearing fails the same way and returns the error.
  EXPECT_FALSE(optimizer_->ClearIpCache().has_value());
}

TEST_F(OptimizerTest, LogLinesOfARun) {
  LogCapture log;
  // The three runs are a probe and save, a cache hit, and a probe with the cache disabled followed
  // by a save. That gives two lines each for testing and saving, and one for the hit.
  ASSERT_TRUE(optimizer_->Optimize(Args(3600)).has_value());
  ASSERT_TRUE(optimizer_->Optimize(Args(3600)).has_value());
  ASSERT_TRUE(optimizer_->Optimize(Args(3600, true)).has_value());
  // No max_ips was set, so the default of 50 reaches the candidate function.
  EXPECT_EQ(last_max_ips_, 50u);
  const auto info = [&](const std::string& m) { return log.Count("INFO", kCloudflareIp, m); };
  EXPECT_EQ(info("domain: api.example.com, 缓存状态 false, port: 443, test_timeout: 3000, "
                 "max_ips: 50, test_count: 3, cache_ttl: 3600, disable_cache: false"),
            2u);
  EXPECT_EQ(info("domain: api.example.com, 缓存状态 true, port: 443, test_timeout: 3000, "
                 "max_ips: 50, test_count: 3, cache_ttl: 3600, disable_cache: true"),
            1u);
  EXPECT_EQ(info("检查缓存"), 2u);
  EXPECT_EQ(info("Using cached Cloudflare IPs for api.example.com"), 1u);
  EXPECT_EQ(info("缓存禁用，测试IP for api.example.com"), 1u);
  EXPECT_EQ(info("Testing 2 Cloudflare IPs for api.example.com"), 2u);
  EXPECT_EQ(info("Saved Cloudflare IP cache to file"), 2u);
}

TEST_F(OptimizerTest, DataFolderThatCannotBeMadeFailsTheSave) {
  fs::create_directories(root_);
  // A plain file at root_/data makes creating the data folder fail.
  WriteFile(root_ / "data", "a file where the folder should be");
  auto cleared = optimizer_->ClearIpCache();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_TRUE(cleared.error().starts_with("Failed to create app data directory: "))
      << cleared.error();
  // Init fails too, since it needs the path before looking for the file.
  EXPECT_TRUE(optimizer_->Init().error().starts_with("Failed to create app data directory: "));
}

TEST_F(OptimizerTest, ConcurrentRunsForOneHostLeaveAConsistentFile) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      for (int k = 0; k < 5; ++k) {
        // Even threads disable the cache and odd ones use a ttl of 0, which never hits, so all 8 *
        // 5 = 40 calls probe.
        EXPECT_TRUE(optimizer_->Optimize(Args(0, i % 2 == 0)).has_value());
        (void)optimizer_->GetOptimizedIp("api.example.com");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(probes_, 40);
  // Writes keep the order of their snapshots, so the file holds the last stored entry.
  auto parsed = ParseCacheFile(ReadFile(CacheFile()));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, optimizer_->Snapshot());
}

}  // namespace
}  // namespace cloudflare_ip
