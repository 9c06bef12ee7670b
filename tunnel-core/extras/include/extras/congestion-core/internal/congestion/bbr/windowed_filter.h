#pragma once

#include <array>

namespace tunnelcore::congestion::bbr {

// The best, second and third best samples of a sliding window of time, in constant space
// (Kathleen Nichols' algorithm). The comparator gives 1 when its first argument is better, 0 when
// both are as good, -1 otherwise; a sample as good as V{} marks the filter empty.
template <typename V, typename T>
class WindowedFilter {
 public:
  using Comparator = int (*)(const V& a, const V& b);

  WindowedFilter(T windowLength, Comparator comparator)
      : windowLength(windowLength), comparator(comparator) {}

  void Update(V s, T t) {
    const Sample fresh{s, t};
    if (comparator(estimates[0].sample, V{}) == 0 || atLeast(s, estimates[0].sample) ||
        t - estimates[2].time > windowLength) {
      estimates = {fresh, fresh, fresh};
      return;
    }
    if (atLeast(s, estimates[1].sample)) {
      estimates[1] = fresh;
      estimates[2] = fresh;
    } else if (atLeast(s, estimates[2].sample)) {
      estimates[2] = fresh;
    }
    // The best has left the window: the runners-up move up.
    if (t - estimates[0].time > windowLength) {
      estimates[0] = estimates[1];
      estimates[1] = estimates[2];
      estimates[2] = fresh;
      if (t - estimates[0].time > windowLength) {
        estimates[0] = estimates[1];
        estimates[1] = estimates[2];
      }
      return;
    }
    // Keep runners-up that are merely copies of an older best fresh, so that they stand for
    // the later parts of the window.
    if (comparator(estimates[1].sample, estimates[0].sample) == 0 &&
        t - estimates[1].time > windowLength / 4) {
      estimates[1] = fresh;
      estimates[2] = fresh;
      return;
    }
    if (comparator(estimates[2].sample, estimates[1].sample) == 0 &&
        t - estimates[2].time > windowLength / 2) {
      estimates[2] = fresh;
    }
  }

  V GetBest() const { return estimates[0].sample; }
  V GetSecondBest() const { return estimates[1].sample; }
  V GetThirdBest() const { return estimates[2].sample; }

 private:
  struct Sample {
    V sample{};
    T time{};
  };

  bool atLeast(const V& a, const V& b) const { return comparator(a, b) >= 0; }

  T windowLength;
  std::array<Sample, 3> estimates{};
  Comparator comparator;
};

// The comparator of a max filter over plain numbers.
template <typename V>
int MaxFilter(const V& a, const V& b) {
  return a > b ? 1 : a < b ? -1 : 0;
}

}  // namespace tunnelcore::congestion::bbr
