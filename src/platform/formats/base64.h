// Base64 (RFC 4648, standard alphabet, padded) for bodies and keys that travel as text.
//
// Threads: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexari::platform {

std::string base64Encode(std::string_view bytes);
// The bytes, or nothing when `text` is not padded base64 (whitespace included).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace vexari::platform
