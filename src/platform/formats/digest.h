// Digest texts: MD5 and SHA-256 of bytes as lower-case hexadecimal (32 and 64 digits), on
// OpenSSL's EVP interface with the digests fetched once. No state; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vexari::platform {

std::string md5Hex(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);
// SHA-256 of the concatenation of `parts`, without joining them.
std::string sha256Hex(std::span<const std::string_view> parts);

}  // namespace vexari::platform
