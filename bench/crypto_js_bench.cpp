// The envelope from a script, two ways, in the same engine on the same parameter maps:
// `iOSEncryptWithPromise` of CryptoDataModule (native signing behind a promise round trip)
// and the same envelope written in JavaScript with crypto-js (npm `crypto-js`: AES in CFB
// mode without padding under the derived key, then SHA-256 and MD5 for "sign"), as a script
// author would do it without the native module.
//
// Before timing, one envelope of each kind is checked: each deciphers to the map's JSON text
// (the native one with crypto-js, the crypto-js one with SignTool) and carries the right
// "sign". crypto-js is installed into the build directory by the bench build (`npm ci`). The
// native envelope is measured from the runtime's plain-script NativeModules and from a React
// Native bundle's, in the same engine.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>

#include "envelope/sign_tool.h"
#include "envelope/signature_generator.h"
#include "platform/foundation/system_log.h"
#include "runtime/script_runtime.h"
#include "script_bridge/module_registry.h"

using namespace vexari;
using namespace vexari::envelope;

namespace {

constexpr char kEncryptKey[] = "0123456789abcdefghijklmnopqrstuv";
constexpr char kAppKey[] = "bench-app-key";

// What the scripts report back: the end of a batch, or a value to check.
std::mutex gMu;
std::promise<script_bridge::Value>* gReport = nullptr;

class BenchReport : public script_bridge::NativeModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods() {
    return {script_bridge::exportMethod("", "report:(any)value", &BenchReport::report)};
  }
  void report(script_bridge::Value value) {
    std::lock_guard lock(gMu);
    if (gReport) gReport->set_value(std::move(value));
    gReport = nullptr;
  }
};
VEXARI_EXPORT_MODULE(BenchReport)

// Runs `source` and waits for the BenchReport.report call it ends with.
script_bridge::Value evaluateAndWait(runtime::ScriptRuntime& runtime, const std::string& source) {
  std::promise<script_bridge::Value> reported;
  auto future = reported.get_future();
  {
    std::lock_guard lock(gMu);
    gReport = &reported;
  }
  runtime.evaluate(source, "crypto-js-bench.js");
  return future.get();
}

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The scripts: a request map of about `bytes` of JSON (as bench/envelope_bench.cpp makes
// them), the envelope in JavaScript, and deciphering with crypto-js for the check.
const char* const kScript = R"JS(
globalThis.requestMap = (bytes) => {
  const m = {};
  let size = 2, seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
  for (let i = 0; size < bytes; i++) {
    const key = 'field_' + i;
    const value = i % 4 === 0 ? next() % 100000 : i % 4 === 1 ? (next() & 1) === 1
                                                              : String.fromCharCode(97 + next() % 26).repeat(40);
    m[key] = value;
    size += (i > 0 ? 1 : 0) + key.length + 3 + JSON.stringify(value).length;
  }
  return m;
};

// MD5(K) followed by MD5(MD5(K) followed by K); AES uses as many bytes as K has characters.
const derivedKey = (keyText) => {
  const k = CryptoJS.enc.Utf8.parse(keyText);
  const d1 = CryptoJS.MD5(k);
  const key = d1.clone().concat(CryptoJS.MD5(d1.clone().concat(k)));
  key.sigBytes = keyText.length;
  return key;
};

globalThis.scriptEnvelope = (params, encryptKey, appKey) => {
  const json = JSON.stringify(params);
  let ivText = '';
  for (let i = 0; i < 16; i++) ivText += '0123456789ABCDEF'[Math.floor(Math.random() * 16)];
  const iv = CryptoJS.enc.Latin1.parse(ivText);
  const sealed = CryptoJS.AES.encrypt(CryptoJS.enc.Utf8.parse(json), derivedKey(encryptKey),
                                      { iv, mode: CryptoJS.mode.CFB, padding: CryptoJS.pad.NoPadding });
  const data = CryptoJS.enc.Hex.stringify(iv.clone().concat(sealed.ciphertext)).toUpperCase();
  const timestamp = String(Math.round(Date.now() / 1000));
  const sign = CryptoJS.MD5(CryptoJS.SHA256('data=' + data + '&timestamp=' + timestamp + appKey).toString()).toString();
  return { data, sign, timestamp };
};

globalThis.scriptDecipher = (envelope, encryptKey) => {
  const all = CryptoJS.enc.Hex.parse(envelope);
  const iv = CryptoJS.lib.WordArray.create(all.words.slice(0, 4), 16);
  const body = CryptoJS.lib.WordArray.create(all.words.slice(4), all.sigBytes - 16);
  return CryptoJS.AES.decrypt({ ciphertext: body }, derivedKey(encryptKey),
                              { iv, mode: CryptoJS.mode.CFB, padding: CryptoJS.pad.NoPadding })
      .toString(CryptoJS.enc.Utf8);
};
)JS";

struct Bench {
  std::unique_ptr<runtime::ScriptRuntime> runtime;
  std::string error;  // why the check failed, "" when both envelopes are right
};

// One engine for all the benchmarks: crypto-js loaded, keys set, the maps made, one envelope
// of each kind checked.
Bench& bench() {
  static Bench b = [] {
    Bench b;
    // The log stays quiet for the rest of the process.
    struct QuietLog : platform::EnvWrapper {
      QuietLog() : EnvWrapper(platform::Env::current()) {}
      void writeLogLine(const platform::LogRecord&) override {}
    };
    static QuietLog quiet;
    static platform::EnvOverride silenced(quiet);
    auto registry = std::make_shared<script_bridge::ModuleRegistry>();
    b.runtime = std::make_unique<runtime::ScriptRuntime>(registry, nullptr);
    // A React Native production bundle first (bench/rn_bench): its NativeModules are
    // globalThis.nativeModulesOfApp, beside the runtime's own plain-script NativeModules.
    b.runtime->evaluate(readFile(VEXARI_RN_BENCH_BUNDLE), VEXARI_RN_BENCH_BUNDLE);
    b.runtime->evaluate(readFile(VEXARI_CRYPTO_JS), VEXARI_CRYPTO_JS);
    b.runtime->evaluate(kScript, "crypto-js-bench.js");
    const std::string keys = std::string("'") + kEncryptKey + "', '" + kAppKey + "'";
    evaluateAndWait(*b.runtime, "NativeModules.CryptoDataModule.initKeys(" + keys +
                                    ", () => NativeModules.BenchReport.report(null));");
    const script_bridge::Value checks = evaluateAndWait(*b.runtime, R"JS(
      globalThis.maps = { 1024: requestMap(1024), 65536: requestMap(65536) };
      (async () => {
        const out = [];
        for (const size of [1024, 65536]) {
          const json = JSON.stringify(maps[size]);
          const native = await NativeModules.CryptoDataModule.iOSEncryptWithPromise(maps[size]);
          const script = scriptEnvelope(maps[size], ')JS" + std::string(kEncryptKey) +
                                                                        R"JS(', ')JS" + std::string(kAppKey) + R"JS(');
          out.push({ json, native, script, nativeText: scriptDecipher(native.data, ')JS" +
                                                                        std::string(kEncryptKey) + R"JS(') });
        }
        NativeModules.BenchReport.report(out);
      })().catch((e) => NativeModules.BenchReport.report({ error: String(e) }));)JS");
    if (checks.is_object()) {
      b.error = "the check failed: " + checks.dump();
      return b;
    }
    // Both ways warmed up before any timing, so that the engine's compilers have done their
    // work on the script side (crypto-js is several times slower before they have).
    const std::string args = std::string("'") + kEncryptKey + "', '" + kAppKey + "'";
    evaluateAndWait(*b.runtime,
                    "(async () => { for (const [size, n] of [[1024, 300], [65536, 10]]) {"
                    "  for (let i = 0; i < n; i++) {"
                    "    scriptEnvelope(maps[size], " +
                        args +
                        ");"
                        "    await NativeModules.CryptoDataModule.iOSEncryptWithPromise(maps[size]);"
                        "    await nativeModulesOfApp.CryptoDataModule.iOSEncryptWithPromise(maps[size]);"
                        "  } }"
                        "  NativeModules.BenchReport.report(null); })();");
    for (const auto& c : checks) {
      const std::string json = c["json"].get<std::string>();
      const auto scriptText = SignTool::decrypt(c["script"]["data"].get<std::string>());
      if (c["nativeText"] != json) b.error = "the native envelope does not decipher to the map's JSON";
      if (scriptText != json) b.error = "the crypto-js envelope does not decipher to the map's JSON";
      for (const char* kind : {"native", "script"}) {
        const auto& e = c[kind];
        if (SignatureGenerator::signatureFor(e["data"].get<std::string>(), e["timestamp"].get<std::string>()) !=
            e["sign"].get<std::string>()) {
          b.error = std::string("the ") + kind + " envelope's sign is wrong";
        }
      }
    }
    return b;
  }();
  return b;
}

constexpr int kBatch = 20;

// CPU time of the whole process (every thread: engine, module queue), in seconds. The
// machine's load stretches wall times of work handed between threads; CPU time much less.
double processCPUSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void runBatches(benchmark::State& state, const char* loop) {
  Bench& b = bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const std::string source = "(async () => { const params = maps[" + std::to_string(state.range(0)) +
                             "]; for (let i = 0; i < " + std::to_string(kBatch) + "; i++) " + loop +
                             "; NativeModules.BenchReport.report(null); })()"
                             ".catch((e) => NativeModules.BenchReport.report(String(e)));";
  const double cpuBefore = processCPUSeconds();
  for (auto _ : state) {
    const script_bridge::Value outcome = evaluateAndWait(*b.runtime, source);
    if (!outcome.is_null()) {
      state.SkipWithError(outcome.dump().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["process_cpu_us"] =
      (processCPUSeconds() - cpuBefore) * 1e6 / (static_cast<double>(state.iterations()) * kBatch);
  state.counters["envelope_us"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

void BM_NativeEnvelopeFromScript(benchmark::State& state) {
  runBatches(state, "await NativeModules.CryptoDataModule.iOSEncryptWithPromise(params)");
}
BENCHMARK(BM_NativeEnvelopeFromScript)->Arg(1 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NativeEnvelopeFromReactNative(benchmark::State& state) {
  runBatches(state, "await nativeModulesOfApp.CryptoDataModule.iOSEncryptWithPromise(params)");
}
BENCHMARK(BM_NativeEnvelopeFromReactNative)->Arg(1 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CryptoJSEnvelopeInScript(benchmark::State& state) {
  runBatches(state,
             std::string("scriptEnvelope(params, '" + std::string(kEncryptKey) + "', '" + kAppKey + "')").c_str());
}
BENCHMARK(BM_CryptoJSEnvelopeInScript)->Arg(1 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
