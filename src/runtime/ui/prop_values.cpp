/*
 * Reads script prop values into the units views need: lengths from numbers, from texts with a %,
 * px or no suffix, or from "auto"; finite numbers with a fallback; angles in radians; ARGB
 * integers as colours. Lengths and colours pass through the bounding helpers, so floats stay
 * within ±kMaxMagnitude and integers within given bounds.
 */
#include "runtime/ui/prop_values.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace vexari::runtime::ui {
namespace {

using script_bridge::Value;

constexpr double kPi = 3.14159265358979323846;

}  // namespace

Length lengthOf(const Value& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (std::isfinite(d)) return {Length::Unit::Point, boundedFloat(d)};
    return {};
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "auto") return {Length::Unit::Auto, 0};
    if (!s.empty() && s.back() == '%') {
      char* end = nullptr;
      const double d = std::strtod(s.c_str(), &end);
      // The whole text except its last character must be the number. "12.5%" stops strtod at the
      // '%' and gives Percent 12.5. "12.5x%" fails here and then fails the point test below as
      // well.
      if (end == s.c_str() + s.size() - 1 && std::isfinite(d)) return {Length::Unit::Percent, boundedFloat(d)};
    }
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // "12px" and "12" both give 12 points. A text that does not start with a number, such as
    // "abc", leaves end at the start and stays unset.
    if (end != s.c_str() && std::isfinite(d) && (std::string_view(end) == "px" || *end == '\0')) {
      return {Length::Unit::Point, boundedFloat(d)};
    }
  }
  return {};
}

double numberOr(const Value& v, double fallback) {
  return v.is_number() && std::isfinite(v.get<double>()) ? v.get<double>() : fallback;
}

float boundedFloat(double d) {
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  return float(std::clamp(d, -kMaxMagnitude, kMaxMagnitude));
}

std::int64_t boundedInteger(double d, std::int64_t lo, std::int64_t hi) {
  // A NaN cannot be converted to an integer, so it gets the lower bound instead.
  if (std::isnan(d)) return lo;
  return std::int64_t(std::clamp(d, double(lo), double(hi)));
}

double angleOf(const Value& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return 0;
  const std::string& s = v.get_ref<const std::string&>();
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  if (std::string_view(end) == "deg") return d * kPi / 180;
  return std::isfinite(d) ? d : 0;  // "rad" or a bare number
}

std::optional<platform::Color> colorFromValue(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  // The range accepts both signed and unsigned ARGB: -16777216 masks to 0xFF000000, which is
  // opaque black.
  const auto argb = std::uint32_t(boundedInteger(d, INT32_MIN, UINT32_MAX) & 0xffffffff);
  return platform::Color{((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0, (argb & 0xff) / 255.0,
                         ((argb >> 24) & 0xff) / 255.0};
}

}  // namespace vexari::runtime::ui
