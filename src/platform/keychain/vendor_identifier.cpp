#include "platform/keychain/vendor_identifier.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/files/regular_file.h"

namespace vexari::platform {
namespace {

constexpr std::size_t kMachineIdBytes = 16;

// The 16 bytes of the machine id: 32 hex digits and an optional newline, nothing else. Read
// as a regular file only, so a named pipe named by the override cannot hold the caller up.
std::optional<std::array<unsigned char, kMachineIdBytes>> readMachineId(const std::filesystem::path& file) {
  const Result<std::string> read = readRegularFile(AT_FDCWD, file.c_str(), 2 * kMachineIdBytes + 1);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  const std::size_t got = text.size();
  if (got < 2 * kMachineIdBytes || (got > 2 * kMachineIdBytes && text[2 * kMachineIdBytes] != '\n')) {
    return std::nullopt;
  }
  std::array<unsigned char, kMachineIdBytes> id{};
  for (std::size_t i = 0; i < kMachineIdBytes; ++i) {
    const int hi = OPENSSL_hexchar2int(static_cast<unsigned char>(text[2 * i]));
    const int lo = OPENSSL_hexchar2int(static_cast<unsigned char>(text[2 * i + 1]));
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return id;
}

}  // namespace

std::filesystem::path machineIdFile() {
  const char* override = std::getenv("VEXARI_MACHINE_ID_FILE");
  return override != nullptr && override[0] != '\0' ? std::filesystem::path(override)
                                                    : std::filesystem::path("/etc/machine-id");
}

std::optional<std::string> identifierForVendor(std::string_view vendorId, const std::filesystem::path& idFile) {
  const auto machineId = readMachineId(idFile);
  if (!machineId) return std::nullopt;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  if (HMAC(EVP_sha256(), machineId->data(), static_cast<int>(machineId->size()),
           reinterpret_cast<const unsigned char*>(vendorId.data()), vendorId.size(), mac, &macLength) == nullptr)
    return std::nullopt;
  // The first 16 bytes as a version-4 (random) UUID of the RFC 4122 variant.
  mac[6] = static_cast<unsigned char>((mac[6] & 0x0f) | 0x40);
  mac[8] = static_cast<unsigned char>((mac[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", mac[0],
                mac[1], mac[2], mac[3], mac[4], mac[5], mac[6], mac[7], mac[8], mac[9], mac[10], mac[11], mac[12],
                mac[13], mac[14], mac[15]);
  return std::string(text, 36);
}

}  // namespace vexari::platform
