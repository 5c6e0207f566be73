/*
 * Compares header names without regard to case and turns header lines into fields, clearing them
 * at each status line so that only the final response's fields remain.
 */
#include "platform/net/header_fields.h"

#include <cctype>

namespace vexari::platform {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Trailing CR and LF go too, so a line passed with its CR LF yields a bare value.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower needs unsigned char values; a negative char would be undefined.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::optional<std::string> HeaderFields::value(std::string_view name) const {
  // In arrival order, so the first field with the name wins.
  for (const auto& [k, v] : fields_) {
    if (equalsIgnoringCase(k, name)) return v;
  }
  return std::nullopt;
}

HeaderLine readHeaderLine(std::string_view line, HeaderFields& fields) {
  if (line.substr(0, 5) == "HTTP/") {
    fields.clear();
    return HeaderLine::kStatusLine;
  }
  if (line == "\r\n" || line == "\n") return HeaderLine::kEnd;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return HeaderLine::kOther;
  // Split at the first colon, so "X-Id: a:b\r\n" gives name "X-Id" and value "a:b".
  fields.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return HeaderLine::kField;
}

}  // namespace vexari::platform
