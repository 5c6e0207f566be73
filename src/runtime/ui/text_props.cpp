// Text props: the styles texts pass down to their pieces, case changes, and text inputs.
#include <glib.h>

#include <algorithm>
#include <cstdlib>

#include "runtime/ui/prop_values.h"

namespace vexari::runtime::ui {

using script_bridge::Value;

// A linear scan over the keys that count as text styles; only these keys are stored in textProps
// and passed down to pieces.
bool isTextStyleKey(std::string_view k) {
  static const char* const keys[] = {"color",
                                     "fontFamily",
                                     "fontSize",
                                     "fontWeight",
                                     "fontStyle",
                                     "fontVariant",
                                     "lineHeight",
                                     "letterSpacing",
                                     "textAlign",
                                     "textDecorationLine",
                                     "textDecorationStyle",
                                     "textDecorationColor",
                                     "textShadowColor",
                                     "textShadowOffset",
                                     "textShadowRadius",
                                     "textTransform",
                                     "writingDirection",
                                     "allowFontScaling",
                                     "maxFontSizeMultiplier",
                                     "numberOfLines",
                                     "ellipsizeMode"};
  for (const char* key : keys) {
    if (k == key) return true;
  }
  return false;
}

// Stores or erases one text style prop and flags the change. It returns false when the view or key
// takes no text styles, and true only for a virtual text, so a key stored on a Text or TextInput
// also returns false.
bool applyTextStyleProp(ShadowView& v, const std::string& key, const Value& value, PropChanges& ch) {
  if (!v.isTextContainer() && v.kind != ViewKind::TextInput) return false;
  // backgroundColor counts as a text style only on a virtual text, where textStyleOver later reads
  // it into the piece's style.
  if (!isTextStyleKey(key) && !(key == "backgroundColor" && v.kind == ViewKind::VirtualText)) return false;
  // A null value unsets the key; while textProps is still null there is nothing to erase.
  if (value.is_null()) {
    if (v.textProps.is_object()) v.textProps.erase(key);
  } else {
    v.textProps[key] = value;
  }
  ch.text = true;
  if (v.kind == ViewKind::TextInput) ch.input = true;
  return v.kind == ViewKind::VirtualText;
}

// Without mostRecentEventCount in the same props, the view's own count is used, so the text is
// always taken.
void applyInputProp(ShadowView& v, const std::string& key, const Value& value, const Value& props, PropChanges& ch) {
  if (key == "text" && value.is_string()) {
    // A text the script set from an older state of the field than the person has left
    // it in is stale: the field keeps what was typed since.
    const std::int64_t count = boundedInteger(
        numberOr(props.value("mostRecentEventCount", Value(v.nativeEventCount)), 0), INT64_MIN / 2, INT64_MAX / 2);
    // With nativeEventCount at 5, a text sent with count 4 is dropped, and one sent with 5 or more
    // replaces inputText.
    if (count >= v.nativeEventCount) v.inputText = value.get<std::string>();
  } else if (key == "autoFocus") {
    // Any value but boolean true turns autoFocus off.
    v.inputAutoFocus = value.is_boolean() && value.get<bool>();
  }
  ch.input = true;
}

// Copies the current Input before changing it, so snapshots that hold the old shared one keep it
// unchanged; look.input must already be set, as the constructor does for a TextInput.
void refreshInput(ShadowView& v) {
  auto input = std::make_shared<platform::DisplayNode::Input>(*v.look.input);
  const Value& p = v.props;
  auto str = [&](const char* k) {
    auto it = p.find(k);
    return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* k, bool fallback) {
    auto it = p.find(k);
    return it != p.end() && it->is_boolean() ? it->get<bool>() : fallback;
  };
  input->text = v.inputText;
  input->placeholder = str("placeholder");
  input->textColor = p.contains("color") ? colorFromValue(p["color"]) : std::nullopt;
  input->placeholderColor =
      p.contains("placeholderTextColor") ? colorFromValue(p["placeholderTextColor"]) : std::nullopt;
  // fontSize falls back to 14 when it is absent or not a number.
  input->fontSize = p.contains("fontSize") ? numberOr(p["fontSize"], 14) : 14;
  input->secure = flag("secureTextEntry", false);
  input->editable = flag("editable", true);
  input->eventCount = v.nativeEventCount;
  v.look.input = input;
}

namespace {

// 400 for "normal", 700 for "bold", else the number the text starts with (400 if none).
int fontWeightOf(const Value& v) {
  // Numbers are bounded to the int range before the cast; the caller passes only numbers or
  // strings, so get_ref below never sees another type.
  if (v.is_number()) return int(boundedInteger(numberOr(v, 400), INT32_MIN, INT32_MAX));
  const std::string& w = v.get_ref<const std::string&>();
  // "600" gives 600, while "abc" or "0" give 400 because atoi returns 0 for them.
  return w == "bold" ? 700 : w == "normal" ? 400 : std::atoi(w.c_str()) > 0 ? std::atoi(w.c_str()) : 400;
}

}  // namespace

// Starts from base and overrides only the keys p sets, so a piece inherits its text's style except
// where it sets its own; null values are skipped, and wrongly typed fontFamily, fontWeight or
// textDecorationLine keep the base value.
platform::TextStyle textStyleOver(const platform::TextStyle& base, const Value& p) {
  platform::TextStyle s = base;
  for (auto it = p.begin(); it != p.end(); ++it) {
    const std::string& k = it.key();
    const Value& v = *it;
    if (v.is_null()) continue;
    // fontStyle turns italic off for any value but the string "italic"; fontSize is clamped to 0.5
    // through 2000 and keeps its current value when not a number; lineHeight is never below 0.
    if (k == "color")
      s.color = colorFromValue(v);
    else if (k == "backgroundColor")
      s.backgroundColor = colorFromValue(v);
    else if (k == "fontSize")
      s.fontSize = std::clamp(numberOr(v, s.fontSize), 0.5, 2000.0);
    else if (k == "fontFamily" && v.is_string())
      s.fontFamily = v.get<std::string>();
    else if (k == "fontStyle")
      s.italic = v.is_string() && v.get_ref<const std::string&>() == "italic";
    else if (k == "fontWeight" && (v.is_number() || v.is_string()))
      s.fontWeight = fontWeightOf(v);
    else if (k == "lineHeight")
      s.lineHeight = std::max(0.0, numberOr(v, 0));
    else if (k == "letterSpacing")
      s.letterSpacing = numberOr(v, 0);
    else if (k == "textDecorationLine" && v.is_string()) {
      const std::string& d = v.get_ref<const std::string&>();
      // Substring matches, so "underline line-through" sets both flags.
      s.underline = d.find("underline") != std::string::npos;
      s.strikethrough = d.find("line-through") != std::string::npos;
    } else if (k == "textDecorationColor")
      s.decorationColor = colorFromValue(v);
  }
  return s;
}

namespace {

// Each word's first letter in title case.
std::string capitalized(const std::string& text) {
  std::string r;
  bool start = true;
  // Walks UTF-8 code points, not bytes; a letter is title-cased only at the start or after
  // whitespace, so "hello-world foo" becomes "Hello-world Foo".
  for (const char* c = text.c_str(); *c; c = g_utf8_next_char(c)) {
    gunichar u = g_utf8_get_char(c);
    if (start && g_unichar_isalpha(u)) u = g_unichar_totitle(u);
    // start is read from the converted character; a title-cased letter is not whitespace, so the
    // result is the same as before conversion.
    start = g_unichar_isspace(u);
    char buf[8];
    // g_unichar_to_utf8 returns how many bytes it wrote, at most 6, which fits in buf.
    r.append(buf, g_unichar_to_utf8(u, buf));
  }
  return r;
}

}  // namespace

// uppercase and lowercase use GLib's Unicode case mapping over the whole byte length; capitalize
// title-cases word starts; any other or missing textTransform returns the text unchanged.
std::string transformText(const std::string& text, const Value& p) {
  auto it = p.find("textTransform");
  if (it == p.end() || !it->is_string()) return text;
  const std::string& t = it->get_ref<const std::string&>();
  if (t == "capitalize") return capitalized(text);
  gchar* out = nullptr;
  if (t == "uppercase")
    out = g_utf8_strup(text.c_str(), gssize(text.size()));
  else if (t == "lowercase")
    out = g_utf8_strdown(text.c_str(), gssize(text.size()));
  else
    return text;
  // GLib allocates the converted string, so it is copied into r and then freed.
  std::string r(out);
  g_free(out);
  return r;
}

}  // namespace vexari::runtime::ui
