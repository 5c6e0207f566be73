// Text routines shared by the envelope's classes: compact JSON text of a script
// value, UTF-8 checks, the platform's character count and number text, and standard-output
// lines. The UTF-8 checks are the platform's strict ones (platform/formats/unicode.h),
// under the names the envelope uses. No state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/formats/unicode.h"
#include "script_bridge/native_module.h"

namespace vexari::envelope {

// The compact JSON text of `value` (no white space between tokens, members in the value's
// order), or nothing when JSON cannot carry it: a NaN or infinite number, a text that is
// not valid UTF-8, or binary data, at any depth. The text is the one nlohmann's compact
// dump() writes, byte for byte; it is written in one pass, without dump()'s per-character
// work.
std::optional<std::string> compactJSON(const script_bridge::Value& value);

// Appends the compact JSON text of `value` to `out`, so that a caller can reuse one buffer;
// false when JSON cannot carry it (`out` then holds an unspecified tail past its old size).
bool appendCompactJSON(const script_bridge::Value& value, std::string& out);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF): strict UTF-8, as platform/formats/unicode.h defines it.
using platform::isValidUTF8;

// The length of a text as the platform counts characters: UTF-16 code units, so a character
// outside the Basic Multilingual Plane counts twice. Nothing when `s` is not valid UTF-8.
inline std::optional<std::size_t> characterCount(std::string_view s) {
  return platform::utf16Length(s);
}

// A double as the platform's default number text: at most 16 significant digits, trailing
// fraction zeros dropped ("%.16g").
std::string defaultNumberText(double v);

// Writes `line` and a newline to standard output in one write of the stdio stream, so lines
// from different threads do not interleave, and flushes it.
void printLine(std::string_view line);

}  // namespace vexari::envelope
