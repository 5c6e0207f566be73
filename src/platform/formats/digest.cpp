/*
 * MD5 and SHA-256 digests as lower-case hex. Each call makes a fresh EVP context, feeds every part
 * in order and writes the result with writeHex.
 */
#include "platform/formats/digest.h"

#include <openssl/evp.h>

#include "platform/formats/hex.h"

namespace vexari::platform {
namespace {

// The digests, fetched from the provider once rather than on every call.
const EVP_MD* md5() {
  // A function-local static is fetched once, is initialised in a thread-safe way, and is never
  // freed. A failed fetch stays null, and every digest of it is then an empty string.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

std::string digestHex(const EVP_MD* md, std::span<const std::string_view> parts) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // ok carries through each step, so the context is freed once whichever step failed. A failure
  // gives an empty string, never a partial digest.
  bool ok = ctx != nullptr && md != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
  for (std::size_t i = 0; ok && i < parts.size(); ++i) {
    ok = EVP_DigestUpdate(ctx, parts[i].data(), parts[i].size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  std::string out(2 * len, '\0');
  writeHex(digest, len, false, out.data());
  return out;
}

}  // namespace

std::string md5Hex(std::string_view s) {
  return digestHex(md5(), {&s, 1});
}

std::string sha256Hex(std::string_view s) {
  return digestHex(sha256(), {&s, 1});
}

std::string sha256Hex(std::span<const std::string_view> parts) {
  return digestHex(sha256(), parts);
}

}  // namespace vexari::platform
