// The per-vendor device identifier: a stable UUID text (36 characters, upper-case hex in
// groups 8-4-4-4-12) that is the same for every app of one vendor on one machine and
// reveals nothing of the machine id it comes from.
//
// It is HMAC-SHA256 keyed by the 16 bytes of the machine id over the vendor id text, whose
// first 16 bytes are formatted as a version-4 UUID. Stateless, thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexari::platform {

// The vendor every identifier of this shell is derived for.
inline constexpr std::string_view kVendorId = "com.qmt";

// The machine id file: /etc/machine-id, or the file named by VEXARI_MACHINE_ID_FILE, which
// exists for tests only (the end-to-end tests give each run its own machine).
std::filesystem::path machineIdFile();

// The identifier for `vendorId` from the machine id in `idFile` (32 hex digits, as
// machine-id(5) writes it). Nothing when the file is missing or holds no such id.
std::optional<std::string> identifierForVendor(std::string_view vendorId = kVendorId,
                                               const std::filesystem::path& idFile = machineIdFile());

}  // namespace vexari::platform
