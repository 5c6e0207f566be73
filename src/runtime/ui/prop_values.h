// What the prop files share: how prop values are read (lengths, numbers, names of enum
// members, angles), and the parts of applyProps that live in their own files (layout styles in
// layout_props.cpp, text styles and inputs in text_props.cpp, the look in props.cpp).
//
// Threads: the shadow queue.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/ui/props.h"
#include "runtime/ui/shadow_view.h"
#include "script_bridge/value.h"

namespace vexari::runtime::ui {

// A length: points, a percentage, auto, or unset.
struct Length {
  enum class Unit { Undefined, Point, Percent, Auto } unit = Unit::Undefined;
  float value = 0;
};

// A number (points), "N%", "Npx", "N" or "auto"; unset for anything else.
Length lengthOf(const script_bridge::Value& v);
// A finite number, or `fallback`.
double numberOr(const script_bridge::Value& v, double fallback);
// `d` as a float within ±kMaxMagnitude (NaN stays NaN): what lengths and flex values may
// carry. Yoga keeps whole-number lengths in a 32-bit integer form, so a larger number (or one
// beyond a float's range) would be out of its range.
constexpr double kMaxMagnitude = 1e9;
float boundedFloat(double d);
// `d` cut to [lo, hi] and made a whole number; NaN gives `lo`.
std::int64_t boundedInteger(double d, std::int64_t lo, std::int64_t hi);
// An angle in radians from a number (radians), "Ndeg" or "Nrad".
double angleOf(const script_bridge::Value& v);

// The member named by the text `v`, or `fallback` for another text or what is not a text.
template <class E>
E enumOf(const script_bridge::Value& v, std::initializer_list<std::pair<const char*, E>> names, E fallback) {
  if (!v.is_string()) return fallback;
  const std::string& s = v.get_ref<const std::string&>();
  for (const auto& [name, e] : names) {
    if (s == name) return e;
  }
  return fallback;
}

// A layout style to the view's Yoga node (a view without one ignores it); false for a key that
// is not a layout style.
bool applyLayout(ShadowView& v, std::string_view key, const script_bridge::Value& value);

// A style prop that texts and inputs pass to their text (color, fontSize, numberOfLines, ...).
bool isTextStyleKey(std::string_view key);
// Keeps a text style prop in the view's textProps (null takes it out) and says what it touched;
// true when the prop goes no further (a virtual text draws nothing of its own).
bool applyTextStyleProp(ShadowView& v, const std::string& key, const script_bridge::Value& value, PropChanges& ch);
// A prop of a text input (its text, autoFocus; the rest are read back by refreshInput).
void applyInputProp(ShadowView& v, const std::string& key, const script_bridge::Value& value,
                    const script_bridge::Value& props, PropChanges& ch);
// The input node of a text input, made again from its props and text.
void refreshInput(ShadowView& v);

}  // namespace vexari::runtime::ui
