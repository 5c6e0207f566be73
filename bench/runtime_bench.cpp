// Script -> native -> script round trips through the real engine: a promise method with a
// small argument, one at a time and many at once (Promise.all), and with a 1 KiB map that
// crosses both ways; beside them, a plain synchronous host function called from a script in
// the same engine library, the floor of any crossing. The round trips are measured through
// the runtime's plain-script NativeModules and through React Native's, same module.
#include <JavaScriptCore/JavaScript.h>
#include <benchmark/benchmark.h>

#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>

#include "runtime/bridge/bridge_context.h"
#include "runtime/script_runtime.h"
#include "script_bridge/module_registry.h"

using namespace vexari;

namespace {

std::mutex gMu;
std::promise<void>* gDone = nullptr;

class BenchEcho : public script_bridge::NativeModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods() {
    return {script_bridge::exportMethod("", "echo:(any)value resolve:(resolve)resolve reject:(reject)reject",
                                        &BenchEcho::echo),
            script_bridge::exportMethod("", "finish", &BenchEcho::finish)};
  }
  void echo(script_bridge::Value value, script_bridge::Resolve resolve, script_bridge::Reject) {
    resolve(std::move(value));
  }
  void finish() {
    std::lock_guard lock(gMu);
    if (gDone) gDone->set_value();
  }
};
VEXARI_EXPORT_MODULE(BenchEcho)

constexpr int kBatch = 1000;

// Sequential: each call awaits the one before. Concurrent: all calls are made at once and
// awaited together.
const char* const kSequential =
    "globalThis.batch = async (n) => {\n"
    "  for (let i = 0; i < n; i++) await NativeModules.BenchEcho.echo(argument);\n"
    "  NativeModules.BenchEcho.finish();\n"
    "};";
const char* const kConcurrent =
    "globalThis.batch = async (n) => {\n"
    "  const calls = [];\n"
    "  for (let i = 0; i < n; i++) calls.push(NativeModules.BenchEcho.echo(argument));\n"
    "  await Promise.all(calls);\n"
    "  NativeModules.BenchEcho.finish();\n"
    "};";

void runBatches(benchmark::State& state, const char* argumentExpression, const char* batchSource = kSequential) {
  auto registry = std::make_shared<script_bridge::ModuleRegistry>();
  runtime::ScriptRuntime runtime(registry, nullptr);
  runtime.evaluate(std::string("globalThis.argument = ") + argumentExpression + ";\n" + batchSource, "bench.js");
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

void BM_PromiseRoundTrip(benchmark::State& state) {
  runBatches(state, "42");
}
BENCHMARK(BM_PromiseRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// 32 entries of 24-character texts: about 1 KiB of JSON.
void BM_PromiseRoundTrip1KiBMap(benchmark::State& state) {
  runBatches(state,
             "Object.fromEntries(Array.from({ length: 32 }, (_, i) => "
             "['key' + String(i).padStart(3, '0'), 'v'.repeat(24)]))");
}
BENCHMARK(BM_PromiseRoundTrip1KiBMap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PromiseRoundTripAll(benchmark::State& state) {
  runBatches(state, "42", kConcurrent);
}
BENCHMARK(BM_PromiseRoundTripAll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PromiseRoundTrip1KiBMapAll(benchmark::State& state) {
  runBatches(state,
             "Object.fromEntries(Array.from({ length: 32 }, (_, i) => "
             "['key' + String(i).padStart(3, '0'), 'v'.repeat(24)]))",
             kConcurrent);
}
BENCHMARK(BM_PromiseRoundTrip1KiBMapAll)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same round trips through React Native's NativeModules, in a production bundle made by
// Metro (bench/rn_bench): the call queue, callback ids and React Native's own promises.
void runReactNativeBatches(benchmark::State& state, const char* argumentExpression, const char* batchFunction) {
  auto context = std::make_shared<runtime::BridgeContext>();
  auto registry = runtime::makeModuleRegistry(context);
  runtime::ScriptRuntime runtime(registry, nullptr, context);
  std::ifstream in(VEXARI_RN_BENCH_BUNDLE, std::ios::binary);
  std::ostringstream bundle;
  bundle << in.rdbuf();
  runtime.evaluate(bundle.str(), VEXARI_RN_BENCH_BUNDLE);
  runtime.evaluate(std::string("globalThis.argument = ") + argumentExpression + ";", "bench.js");
  for (auto _ : state) {
    std::promise<void> done;
    {
      std::lock_guard lock(gMu);
      gDone = &done;
    }
    runtime.evaluate(std::string(batchFunction) + "(" + std::to_string(kBatch) + ")", "bench.js");
    done.get_future().wait();
    std::lock_guard lock(gMu);
    gDone = nullptr;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["round_trip_us"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

void BM_ReactNativePromiseRoundTrip(benchmark::State& state) {
  runReactNativeBatches(state, "42", "batch");
}
BENCHMARK(BM_ReactNativePromiseRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReactNativePromiseRoundTrip1KiBMap(benchmark::State& state) {
  runReactNativeBatches(state,
                        "Object.fromEntries(Array.from({ length: 32 }, (_, i) => "
                        "['key' + String(i).padStart(3, '0'), 'v'.repeat(24)]))",
                        "batch");
}
BENCHMARK(BM_ReactNativePromiseRoundTrip1KiBMap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReactNativePromiseRoundTripAll(benchmark::State& state) {
  runReactNativeBatches(state, "42", "batchAll");
}
BENCHMARK(BM_ReactNativePromiseRoundTripAll)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: a script calls a host function that answers its argument at once, on the
// calling thread, in a context of the same engine library (no queue, no conversion).
JSValueRef syncEcho(JSContextRef, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[], JSValueRef*) {
  return argc > 0 ? argv[0] : nullptr;
}

void BM_SyncHostCall(benchmark::State& state) {
  JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
  JSStringRef name = JSStringCreateWithUTF8CString("syncEcho");
  JSObjectSetProperty(ctx, JSContextGetGlobalObject(ctx), name, JSObjectMakeFunctionWithCallback(ctx, name, syncEcho),
                      kJSPropertyAttributeNone, nullptr);
  JSStringRelease(name);
  JSStringRef loop = JSStringCreateWithUTF8CString(
      "(function () { let s = 0; for (let i = 0; i < 1000; i++) s += syncEcho(42); return s; })()");
  for (auto _ : state) benchmark::DoNotOptimize(JSEvaluateScript(ctx, loop, nullptr, nullptr, 1, nullptr));
  JSStringRelease(loop);
  JSGlobalContextRelease(ctx);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["call_us"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_SyncHostCall)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
