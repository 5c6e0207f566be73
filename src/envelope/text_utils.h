// Text routines shared by the envelope's classes: digest texts, compact JSON text of a script
// value, UTF-8 checks, the platform's character count and number text, and standard-output
// lines. No state; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "script_bridge/native_module.h"

namespace vexari::text {

// MD5 and SHA-256 of the bytes of `s`, as lower-case hexadecimal (32 and 64 digits).
std::string md5Hex(std::string_view s);
std::string sha256Hex(std::string_view s);

// The compact JSON text of `value` (no white space between tokens, members in the value's
// order), or nothing when JSON cannot carry it: a NaN or infinite number, a text that is
// not valid UTF-8, or binary data, at any depth.
std::optional<std::string> compactJSON(const bridge::Value& value);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool isValidUTF8(std::string_view bytes);

// The length of a text as the platform counts characters: UTF-16 code units, so a character
// outside the Basic Multilingual Plane counts twice. Nothing when `s` is not valid UTF-8.
std::optional<std::size_t> characterCount(std::string_view s);

// A double as the platform's default number text: at most 16 significant digits, trailing
// fraction zeros dropped ("%.16g").
std::string defaultNumberText(double v);

// Writes `line` and a newline to standard output in one write of the stdio stream, so lines
// from different threads do not interleave, and flushes it.
void printLine(std::string_view line);

}  // namespace vexari::text
