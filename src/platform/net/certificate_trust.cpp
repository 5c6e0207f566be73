/*
 * Gathers the PEM certificates a TLS connection should trust. It starts with the system bundle
 * that libcurl reports, then adds those named by SSL_CERT_FILE and SSL_CERT_DIR. The result is
 * cached under a mutex and rebuilt only when either variable's value changes. bundlePath copies
 * the cached text into an in-memory file once per bundle and names it through /proc/self/fd.
 */
#include "platform/net/certificate_trust.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/no_destructor.h"
#include "platform/files/regular_file.h"
#include "platform/net/curl_support.h"

namespace vexari::platform {
namespace {

// 4 << 20 is 4194304 bytes, or 4 MiB per file.
constexpr std::size_t kMaxFileBytes = 4u << 20;
constexpr std::string_view kCertificateMark = "-----BEGIN CERTIFICATE-----";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Appends the file at `path` (links followed, as OpenSSL does) when it holds a certificate.
void appendCertificates(const std::filesystem::path& path, std::string& pem) {
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  if (error) return;
  Result<std::string> text = readRegularFile(AT_FDCWD, real.c_str(), kMaxFileBytes);
  // Files without a PEM certificate mark, or that cannot be read, add nothing.
  if (!text || text->find(kCertificateMark) == std::string::npos) return;
  pem += *text;
  // A missing final newline is added, so the next file's BEGIN line starts on a line of its own.
  if (pem.back() != '\n') pem += '\n';
}

// The system bundle libcurl was built to read.
std::string systemBundlePath() {
  initialiseCurl();
  // This path is used when libcurl reports no built-in CA file.
  std::string path = kSystemBundle;
  if (CURL* easy = curl_easy_init()) {
    char* built = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &built) == CURLE_OK && built != nullptr) path = built;
    curl_easy_cleanup(easy);
  }
  return path;
}

std::shared_ptr<const std::string> readBundle(const std::string& file, const std::string& dirs) {
  auto pem = std::make_shared<std::string>();
  appendCertificates(systemBundlePath(), *pem);
  if (!file.empty()) appendCertificates(file, *pem);
  std::string_view rest = dirs;
  while (!rest.empty()) {
    // Splits on ':': "a:b" gives "a" and then "b". An empty piece, as in "a::b", names no
    // directory; its iterator fails, and the piece adds nothing.
    const std::string dir(rest.substr(0, rest.find(':')));
    rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
    std::error_code error;
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
      entries.push_back(it->path());
    }
    // Sorting the entries makes the bundle's order the same from one read to the next.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) appendCertificates(entry, *pem);
  }
  return pem;
}

struct Cache {
  std::mutex mu;
  std::string file;
  std::string dirs;
  std::shared_ptr<const std::string> pem;
  Fd memory;  // pem in an in-memory file, made on first demand
};

Cache& cache() {
  static NoDestructor<Cache> cache;
  return *cache;
}

// The cached bundle for the current variables. REQUIRES: the cache's mutex is held.
std::shared_ptr<const std::string> currentLocked(Cache& c) {
  const std::string file = variable("SSL_CERT_FILE");
  const std::string dirs = variable("SSL_CERT_DIR");
  // With neither variable set, the answer is null, and each library keeps its own default.
  if (file.empty() && dirs.empty()) return nullptr;
  if (!c.pem || file != c.file || dirs != c.dirs) {
    c.file = file;
    c.dirs = dirs;
    c.pem = readBundle(file, dirs);
    // The old in-memory file is closed, so bundlePath writes the new text before it names a file
    // again.
    c.memory.reset();
  }
  return c.pem;
}

}  // namespace

std::shared_ptr<const std::string> CertificateTrust::bundle() {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  return currentLocked(c);
}

std::optional<std::string> CertificateTrust::bundlePath() {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  const std::shared_ptr<const std::string> pem = currentLocked(c);
  if (!pem) return std::nullopt;
  if (!c.memory) {
    // MFD_CLOEXEC keeps the descriptor from being inherited across exec.
    Fd memory(::memfd_create("vexari-trusted-certificates", MFD_CLOEXEC));
    if (!memory) return std::nullopt;
    // write may take only part of the text, so the loop goes on until every byte is written; a
    // failed write gives no path.
    for (std::size_t written = 0; written < pem->size();) {
      const ssize_t n = ::write(memory.get(), pem->data() + written, pem->size() - written);
      if (n <= 0) return std::nullopt;
      written += static_cast<std::size_t>(n);
    }
    c.memory = std::move(memory);
  }
  // The path stays valid while the cache holds the descriptor, which is until either variable
  // changes.
  return "/proc/self/fd/" + std::to_string(c.memory.get());
}

}  // namespace vexari::platform
