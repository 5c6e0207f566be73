#include "envelope/value_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/formats/unicode.h"

namespace vexari::envelope {
namespace {

// True for the bytes that a JSON text cannot carry as they are (controls, quote, backslash)
// and for every byte of a multi-byte sequence, which has to be checked.
inline bool needsAttention(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
}

// Length of the leading run of `s` (from `i`) whose bytes need no attention.
std::size_t plainRun(std::string_view s, std::size_t i) {
  const std::size_t start = i;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // A signed comparison: bytes at or above 0x80 count as negative, so below 0x20 as well.
    const __m128i special =
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return i - start + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < s.size() && !needsAttention(static_cast<unsigned char>(s[i]))) ++i;
  return i - start;
}

// A JSON string as nlohmann's dump() writes it without ensure_ascii: the seven short
// escapes, "\u00xx" in lower case for the other controls, everything else as it is. False
// when `s` is not valid UTF-8.
bool appendJSONString(std::string_view s, std::string& out) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t run = plainRun(s, i);
    out.append(s.data() + i, run);
    i += run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      const std::size_t n = platform::decodeUTF8(s, i, &cp);
      if (n == 0) return false;
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        static constexpr char kLower[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kLower[c >> 4], kLower[c & 0x0F]};
        out.append(escaped, sizeof escaped);
      }
    }
    ++i;
  }
  out.push_back('"');
  return true;
}

template <class Int>
void appendInteger(Int v, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

bool appendCompactJSON(const script_bridge::Value& v, std::string& out) {
  using T = script_bridge::Value::value_t;
  switch (v.type()) {
    case T::null:
      out.append("null");
      return true;
    case T::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return true;
    case T::number_integer:
      appendInteger(v.get<std::int64_t>(), out);
      return true;
    case T::number_unsigned:
      appendInteger(v.get<std::uint64_t>(), out);
      return true;
    case T::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return false;
      out.append(v.dump());  // nlohmann's shortest round-trip form, rare in requests
      return true;
    }
    case T::string:
      return appendJSONString(v.get_ref<const std::string&>(), out);
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!appendCompactJSON(e, out)) return false;
      }
      out.push_back(']');
      return true;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (!appendJSONString(it.key(), out)) return false;
        out.push_back(':');
        if (!appendCompactJSON(it.value(), out)) return false;
      }
      out.push_back('}');
      return true;
    }
    case T::binary:
    case T::discarded:
      return false;
  }
  return false;
}

std::optional<std::string> compactJSON(const script_bridge::Value& value) {
  std::string out;
  if (!appendCompactJSON(value, out)) return std::nullopt;
  return out;
}

std::string defaultNumberText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.16g", v);
  return buf;
}

void printLine(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vexari::envelope
