// Script -> native -> script round trips through the real engine: a promise method with a
// small argument, and with a 1 KiB map that crosses both ways.
#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <mutex>

#include "runtime/script_runtime.h"
#include "script_bridge/module_registry.h"

using namespace vexari;

namespace {

std::mutex gMu;
std::promise<void>* gDone = nullptr;

class BenchEcho : public bridge::NativeModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<bridge::MethodDescriptor> exportedMethods() {
    return {bridge::exportMethod("", "echo:(any)value resolve:(resolve)resolve reject:(reject)reject", &BenchEcho::echo),
            bridge::exportMethod("", "finish", &BenchEcho::finish)};
  }
  void echo(bridge::Value value, bridge::Resolve resolve, bridge::Reject) { resolve(std::move(value)); }
  void finish() {
    std::lock_guard lock(gMu);
    if (gDone) gDone->set_value();
  }
};
VEXARI_EXPORT_MODULE(BenchEcho)

constexpr int kBatch = 1000;

void runBatches(benchmark::State& state, const char* argumentExpression) {
  auto registry = std::make_shared<bridge::ModuleRegistry>();
  runtime::ScriptRuntime runtime(registry, nullptr);
  runtime.evaluate(std::string("globalThis.argument = ") + argumentExpression + ";\n" +
                       "globalThis.batch = async (n) => {\n"
                       "  for (let i = 0; i < n; i++) await NativeModules.BenchEcho.echo(argument);\n"
                       "  NativeModules.BenchEcho.finish();\n"
                       "};",
                   "bench.js");
  for (auto _ : state) {
    std::promise<void> done;
    {
      std::lock_guard lock(gMu);
      gDone = &done;
    }
    runtime.evaluate("batch(" + std::to_string(kBatch) + ")", "bench.js");
    done.get_future().wait();
    std::lock_guard lock(gMu);
    gDone = nullptr;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["round_trip_us"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

void BM_PromiseRoundTrip(benchmark::State& state) { runBatches(state, "42"); }
BENCHMARK(BM_PromiseRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// 32 entries of 24-character texts: about 1 KiB of JSON.
void BM_PromiseRoundTrip1KiBMap(benchmark::State& state) {
  runBatches(state,
             "Object.fromEntries(Array.from({ length: 32 }, (_, i) => "
             "['key' + String(i).padStart(3, '0'), 'v'.repeat(24)]))");
}
BENCHMARK(BM_PromiseRoundTrip1KiBMap)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
