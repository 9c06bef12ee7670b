#pragma once

// Rounds of a side-by-side benchmark: the reference and the measured path take turns within
// one run (the first of a round alternates), so a change in the machine's load falls on both.
// Each round's figures and ratio are printed, then the medians.
//
//   bench::Rounds rounds("direct TLS", "WSS tunnel");
//   for (int i = 0; i < 5; ++i) rounds.Run(i, [&] { return Reference(); }, [&] { return Path(); });
//   rounds.Print("ws_relay", 0.6);

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

class Rounds {
 public:
  Rounds(std::string reference_name, std::string path_name, std::string unit = "MiB/s")
      : reference_name_(std::move(reference_name)),
        path_name_(std::move(path_name)),
        unit_(std::move(unit)) {}

  // One round: both measures (in the unit), the reference first in even rounds.
  void Run(int round, const std::function<double()>& reference,
           const std::function<double()>& path) {
    double ref = 0;
    double measured = 0;
    if (round % 2 == 0) {
      ref = reference();
      measured = path();
    } else {
      measured = path();
      ref = reference();
    }
    reference_.push_back(ref);
    path_.push_back(measured);
  }

  double MedianReference() const { return Median(reference_); }
  double MedianRatio() const {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < path_.size(); ++i) {
      ratios.push_back(reference_[i] > 0 ? path_[i] / reference_[i] : 0);
    }
    return Median(ratios);
  }

  void Print(const char* bench, double goal) const {
    std::printf("%s: %zu rounds, taking turns (%s first in rounds 1, 3, ...)\n", bench,
                path_.size(), reference_name_.c_str());
    for (std::size_t i = 0; i < path_.size(); ++i) {
      std::printf("  round %zu: %-22s %8.1f %s  %-22s %8.1f %s  ratio %.2f\n", i + 1,
                  reference_name_.c_str(), reference_[i], unit_.c_str(), path_name_.c_str(),
                  path_[i], unit_.c_str(), reference_[i] > 0 ? path_[i] / reference_[i] : 0.0);
    }
    std::printf("  median:  %-22s %8.1f %s  %-22s %8.1f %s\n", reference_name_.c_str(),
                Median(reference_), unit_.c_str(), path_name_.c_str(), Median(path_),
                unit_.c_str());
    std::printf("  median ratio %s/%s: %.2fx (goal >= %.2fx)\n", path_name_.c_str(),
                reference_name_.c_str(), MedianRatio(), goal);
  }

  static double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
  }

 private:
  std::string reference_name_;
  std::string path_name_;
  std::string unit_;
  std::vector<double> reference_;
  std::vector<double> path_;
};

}  // namespace bench
