// Cost of the secure API envelope beside raw OpenSSL EVP on the same bytes: signing a request
// map, deciphering a response envelope, and deciphering a protected image file in place.
//
// The signer writes one log line per request; the benchmarks send the log to a sink that
// drops it, so the figures are the envelope's own work.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "envelope/sign_tool.h"
#include "envelope/signature_generator.h"
#include "envelope/text_utils.h"
#include "platform/system_log.h"

using vexari::SignatureGenerator;
using vexari::SignTool;
using vexari::bridge::Value;

namespace {

constexpr char kKey[] = "0123456789abcdefghijklmnopqrstuv";
constexpr char kImageKey[] = "k3y0f1mag3s4b5c6d7e8f9g0h1i2j3k4";

void setUp() {
  static const bool once = [] {
    vexari::platform::SystemLog::setSink([](const vexari::platform::LogRecord&) {});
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
  for (int i = 0; m.dump().size() < bytes; ++i) {
    const std::string key = "field_" + std::to_string(i);
    switch (i % 4) {
      case 0:
        m[key] = static_cast<int>(gen() % 100000);
        break;
      case 1:
        m[key] = (gen() & 1) != 0;
        break;
      default:
        m[key] = std::string(40, static_cast<char>('a' + gen() % 26));
        break;
    }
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
  for (auto _ : state) benchmark::DoNotOptimize(vexari::text::compactJSON(params));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(params.dump().size()));
}
BENCHMARK(BM_CompactJSONOfTheMap)->Arg(1 << 10)->Arg(64 << 10);

// One IV text: sixteen arc4random_uniform draws.
void BM_CreateRandom16Hex(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SignTool::createRandom16Hex());
}
BENCHMARK(BM_CreateRandom16Hex);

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

// The protected-image text of `plain`: a random IV text and the AES-256-CFB body under the
// image key's derived key, in upper-case hex. Made with EVP directly because encrypt() takes
// text and the cipher key slot, not raw bytes and the image key.
std::string protectedImageText(const std::string& plain) {
  unsigned char key[32], unusedIV[16];
  EVP_BytesToKey(EVP_aes_256_cfb128(), EVP_md5(), nullptr, reinterpret_cast<const unsigned char*>(kImageKey), 32, 0,
                 key, unusedIV);
  const std::string iv = SignTool::createRandom16Hex();
  SignTool::Bytes all(iv.begin(), iv.end());
  all.resize(iv.size() + plain.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, EVP_aes_256_cfb128(), key, all.data(), 1, nullptr);
  int n = 0;
  EVP_CipherUpdate(ctx, all.data() + iv.size(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                   static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return SignTool::convertDataToHexStr(all);
}

// Deciphers a protected image of 50 MB (a 100 MB hex file) in place, fsync and rename
// included; restoring the protected file between iterations is not timed.
void BM_ImageFile50MB(benchmark::State& state) {
  setUp();
  const auto dir = std::filesystem::temp_directory_path() / "vexari-envelope-bench";
  std::filesystem::create_directories(dir);
  const auto master = dir / "image.hex";
  const auto target = dir / "image";
  std::ofstream(master, std::ios::binary) << protectedImageText(randomBytes(kImageBytes));
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(master, target, std::filesystem::copy_options::overwrite_existing);
    state.ResumeTiming();
    if (!SignTool::getImageDataWithFile(target.string())) state.SkipWithError("deciphering failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kImageBytes));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ImageFile50MB)->Unit(benchmark::kMillisecond)->Iterations(5);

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
