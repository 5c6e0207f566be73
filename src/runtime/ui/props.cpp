#include "runtime/ui/props.h"

#include <glib.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace vexari::runtime::ui {
namespace {

using platform::Color;
using script_bridge::Value;

constexpr double kPi = 3.14159265358979323846;

// A length: points, a percentage, auto, or unset.
struct Length {
  enum class Unit { Undefined, Point, Percent, Auto } unit = Unit::Undefined;
  float value = 0;
};

Length lengthOf(const Value& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (std::isfinite(d)) return {Length::Unit::Point, float(d)};
    return {};
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "auto") return {Length::Unit::Auto, 0};
    if (!s.empty() && s.back() == '%') {
      char* end = nullptr;
      const double d = std::strtod(s.c_str(), &end);
      if (end == s.c_str() + s.size() - 1 && std::isfinite(d)) return {Length::Unit::Percent, float(d)};
    }
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() && std::isfinite(d) && (std::string_view(end) == "px" || *end == '\0')) {
      return {Length::Unit::Point, float(d)};
    }
  }
  return {};
}

double numberOr(const Value& v, double fallback) {
  return v.is_number() && std::isfinite(v.get<double>()) ? v.get<double>() : fallback;
}

// Yoga setters by prop kind.
using EdgeSetter = void (*)(YGNodeRef, YGEdge, const Length&);

void setMargin(YGNodeRef n, YGEdge e, const Length& l) {
  switch (l.unit) {
    case Length::Unit::Point:
      YGNodeStyleSetMargin(n, e, l.value);
      break;
    case Length::Unit::Percent:
      YGNodeStyleSetMarginPercent(n, e, l.value);
      break;
    case Length::Unit::Auto:
      YGNodeStyleSetMarginAuto(n, e);
      break;
    case Length::Unit::Undefined:
      YGNodeStyleSetMargin(n, e, YGUndefined);
      break;
  }
}
void setPadding(YGNodeRef n, YGEdge e, const Length& l) {
  if (l.unit == Length::Unit::Percent)
    YGNodeStyleSetPaddingPercent(n, e, l.value);
  else
    YGNodeStyleSetPadding(n, e, l.unit == Length::Unit::Point ? l.value : YGUndefined);
}
void setPosition(YGNodeRef n, YGEdge e, const Length& l) {
  if (l.unit == Length::Unit::Percent)
    YGNodeStyleSetPositionPercent(n, e, l.value);
  else
    YGNodeStyleSetPosition(n, e, l.unit == Length::Unit::Point ? l.value : YGUndefined);
}
void setBorder(YGNodeRef n, YGEdge e, const Length& l) {
  YGNodeStyleSetBorder(n, e, l.unit == Length::Unit::Point ? l.value : YGUndefined);
}

struct EdgeProp {
  EdgeSetter set;
  YGEdge edge;
};

const std::unordered_map<std::string_view, EdgeProp>& edgeProps() {
  static const auto* table = new std::unordered_map<std::string_view, EdgeProp>{
      {"margin", {setMargin, YGEdgeAll}},
      {"marginTop", {setMargin, YGEdgeTop}},
      {"marginRight", {setMargin, YGEdgeRight}},
      {"marginBottom", {setMargin, YGEdgeBottom}},
      {"marginLeft", {setMargin, YGEdgeLeft}},
      {"marginStart", {setMargin, YGEdgeStart}},
      {"marginEnd", {setMargin, YGEdgeEnd}},
      {"marginHorizontal", {setMargin, YGEdgeHorizontal}},
      {"marginVertical", {setMargin, YGEdgeVertical}},
      {"marginBlock", {setMargin, YGEdgeVertical}},
      {"marginBlockStart", {setMargin, YGEdgeTop}},
      {"marginBlockEnd", {setMargin, YGEdgeBottom}},
      {"marginInline", {setMargin, YGEdgeHorizontal}},
      {"marginInlineStart", {setMargin, YGEdgeStart}},
      {"marginInlineEnd", {setMargin, YGEdgeEnd}},
      {"padding", {setPadding, YGEdgeAll}},
      {"paddingTop", {setPadding, YGEdgeTop}},
      {"paddingRight", {setPadding, YGEdgeRight}},
      {"paddingBottom", {setPadding, YGEdgeBottom}},
      {"paddingLeft", {setPadding, YGEdgeLeft}},
      {"paddingStart", {setPadding, YGEdgeStart}},
      {"paddingEnd", {setPadding, YGEdgeEnd}},
      {"paddingHorizontal", {setPadding, YGEdgeHorizontal}},
      {"paddingVertical", {setPadding, YGEdgeVertical}},
      {"paddingBlock", {setPadding, YGEdgeVertical}},
      {"paddingBlockStart", {setPadding, YGEdgeTop}},
      {"paddingBlockEnd", {setPadding, YGEdgeBottom}},
      {"paddingInline", {setPadding, YGEdgeHorizontal}},
      {"paddingInlineStart", {setPadding, YGEdgeStart}},
      {"paddingInlineEnd", {setPadding, YGEdgeEnd}},
      {"top", {setPosition, YGEdgeTop}},
      {"right", {setPosition, YGEdgeRight}},
      {"bottom", {setPosition, YGEdgeBottom}},
      {"left", {setPosition, YGEdgeLeft}},
      {"start", {setPosition, YGEdgeStart}},
      {"end", {setPosition, YGEdgeEnd}},
      {"inset", {setPosition, YGEdgeAll}},
      {"insetBlock", {setPosition, YGEdgeVertical}},
      {"insetBlockStart", {setPosition, YGEdgeTop}},
      {"insetBlockEnd", {setPosition, YGEdgeBottom}},
      {"insetInline", {setPosition, YGEdgeHorizontal}},
      {"insetInlineStart", {setPosition, YGEdgeStart}},
      {"insetInlineEnd", {setPosition, YGEdgeEnd}},
      {"borderWidth", {setBorder, YGEdgeAll}},
      {"borderTopWidth", {setBorder, YGEdgeTop}},
      {"borderRightWidth", {setBorder, YGEdgeRight}},
      {"borderBottomWidth", {setBorder, YGEdgeBottom}},
      {"borderLeftWidth", {setBorder, YGEdgeLeft}},
      {"borderStartWidth", {setBorder, YGEdgeStart}},
      {"borderEndWidth", {setBorder, YGEdgeEnd}},
  };
  return *table;
}

template <class E>
E enumOf(const Value& v, std::initializer_list<std::pair<const char*, E>> names, E fallback) {
  if (!v.is_string()) return fallback;
  const std::string& s = v.get_ref<const std::string&>();
  for (const auto& [name, e] : names) {
    if (s == name) return e;
  }
  return fallback;
}

YGAlign alignOf(const Value& v, YGAlign fallback) {
  return enumOf<YGAlign>(v,
                         {{"auto", YGAlignAuto},
                          {"flex-start", YGAlignFlexStart},
                          {"center", YGAlignCenter},
                          {"flex-end", YGAlignFlexEnd},
                          {"stretch", YGAlignStretch},
                          {"baseline", YGAlignBaseline},
                          {"space-between", YGAlignSpaceBetween},
                          {"space-around", YGAlignSpaceAround},
                          {"space-evenly", YGAlignSpaceEvenly}},
                         fallback);
}

// Sets a size-like style (width, minWidth, flexBasis, ...).
bool applySize(YGNodeRef n, std::string_view key, const Value& value) {
  const Length l = lengthOf(value);
  const bool pt = l.unit == Length::Unit::Point, pc = l.unit == Length::Unit::Percent,
             au = l.unit == Length::Unit::Auto;
  const float un = YGUndefined;
  if (key == "width") {
    if (pc)
      YGNodeStyleSetWidthPercent(n, l.value);
    else if (pt)
      YGNodeStyleSetWidth(n, l.value);
    else
      YGNodeStyleSetWidthAuto(n);
  } else if (key == "height") {
    if (pc)
      YGNodeStyleSetHeightPercent(n, l.value);
    else if (pt)
      YGNodeStyleSetHeight(n, l.value);
    else
      YGNodeStyleSetHeightAuto(n);
  } else if (key == "minWidth") {
    if (pc)
      YGNodeStyleSetMinWidthPercent(n, l.value);
    else
      YGNodeStyleSetMinWidth(n, pt ? l.value : un);
  } else if (key == "maxWidth") {
    if (pc)
      YGNodeStyleSetMaxWidthPercent(n, l.value);
    else
      YGNodeStyleSetMaxWidth(n, pt ? l.value : un);
  } else if (key == "minHeight") {
    if (pc)
      YGNodeStyleSetMinHeightPercent(n, l.value);
    else
      YGNodeStyleSetMinHeight(n, pt ? l.value : un);
  } else if (key == "maxHeight") {
    if (pc)
      YGNodeStyleSetMaxHeightPercent(n, l.value);
    else
      YGNodeStyleSetMaxHeight(n, pt ? l.value : un);
  } else if (key == "flexBasis") {
    if (pc)
      YGNodeStyleSetFlexBasisPercent(n, l.value);
    else if (pt)
      YGNodeStyleSetFlexBasis(n, l.value);
    else if (au || l.unit == Length::Unit::Undefined)
      YGNodeStyleSetFlexBasisAuto(n);
  } else {
    return false;
  }
  (void)au;
  return true;
}

bool applyLayout(ShadowView& v, std::string_view key, const Value& value) {
  YGNodeRef n = v.yoga;
  if (auto it = edgeProps().find(key); it != edgeProps().end()) {
    if (n) it->second.set(n, it->second.edge, lengthOf(value));
    return true;
  }
  if (key == "width" || key == "height" || key == "minWidth" || key == "maxWidth" || key == "minHeight" ||
      key == "maxHeight" || key == "flexBasis") {
    if (n) applySize(n, key, value);
    return true;
  }
  if (!n) {
    return key == "position" || key == "display" || key == "flex" || key == "flexGrow" || key == "flexShrink" ||
           key == "flexDirection" || key == "flexWrap" || key == "justifyContent" || key == "alignItems" ||
           key == "alignSelf" || key == "alignContent" || key == "aspectRatio" || key == "direction" || key == "gap" ||
           key == "rowGap" || key == "columnGap" || key == "overflow";
  }
  if (key == "position") {
    YGNodeStyleSetPositionType(n, enumOf<YGPositionType>(value,
                                                         {{"absolute", YGPositionTypeAbsolute},
                                                          {"relative", YGPositionTypeRelative},
                                                          {"static", YGPositionTypeStatic}},
                                                         YGPositionTypeRelative));
  } else if (key == "display") {
    const bool none = value.is_string() && value.get_ref<const std::string&>() == "none";
    YGNodeStyleSetDisplay(n, none ? YGDisplayNone : YGDisplayFlex);
    v.hidden = none;
  } else if (key == "flex") {
    YGNodeStyleSetFlex(n, float(numberOr(value, YGUndefined)));
  } else if (key == "flexGrow") {
    YGNodeStyleSetFlexGrow(n, float(numberOr(value, YGUndefined)));
  } else if (key == "flexShrink") {
    YGNodeStyleSetFlexShrink(n, float(numberOr(value, YGUndefined)));
  } else if (key == "flexDirection") {
    YGNodeStyleSetFlexDirection(n, enumOf<YGFlexDirection>(value,
                                                           {{"row", YGFlexDirectionRow},
                                                            {"column", YGFlexDirectionColumn},
                                                            {"row-reverse", YGFlexDirectionRowReverse},
                                                            {"column-reverse", YGFlexDirectionColumnReverse}},
                                                           YGFlexDirectionColumn));
  } else if (key == "flexWrap") {
    YGNodeStyleSetFlexWrap(
        n, enumOf<YGWrap>(value, {{"wrap", YGWrapWrap}, {"nowrap", YGWrapNoWrap}, {"wrap-reverse", YGWrapWrapReverse}},
                          YGWrapNoWrap));
  } else if (key == "justifyContent") {
    YGNodeStyleSetJustifyContent(n, enumOf<YGJustify>(value,
                                                      {{"flex-start", YGJustifyFlexStart},
                                                       {"center", YGJustifyCenter},
                                                       {"flex-end", YGJustifyFlexEnd},
                                                       {"space-between", YGJustifySpaceBetween},
                                                       {"space-around", YGJustifySpaceAround},
                                                       {"space-evenly", YGJustifySpaceEvenly}},
                                                      YGJustifyFlexStart));
  } else if (key == "alignItems") {
    YGNodeStyleSetAlignItems(n, alignOf(value, YGAlignStretch));
  } else if (key == "alignSelf") {
    YGNodeStyleSetAlignSelf(n, alignOf(value, YGAlignAuto));
  } else if (key == "alignContent") {
    YGNodeStyleSetAlignContent(n, alignOf(value, YGAlignFlexStart));
  } else if (key == "aspectRatio") {
    double ratio = numberOr(value, NAN);
    if (value.is_string()) {  // "16 / 9"
      const std::string& s = value.get_ref<const std::string&>();
      char* end = nullptr;
      const double a = std::strtod(s.c_str(), &end);
      const auto slash = s.find('/');
      ratio = slash == std::string::npos ? a : a / std::strtod(s.c_str() + slash + 1, nullptr);
    }
    YGNodeStyleSetAspectRatio(n, std::isfinite(ratio) && ratio > 0 ? float(ratio) : YGUndefined);
  } else if (key == "direction") {
    YGNodeStyleSetDirection(
        n,
        enumOf<YGDirection>(value, {{"ltr", YGDirectionLTR}, {"rtl", YGDirectionRTL}, {"inherit", YGDirectionInherit}},
                            YGDirectionInherit));
  } else if (key == "gap" || key == "rowGap" || key == "columnGap") {
    const YGGutter g = key == "gap" ? YGGutterAll : key == "rowGap" ? YGGutterRow : YGGutterColumn;
    const Length l = lengthOf(value);
    if (l.unit == Length::Unit::Percent)
      YGNodeStyleSetGapPercent(n, g, l.value);
    else
      YGNodeStyleSetGap(n, g, l.unit == Length::Unit::Point ? l.value : YGUndefined);
  } else if (key == "overflow") {
    const YGOverflow o = enumOf<YGOverflow>(
        value, {{"visible", YGOverflowVisible}, {"hidden", YGOverflowHidden}, {"scroll", YGOverflowScroll}},
        YGOverflowVisible);
    YGNodeStyleSetOverflow(n, o);
    if (v.kind != ViewKind::ScrollView) v.style.clipsToBounds = o != YGOverflowVisible;
  } else {
    return false;
  }
  return true;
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

// The transform list as one affine transform (3-D parts dropped).
platform::Affine transformOf(const Value& list, double width, double height) {
  platform::Affine m;
  if (!list.is_array()) return m;
  if (list.size() == 16 && list[0].is_number()) {  // a 4x4 matrix, column-major
    return {numberOr(list[0], 1), numberOr(list[1], 0),  numberOr(list[4], 0),
            numberOr(list[5], 1), numberOr(list[12], 0), numberOr(list[13], 0)};
  }
  for (const Value& op : list) {
    if (!op.is_object() || op.size() != 1) continue;
    const std::string& k = op.begin().key();
    const Value& a = op.begin().value();
    platform::Affine t;
    auto len = [&](const Value& x, double size) {
      const Length l = lengthOf(x);
      return l.unit == Length::Unit::Percent ? l.value * size / 100 : l.unit == Length::Unit::Point ? l.value : 0.0;
    };
    if (k == "translateX")
      t.tx = len(a, width);
    else if (k == "translateY")
      t.ty = len(a, height);
    else if (k == "translate" && a.is_array() && a.size() >= 2)
      t.tx = len(a[0], width), t.ty = len(a[1], height);
    else if (k == "scale")
      t.a = t.d = numberOr(a, 1);
    else if (k == "scaleX")
      t.a = numberOr(a, 1);
    else if (k == "scaleY")
      t.d = numberOr(a, 1);
    else if (k == "rotate" || k == "rotateZ") {
      const double r = angleOf(a);
      t = {std::cos(r), std::sin(r), -std::sin(r), std::cos(r), 0, 0};
    } else if (k == "rotateX")
      t.d = std::cos(angleOf(a));
    else if (k == "rotateY")
      t.a = std::cos(angleOf(a));
    else if (k == "skewX")
      t.c = std::tan(angleOf(a));
    else if (k == "skewY")
      t.b = std::tan(angleOf(a));
    else if (k == "matrix" && a.is_array() && a.size() == 16)
      t = transformOf(a, width, height);
    else if (k == "matrix" && a.is_array() && a.size() == 9) {
      t = {numberOr(a[0], 1), numberOr(a[1], 0), numberOr(a[3], 0),
           numberOr(a[4], 1), numberOr(a[6], 0), numberOr(a[7], 0)};
    }
    m = t.then(m);
  }
  return m;
}

bool isBorderColorKey(std::string_view k) {
  return k.rfind("border", 0) == 0 && k.size() > 5 && k.substr(k.size() - 5) == "Color";
}
bool isRadiusKey(std::string_view k) {
  return k.rfind("border", 0) == 0 && k.size() > 6 && k.substr(k.size() - 6) == "Radius";
}

void refreshBorders(ShadowView& v) {
  const Value& p = v.props;
  auto color = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
      if (auto it = p.find(k); it != p.end() && !it->is_null()) return colorFromValue(*it).value_or(Color{});
    }
    return Color{0, 0, 0, 1};  // iOS draws borders black by default
  };
  v.style.borderColors = {color({"borderTopColor", "borderBlockStartColor", "borderBlockColor", "borderColor"}),
                          color({"borderRightColor", "borderEndColor", "borderColor"}),
                          color({"borderBottomColor", "borderBlockEndColor", "borderBlockColor", "borderColor"}),
                          color({"borderLeftColor", "borderStartColor", "borderColor"})};
  auto radius = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
      if (auto it = p.find(k); it != p.end() && it->is_number()) return std::max(0.0, numberOr(*it, 0));
    }
    return 0.0;
  };
  v.style.borderRadii = {
      radius({"borderTopLeftRadius", "borderTopStartRadius", "borderStartStartRadius", "borderRadius"}),
      radius({"borderTopRightRadius", "borderTopEndRadius", "borderStartEndRadius", "borderRadius"}),
      radius({"borderBottomRightRadius", "borderBottomEndRadius", "borderEndEndRadius", "borderRadius"}),
      radius({"borderBottomLeftRadius", "borderBottomStartRadius", "borderEndStartRadius", "borderRadius"})};
}

void refreshShadow(ShadowView& v) {
  const Value& p = v.props;
  const double opacity = p.contains("shadowOpacity") ? numberOr(p["shadowOpacity"], 0) : 0;
  if (opacity <= 0) {
    v.style.shadow.reset();
    return;
  }
  platform::DisplayStyle::Shadow s;
  s.color =
      p.contains("shadowColor") ? colorFromValue(p["shadowColor"]).value_or(Color{0, 0, 0, 1}) : Color{0, 0, 0, 1};
  s.color.alpha *= std::clamp(opacity, 0.0, 1.0);
  if (auto it = p.find("shadowOffset"); it != p.end() && it->is_object()) {
    s.offset = {numberOr(it->value("width", Value(0)), 0), numberOr(it->value("height", Value(0)), 0)};
  } else {
    s.offset = {0, -3};  // the default offset of a layer's shadow
  }
  s.radius = p.contains("shadowRadius") ? std::max(0.0, numberOr(p["shadowRadius"], 3)) : 3;
  v.style.shadow = s;
}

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
  input->fontSize = p.contains("fontSize") ? numberOr(p["fontSize"], 14) : 14;
  input->secure = flag("secureTextEntry", false);
  input->editable = flag("editable", true);
  input->eventCount = v.nativeEventCount;
  v.look.input = input;
}

}  // namespace

std::optional<Color> colorFromValue(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  const auto argb = std::uint32_t(std::int64_t(d) & 0xffffffff);
  return Color{((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0, (argb & 0xff) / 255.0,
               ((argb >> 24) & 0xff) / 255.0};
}

platform::TextStyle textStyleOver(const platform::TextStyle& base, const Value& p) {
  platform::TextStyle s = base;
  for (auto it = p.begin(); it != p.end(); ++it) {
    const std::string& k = it.key();
    const Value& v = *it;
    if (v.is_null()) continue;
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
    else if (k == "fontWeight") {
      if (v.is_number())
        s.fontWeight = int(numberOr(v, 400));
      else if (v.is_string()) {
        const std::string& w = v.get_ref<const std::string&>();
        s.fontWeight = w == "bold" ? 700 : w == "normal" ? 400 : std::atoi(w.c_str()) > 0 ? std::atoi(w.c_str()) : 400;
      }
    } else if (k == "lineHeight")
      s.lineHeight = std::max(0.0, numberOr(v, 0));
    else if (k == "letterSpacing")
      s.letterSpacing = numberOr(v, 0);
    else if (k == "textDecorationLine" && v.is_string()) {
      const std::string& d = v.get_ref<const std::string&>();
      s.underline = d.find("underline") != std::string::npos;
      s.strikethrough = d.find("line-through") != std::string::npos;
    } else if (k == "textDecorationColor")
      s.decorationColor = colorFromValue(v);
  }
  return s;
}

std::string transformText(const std::string& text, const Value& p) {
  auto it = p.find("textTransform");
  if (it == p.end() || !it->is_string()) return text;
  const std::string& t = it->get_ref<const std::string&>();
  gchar* out = nullptr;
  if (t == "uppercase")
    out = g_utf8_strup(text.c_str(), gssize(text.size()));
  else if (t == "lowercase")
    out = g_utf8_strdown(text.c_str(), gssize(text.size()));
  else if (t == "capitalize") {
    std::string r;
    bool start = true;
    for (const char* c = text.c_str(); *c; c = g_utf8_next_char(c)) {
      gunichar u = g_utf8_get_char(c);
      if (start && g_unichar_isalpha(u)) u = g_unichar_totitle(u);
      start = g_unichar_isspace(u);
      char buf[8];
      r.append(buf, g_unichar_to_utf8(u, buf));
    }
    return r;
  } else {
    return text;
  }
  std::string r(out);
  g_free(out);
  return r;
}

PropChanges applyProps(ShadowView& v, const Value& props) {
  PropChanges ch;
  if (!props.is_object()) return ch;
  bool borders = false, shadow = false, transform = false;
  for (auto it = props.begin(); it != props.end(); ++it) {
    const std::string& key = it.key();
    const Value& value = *it;
    if (v.kind == ViewKind::TextInput || isBorderColorKey(key) || isRadiusKey(key) || key.rfind("shadow", 0) == 0 ||
        key == "transform") {
      v.props[key] = value;
    }
    if (v.isTextContainer() || v.kind == ViewKind::TextInput) {
      if (isTextStyleKey(key) || (key == "backgroundColor" && v.kind == ViewKind::VirtualText)) {
        if (value.is_null()) {
          if (v.textProps.is_object()) v.textProps.erase(key);
        } else {
          v.textProps[key] = value;
        }
        ch.text = true;
        if (v.kind == ViewKind::TextInput) ch.input = true;
        if (v.kind == ViewKind::VirtualText) continue;
      }
    }
    if (v.kind == ViewKind::RawText) {
      if (key == "text") {
        v.rawText = value.is_string() ? value.get<std::string>() : value.is_number() ? value.dump() : std::string();
        ch.text = true;
      }
      continue;
    }
    if (v.kind == ViewKind::VirtualText) continue;
    if (applyLayout(v, key, value)) {
      ch.layout = true;
      if (key.find("border") == 0) borders = true;
      continue;
    }
    ch.look = true;
    if (key == "backgroundColor")
      v.style.backgroundColor = colorFromValue(value);
    else if (key == "opacity")
      v.style.opacity = std::clamp(numberOr(value, 1), 0.0, 1.0);
    else if (key == "transform")
      transform = true;
    else if (key == "zIndex")
      v.style.zIndex = int(std::clamp(numberOr(value, 0), -1e9, 1e9));
    else if (isBorderColorKey(key) || isRadiusKey(key))
      borders = true;
    else if (key.rfind("shadow", 0) == 0)
      shadow = true;
    else if (key == "pointerEvents") {
      v.style.pointerEvents = enumOf<platform::PointerEvents>(value,
                                                              {{"none", platform::PointerEvents::None},
                                                               {"box-none", platform::PointerEvents::BoxNone},
                                                               {"box-only", platform::PointerEvents::BoxOnly}},
                                                              platform::PointerEvents::Auto);
    } else if (key == "onLayout")
      v.onLayout = value.is_boolean() ? value.get<bool>() : !value.is_null();
    // Images.
    else if (v.kind == ViewKind::Image && key == "source") {
      std::string uri;
      const Value* src = &value;
      if (value.is_array() && !value.empty()) src = &value[0];
      if (src->is_object() && src->contains("uri") && (*src)["uri"].is_string()) uri = (*src)["uri"].get<std::string>();
      if (uri != v.imageUri) {
        v.imageUri = uri;
        ch.image = true;
      }
    } else if (v.kind == ViewKind::Video && key == "resizeMode") {
      const std::string m = value.is_string() ? value.get<std::string>() : "";
      v.style.resizeMode = m == "cover"     ? platform::ResizeMode::Cover
                           : m == "stretch" ? platform::ResizeMode::Stretch
                                            : platform::ResizeMode::Contain;
      ch.look = true;
    } else if (v.kind == ViewKind::Image && key == "resizeMode") {
      v.style.resizeMode = enumOf<platform::ResizeMode>(value,
                                                        {{"cover", platform::ResizeMode::Cover},
                                                         {"contain", platform::ResizeMode::Contain},
                                                         {"stretch", platform::ResizeMode::Stretch},
                                                         {"center", platform::ResizeMode::Center},
                                                         {"repeat", platform::ResizeMode::Repeat}},
                                                        platform::ResizeMode::Cover);
    } else if (v.kind == ViewKind::Image && key == "tintColor")
      v.style.tintColor = colorFromValue(value);
    else if (v.kind == ViewKind::Image && key == "onLoadStart")
      v.onLoadStart = value.is_boolean() && value.get<bool>();
    else if (v.kind == ViewKind::Image && key == "onLoad")
      v.onLoad = value.is_boolean() && value.get<bool>();
    else if (v.kind == ViewKind::Image && key == "onLoadEnd")
      v.onLoadEnd = value.is_boolean() && value.get<bool>();
    else if (v.kind == ViewKind::Image && key == "onError")
      v.onError = value.is_boolean() && value.get<bool>();
    // Scroll views.
    else if (v.kind == ViewKind::ScrollView && key == "horizontal")
      v.style.horizontal = value.is_boolean() && value.get<bool>();
    else if (v.kind == ViewKind::ScrollView && key == "scrollEnabled")
      v.style.scrollEnabled = !value.is_boolean() || value.get<bool>();
    else if (v.kind == ViewKind::ScrollView && key == "pagingEnabled")
      v.style.pagingEnabled = value.is_boolean() && value.get<bool>();
    else if (v.kind == ViewKind::ScrollView && key == "scrollEventThrottle")
      v.scrollEventThrottleMs = std::max(0.0, numberOr(value, 0));
    else if (v.kind == ViewKind::ScrollView && key == "onScroll")
      v.onScroll = value.is_boolean() && value.get<bool>();
    else if (v.kind == ViewKind::ScrollView && key == "contentOffset" && value.is_object()) {
      v.look.contentOffset = {numberOr(value.value("x", Value(0)), 0), numberOr(value.value("y", Value(0)), 0)};
    }
    // Switches and activity indicators.
    else if (v.kind == ViewKind::Switch && key == "value")
      v.style.on = value.is_boolean() && value.get<bool>();
    else if (v.kind == ViewKind::Switch && (key == "onTintColor" || key == "trackColorForTrue"))
      v.style.onTintColor = colorFromValue(value);
    else if (v.kind == ViewKind::Switch && key == "thumbTintColor")
      v.style.thumbTintColor = colorFromValue(value);
    else if (v.kind == ViewKind::ActivityIndicator && key == "animating")
      v.style.animating = value.is_boolean() && value.get<bool>();
    else if (v.kind == ViewKind::ActivityIndicator && key == "color")
      v.style.color = colorFromValue(value);
    else if (v.kind == ViewKind::ActivityIndicator && key == "size")
      v.style.large = value.is_string() && value.get_ref<const std::string&>() == "large";
    // Text inputs.
    else if (v.kind == ViewKind::TextInput) {
      if (key == "text" && value.is_string()) {
        // A text the script set from an older state of the field than the person has left
        // it in is stale: the field keeps what was typed since.
        const std::int64_t count =
            std::int64_t(numberOr(props.value("mostRecentEventCount", Value(v.nativeEventCount)), 0));
        if (count >= v.nativeEventCount) v.inputText = value.get<std::string>();
      } else if (key == "autoFocus") {
        v.inputAutoFocus = value.is_boolean() && value.get<bool>();
      }
      ch.input = true;
    }
  }
  v.styleChanged = true;
  if (borders) {
    refreshBorders(v);
    ch.look = true;
  }
  if (shadow) refreshShadow(v);
  if (transform) v.style.transform = transformOf(v.props["transform"], v.frame.width, v.frame.height);
  if (ch.input && v.kind == ViewKind::TextInput) refreshInput(v);
  if (v.kind == ViewKind::Text && ch.text) {
    v.textDirty = true;
  }
  return ch;
}

}  // namespace vexari::runtime::ui
