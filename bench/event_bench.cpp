// Delivery cost of the core event bus: one emitting thread, a listener that does nothing.
// The events-per-second figure is what every emitter on the data path pays per event.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "sdk2/tunnel/event/event.h"

namespace {

using tunnelcore::event::EventBus;
using tunnelcore::event::EventListener;

class NoOp final : public EventListener {
 public:
  void OnEvent(const std::string& type, const std::string& data) override {
    benchmark::DoNotOptimize(type.data());
    benchmark::DoNotOptimize(data.data());
  }
};

void BM_TriggerEventNoOpListener(benchmark::State& state) {
  EventBus bus;
  bus.RegisterListener(std::make_shared<NoOp>());
  for (auto _ : state) bus.TriggerEvent("debug", "stream context closed");
  state.SetItemsProcessed(state.iterations());
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TriggerEventNoOpListener);

// A data text too long for the short-string buffer, as "tunnel_error" texts often are.
void BM_TriggerEventLongData(benchmark::State& state) {
  EventBus bus;
  bus.RegisterListener(std::make_shared<NoOp>());
  const std::string data(200, 'e');
  for (auto _ : state) bus.TriggerEvent("tunnel_error", data);
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TriggerEventLongData);

void BM_TriggerEventNoListener(benchmark::State& state) {
  EventBus bus;
  for (auto _ : state) bus.TriggerEvent("debug", "dropped");
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TriggerEventNoListener);

}  // namespace

BENCHMARK_MAIN();
