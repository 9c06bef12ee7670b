#pragma once

// The far side of a relay benchmark (the node, sinks and sources) in a child process of its
// own, so that getrusage in the benchmark's process counts the client side alone, and the far
// side's own cost can be asked for separately.
//
//   auto far = FarSide::Start([] {
//     auto node = ...; auto sink = ...;
//     return FarSide::Setup{std::make_shared<Keep>(...), {node->Port(), sink.Port()}};
//   });
//   const Usage before = Usage::Self();
//   ... relay through far.Value(0) ...
//   const Usage client = Usage::Self() - before;
//
// Fork before the benchmark starts any thread of its own; anything both sides must share (the
// test CA) is made before the fork.
//
// To keep the two sides off each other's cores, BENCH_FAR_CPUS and BENCH_NEAR_CPUS (CPU lists
// as taskset takes them, "6,7" or "4-5") pin the far sides and the benchmark's own process.

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// Pins this process to the CPUs the environment variable lists ("4-5,7"); nothing when unset.
inline void PinFromEnvironment(const char* variable) {
  const char* list = std::getenv(variable);
  if (list == nullptr || *list == '\0') return;
  cpu_set_t set;
  CPU_ZERO(&set);
  const std::string text = list;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    const std::size_t dash = part.find('-');
    const int first = std::atoi(part.substr(0, dash).c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.substr(dash + 1).c_str());
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
    at = end + 1;
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::fprintf(stderr, "%s=%s: cannot pin\n", variable, list);
    std::exit(2);
  }
}

// CPU time and context switches of a process so far.
struct Usage {
  double cpu_seconds = 0;
  std::int64_t context_switches = 0;  // voluntary and involuntary

  static Usage Self() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {secs(r.ru_utime) + secs(r.ru_stime), r.ru_nvcsw + r.ru_nivcsw};
  }
  Usage operator-(const Usage& o) const {
    return {cpu_seconds - o.cpu_seconds, context_switches - o.context_switches};
  }
  Usage& operator+=(const Usage& o) {
    cpu_seconds += o.cpu_seconds;
    context_switches += o.context_switches;
    return *this;
  }
  // Per GiB and per MiB of bytes moved.
  double CpuPerGiB(double bytes) const { return bytes > 0 ? cpu_seconds / (bytes / (1 << 30)) : 0; }
  double SwitchesPerMiB(double bytes) const {
    return bytes > 0 ? double(context_switches) / (bytes / (1 << 20)) : 0;
  }
};

class FarSide {
 public:
  struct Setup {
    std::shared_ptr<void> keep;         // lives until the far side ends
    std::vector<std::uint64_t> values;  // ports and the like, handed to the benchmark
    // Counts the far side keeps (a node's datagrams, say), read on demand with Counters.
    std::function<std::vector<std::uint64_t>()> counters = {};
  };

  static std::unique_ptr<FarSide> Start(const std::function<Setup()>& setup) {
    int to_child[2], to_parent[2];
    if (pipe(to_child) != 0 || pipe(to_parent) != 0) std::abort();
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      PinFromEnvironment("BENCH_FAR_CPUS");
      close(to_child[1]);
      close(to_parent[0]);
      Serve(setup, to_child[0], to_parent[1]);
    }
    PinFromEnvironment("BENCH_NEAR_CPUS");
    close(to_child[0]);
    close(to_parent[1]);
    auto far = std::unique_ptr<FarSide>(new FarSide(pid, to_child[1], to_parent[0]));
    std::uint64_t n = 0;
    if (!far->Receive(&n, sizeof n)) std::abort();
    far->values_.resize(n);
    if (n > 0 && !far->Receive(far->values_.data(), n * sizeof(std::uint64_t))) std::abort();
    return far;
  }

  ~FarSide() {
    close(command_);
    close(answer_);
    waitpid(pid_, nullptr, 0);
  }
  FarSide(const FarSide&) = delete;
  FarSide& operator=(const FarSide&) = delete;

  std::uint64_t Value(std::size_t i) const { return values_.at(i); }

  // What the far side's counters say now; empty without counters.
  std::vector<std::uint64_t> Counters() {
    const char ask = 'c';
    std::uint64_t n = 0;
    if (write(command_, &ask, 1) != 1 || !Receive(&n, sizeof n)) std::abort();
    std::vector<std::uint64_t> out(n);
    if (n > 0 && !Receive(out.data(), n * sizeof(std::uint64_t))) std::abort();
    return out;
  }

  // The far side's usage so far.
  Usage Used() {
    const char ask = 'u';
    Usage u;
    if (write(command_, &ask, 1) != 1 || !Receive(&u, sizeof u)) std::abort();
    return u;
  }

 private:
  FarSide(pid_t pid, int command, int answer) : pid_(pid), command_(command), answer_(answer) {}

  [[noreturn]] static void Serve(const std::function<Setup()>& setup, int commands, int answers) {
    Setup s = setup();
    const std::uint64_t n = s.values.size();
    Send(answers, &n, sizeof n);
    Send(answers, s.values.data(), n * sizeof(std::uint64_t));
    char c = 0;
    while (read(commands, &c, 1) == 1) {
      if (c == 'u') {
        const Usage u = Usage::Self();
        Send(answers, &u, sizeof u);
      } else if (c == 'c') {
        const std::vector<std::uint64_t> counts =
            s.counters ? s.counters() : std::vector<std::uint64_t>{};
        const std::uint64_t count = counts.size();
        Send(answers, &count, sizeof count);
        Send(answers, counts.data(), count * sizeof(std::uint64_t));
      }
    }
    s.keep.reset();
    std::fflush(nullptr);
    _exit(0);  // the parent's state (atexit handlers, statics) is not ours to tear down
  }
  static void Send(int fd, const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      const ssize_t w = write(fd, c, n);
      if (w <= 0) _exit(1);
      c += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  bool Receive(void* p, std::size_t n) {
    char* c = static_cast<char*>(p);
    while (n > 0) {
      const ssize_t r = read(answer_, c, n);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  pid_t pid_;
  int command_;
  int answer_;
  std::vector<std::uint64_t> values_;
};

}  // namespace bench
