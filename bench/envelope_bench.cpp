// Cost of the secure API envelope beside raw OpenSSL EVP on the same bytes: signing a request
// map, deciphering a response envelope, and deciphering a protected image file in place.
//
// The signer writes one log line per request; the benchmarks send the log to a sink that
// drops it, so the figures are the envelope's own work.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "envelope/sign_tool.h"
#include "envelope/signature_generator.h"
#include "envelope/value_text.h"
#include "platform/foundation/system_log.h"

using vexari::envelope::SignatureGenerator;
using vexari::envelope::SignTool;
using vexari::script_bridge::Value;

namespace {

constexpr char kKey[] = "0123456789abcdefghijklmnopqrstuv";
constexpr char kImageKey[] = "k3y0f1mag3s4b5c6d7e8f9g0h1i2j3k4";

void setUp() {
  static const bool once = [] {
    // The log stays quiet for the rest of the process.
    struct QuietLog : vexari::platform::EnvWrapper {
      QuietLog() : EnvWrapper(vexari::platform::Env::current()) {}
      void writeLogLine(const vexari::platform::LogRecord&) override {}
    };
    static QuietLog quiet;
    static vexari::platform::EnvOverride silenced(quiet);
    SignatureGenerator::initKeys("bench-secret", kKey);
    SignTool::initKeys("bench-secret", kKey);
    ::setenv("VEXARI_IMAGE_KEY", kImageKey, 1);
    return true;
  }();
  (void)once;
}

// A request map whose compact JSON text is about `bytes` long: numbered text entries with a
// few numbers and booleans mixed in, as request parameters look.
Value requestMap(std::size_t bytes) {
  Value m = Value::object();
  std::mt19937 gen(7);
  std::size_t size = 2;  // "{}"
  for (int i = 0; size < bytes; ++i) {
    const std::string key = "field_" + std::to_string(i);
    Value value;
    switch (i % 4) {
      case 0:
        value = static_cast<int>(gen() % 100000);
        break;
      case 1:
        value = (gen() & 1) != 0;
        break;
      default:
        value = std::string(40, static_cast<char>('a' + gen() % 26));
        break;
    }
    size += (i > 0 ? 1 : 0) + key.size() + 3 + value.dump().size();  // ,"key":value
    m[key] = std::move(value);
  }
  return m;
}

std::string randomBytes(std::size_t n) {
  std::mt19937 gen(11);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Raw EVP: AES-CFB128 over `in` under a fixed 32-byte key and IV.
void rawCfb(const std::string& in, std::string& out, int enc) {
  static const unsigned char key[32] = {1, 2, 3};
  static const unsigned char iv[16] = {4, 5, 6};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, EVP_aes_256_cfb128(), key, iv, enc, nullptr);
  int n = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
}

void BM_SignWithParams(benchmark::State& state) {
  setUp();
  const Value params = requestMap(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(SignatureGenerator::signWithParams(params));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(params.dump().size()));
}
BENCHMARK(BM_SignWithParams)->Arg(1 << 10)->Arg(64 << 10);

// The cryptographic floor of signing the same map: AES-CFB over its JSON bytes, then
// SHA-256 and MD5 over a signing input of the envelope's size.
void BM_RawEVP_SignSameBytes(benchmark::State& state) {
  const std::string json = requestMap(static_cast<std::size_t>(state.range(0))).dump();
  std::string out(json.size(), '\0');
  const std::string signingInput(32 + 2 * json.size() + 40, 'A');
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    rawCfb(json, out, 1);
    EVP_Digest(signingInput.data(), signingInput.size(), digest, &len, EVP_sha256(), nullptr);
    EVP_Digest(digest, 64, digest, &len, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json.size()));
}
BENCHMARK(BM_RawEVP_SignSameBytes)->Arg(1 << 10)->Arg(64 << 10);

// The JSON writing step of signing alone (the check that JSON can carry the map, and
// nlohmann's compact dump), to show where signing's time goes beyond the raw cipher.
void BM_CompactJSONOfTheMap(benchmark::State& state) {
  const Value params = requestMap(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vexari::envelope::compactJSON(params));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(params.dump().size()));
}
BENCHMARK(BM_CompactJSONOfTheMap)->Arg(1 << 10)->Arg(64 << 10);

// One IV text: one arc4random_buf draw of 8 bytes.
void BM_CreateRandom16Hex(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SignTool::createRandom16Hex());
}
BENCHMARK(BM_CreateRandom16Hex);

// The marker log line that every signing writes, alone, to the same dropping sink: the
// platform log formats its time stamp, process and thread before the sink sees the line.
void BM_SystemLogLine(benchmark::State& state) {
  setUp();
  for (auto _ : state) vexari::platform::SystemLog::write("======================================================***");
}
BENCHMARK(BM_SystemLogLine);

void BM_Decrypt(benchmark::State& state) {
  setUp();
  const std::string json = requestMap(static_cast<std::size_t>(state.range(0))).dump();
  const std::string envelope = *SignTool::encrypt(json);
  for (auto _ : state) benchmark::DoNotOptimize(SignTool::decrypt(envelope));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json.size()));
}
BENCHMARK(BM_Decrypt)->Arg(1 << 10)->Arg(64 << 10);

void BM_RawEVP_DecryptSameBytes(benchmark::State& state) {
  const std::string json = requestMap(static_cast<std::size_t>(state.range(0))).dump();
  std::string out(json.size(), '\0');
  for (auto _ : state) {
    rawCfb(json, out, 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json.size()));
}
BENCHMARK(BM_RawEVP_DecryptSameBytes)->Arg(1 << 10)->Arg(64 << 10);

constexpr std::size_t kImageBytes = 50u * 1000 * 1000;

// Writes a protected image of `size` random bytes to `path` a piece at a time, so that making
// it does not raise the process's peak resident size.
void writeProtectedImage(const std::filesystem::path& path, std::size_t size) {
  unsigned char key[32], unusedIV[16];
  EVP_BytesToKey(EVP_aes_256_cfb128(), EVP_md5(), nullptr, reinterpret_cast<const unsigned char*>(kImageKey), 32, 0,
                 key, unusedIV);
  const std::string iv = SignTool::createRandom16Hex();
  std::ofstream out(path, std::ios::binary);
  out << SignTool::convertDataToHexStr(std::span(reinterpret_cast<const std::uint8_t*>(iv.data()), iv.size()));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, EVP_aes_256_cfb128(), key, reinterpret_cast<const unsigned char*>(iv.data()), 1, nullptr);
  std::mt19937 gen(11);
  std::vector<std::uint8_t> piece(std::size_t{1} << 20);
  for (std::size_t done = 0; done < size; done += piece.size()) {
    piece.resize(std::min(piece.size(), size - done));
    for (auto& b : piece) b = static_cast<std::uint8_t>(gen());
    int n = 0;
    EVP_CipherUpdate(ctx, piece.data(), &n, piece.data(), static_cast<int>(piece.size()));
    out << SignTool::convertDataToHexStr(piece);
  }
  EVP_CIPHER_CTX_free(ctx);
}

// The peak resident size of this process so far, in bytes.
long peakResidentBytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024L;
}

struct ImageFiles {
  std::filesystem::path dir, master, target;
};

const ImageFiles& imageFiles() {
  static const ImageFiles files = [] {
    ImageFiles f;
    f.dir = std::filesystem::temp_directory_path() / ("vexari-envelope-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(f.dir);
    f.master = f.dir / "image.hex";
    f.target = f.dir / "image";
    writeProtectedImage(f.master, kImageBytes);
    std::atexit([] { std::filesystem::remove_all(imageFiles().dir); });
    return f;
  }();
  return files;
}

// Deciphers a protected image of 50 MB (a 100 MB hex file) in place, fsync and rename
// included; restoring the protected file between iterations is not timed. The counter
// peak_growth_MB is how far the process's peak resident size rose during the runs (the
// protected text made beforehand does not count).
void BM_ImageFile50MB(benchmark::State& state) {
  setUp();
  const ImageFiles& files = imageFiles();
  const long peakBefore = peakResidentBytes();
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(files.master, files.target, std::filesystem::copy_options::overwrite_existing);
    state.ResumeTiming();
    if (!SignTool::getImageDataWithFile(files.target.string())) state.SkipWithError("deciphering failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kImageBytes));
  state.counters["peak_growth_MB"] = static_cast<double>(peakResidentBytes() - peakBefore) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peakResidentBytes()) / 1e6;
}
BENCHMARK(BM_ImageFile50MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The floor of the same work with nothing else: read the hex file in 1 MiB pieces, decode
// with a plain table, AES-256-CFB through one context, write each piece to a new file, fsync
// it. No checks, no rename, no directory sync.
void BM_Floor_ImageFile50MB(benchmark::State& state) {
  const ImageFiles& files = imageFiles();
  unsigned char key[32], unusedIV[16];
  EVP_BytesToKey(EVP_aes_256_cfb128(), EVP_md5(), nullptr, reinterpret_cast<const unsigned char*>(kImageKey), 32, 0,
                 key, unusedIV);
  static constexpr auto kValue = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::uint8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    return t;
  }();
  const auto out = files.dir / "floor";
  std::string hex(std::size_t{1} << 20, '\0');
  std::vector<unsigned char> bytes(hex.size() / 2);
  for (auto _ : state) {
    const int in = ::open(files.master.c_str(), O_RDONLY);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EVP_CIPHER_CTX* ctx = nullptr;
    for (;;) {
      const ssize_t got = ::read(in, hex.data(), hex.size());  // the file's pieces are even
      if (got <= 0) break;
      const std::size_t n = static_cast<std::size_t>(got) / 2;
      for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<unsigned char>(kValue[static_cast<unsigned char>(hex[2 * i])] << 4 |
                                              kValue[static_cast<unsigned char>(hex[2 * i + 1])]);
      }
      std::size_t at = 0;
      if (ctx == nullptr) {
        ctx = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex2(ctx, EVP_aes_256_cfb128(), key, bytes.data(), 0, nullptr);
        at = 16;
      }
      int written = 0;
      EVP_CipherUpdate(ctx, bytes.data() + at, &written, bytes.data() + at, static_cast<int>(n - at));
      benchmark::DoNotOptimize(::write(fd, bytes.data() + at, n - at));
    }
    ::fsync(fd);
    ::close(fd);
    ::close(in);
    EVP_CIPHER_CTX_free(ctx);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kImageBytes));
}
BENCHMARK(BM_Floor_ImageFile50MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Raw EVP over the same 50 MB already in memory: no file, no hex.
void BM_RawEVP_Image50MBInMemory(benchmark::State& state) {
  const std::string body = randomBytes(kImageBytes);
  std::string out(body.size(), '\0');
  for (auto _ : state) {
    rawCfb(body, out, 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kImageBytes));
}
BENCHMARK(BM_RawEVP_Image50MBInMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
