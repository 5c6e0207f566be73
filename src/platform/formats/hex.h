// Hexadecimal text of bytes and back, sixteen bytes at a time where the processor allows.
// No state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexari::platform {

// Writes two hexadecimal digits per byte of `bytes` (lower or upper case) to `out`, which
// has room for 2 * `count` characters.
void writeHex(const std::uint8_t* bytes, std::size_t count, bool upperCase, char* out);

// The lower-case hexadecimal text of `bytes`, two digits per byte.
std::string hexLower(std::string_view bytes);

// Reads 2 * `pairs` hexadecimal digits of either case into `pairs` bytes at `out`; false
// when any of them is not a hexadecimal digit (`out` is then partly written).
bool readHexPairs(const char* digits, std::size_t pairs, std::uint8_t* out);

// The value of one hexadecimal digit of either case, -1 for any other character.
int hexDigitValue(char c);

}  // namespace vexari::platform
