// Props that change how a view draws: its look (background, opacity, transform, borders,
// shadow), what each kind of view takes (images, scroll views, switches, ...), and the loop
// that hands every prop to the part that takes it.
#include "runtime/ui/props.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "runtime/ui/prop_values.h"

namespace vexari::runtime::ui {
namespace {

using platform::Color;
using script_bridge::Value;

// Declared ahead because transformStep hands a 16-entry "matrix" back to transformOf.
platform::Affine transformOf(const Value& list, double width, double height);

// One operation of a transform list ({"rotate": "45deg"}, ...); identity for one not known.
platform::Affine transformStep(const std::string& k, const Value& a, double width, double height) {
  platform::Affine t;
  // Percent lengths are taken of the view's size, so translateX "50%" on a view 200 points wide
  // moves it 100. Auto and unset lengths move nothing.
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
    // A 2-D rotation. For 90 degrees the entries come out as about 0, 1, -1 and 0, with no
    // translation.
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
    // A 3x3 matrix read column by column. Entries 0, 1, 3 and 4 give the linear part, 6 and 7 give
    // the translation, and the last row is dropped.
    t = {numberOr(a[0], 1), numberOr(a[1], 0), numberOr(a[3], 0),
         numberOr(a[4], 1), numberOr(a[6], 0), numberOr(a[7], 0)};
  }
  // An unknown operation, or a translate or matrix whose argument has the wrong shape, returns t
  // as built, which is the identity.
  return t;
}

// The transform list as one affine transform (3-D parts dropped).
platform::Affine transformOf(const Value& list, double width, double height) {
  platform::Affine m;
  if (!list.is_array()) return m;
  // A flat list of numbers is a whole matrix rather than a list of operations. Only entries 0, 1,
  // 4 and 5 (linear part) and 12 and 13 (translation) are read.
  if (list.size() == 16 && list[0].is_number()) {  // a 4x4 matrix, column-major
    return {numberOr(list[0], 1), numberOr(list[1], 0),  numberOr(list[4], 0),
            numberOr(list[5], 1), numberOr(list[12], 0), numberOr(list[13], 0)};
  }
  for (const Value& op : list) {
    // Each operation must be an object with exactly one key. Anything else is skipped without
    // ending the list.
    if (!op.is_object() || op.size() != 1) continue;
    // Steps are combined in list order through then, each with the transform built so far.
    m = transformStep(op.begin().key(), op.begin().value(), width, height).then(m);
  }
  return m;
}

bool isBorderColorKey(std::string_view k) {
  // Matches a key that starts with "border" and ends in "Color": "borderTopColor" and
  // "borderColor" match, "borderWidth" does not.
  return k.rfind("border", 0) == 0 && k.size() > 5 && k.substr(k.size() - 5) == "Color";
}
bool isRadiusKey(std::string_view k) {
  return k.rfind("border", 0) == 0 && k.size() > 6 && k.substr(k.size() - 6) == "Radius";
}

void refreshBorders(ShadowView& v) {
  const Value& p = v.props;
  auto color = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
      // The most specific key that is set and not null wins, so borderTopColor beats borderColor
      // for the top side. A set value that is not a colour gives Color{} rather than falling
      // through to the next key.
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
      // Unlike the colours, a key whose value is not a number is skipped and the next key is
      // tried. A negative radius counts as 0.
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
  // Without a positive shadowOpacity there is no shadow at all, whatever shadowColor, shadowOffset
  // or shadowRadius say.
  const double opacity = p.contains("shadowOpacity") ? numberOr(p["shadowOpacity"], 0) : 0;
  if (opacity <= 0) {
    v.style.shadow.reset();
    return;
  }
  platform::DisplayStyle::Shadow s;
  s.color =
      p.contains("shadowColor") ? colorFromValue(p["shadowColor"]).value_or(Color{0, 0, 0, 1}) : Color{0, 0, 0, 1};
  // Opacity scales the colour's own alpha: alpha 0.5 with opacity 0.4 gives 0.2. An opacity above
  // 1 counts as 1.
  s.color.alpha *= std::clamp(opacity, 0.0, 1.0);
  if (auto it = p.find("shadowOffset"); it != p.end() && it->is_object()) {
    s.offset = {numberOr(it->value("width", Value(0)), 0), numberOr(it->value("height", Value(0)), 0)};
  } else {
    s.offset = {0, -3};  // the default offset of a layer's shadow
  }
  // A missing or non-numeric radius is 3, and a negative one becomes 0.
  s.radius = p.contains("shadowRadius") ? std::max(0.0, numberOr(p["shadowRadius"], 3)) : 3;
  v.style.shadow = s;
}

// What one pass of applyProps has to redo once every prop is in.
struct PropPass {
  PropChanges ch;
  // These flags are set while props are read and acted on only after the loop. Each combined value
  // is therefore worked out once from all of the update's props, whatever order they arrive in.
  bool borders = false, shadow = false, transform = false;
};

bool flagOf(const Value& value) {
  // Only a literal true counts; null, numbers and texts all read as false.
  return value.is_boolean() && value.get<bool>();
}

// The look every view takes; false for a key that is not one of it.
bool applyLookProp(ShadowView& v, const std::string& key, const Value& value, PropPass& pass) {
  // A backgroundColor that is null or not a number clears the background, because colorFromValue
  // gives nullopt.
  if (key == "backgroundColor")
    v.style.backgroundColor = colorFromValue(value);
  else if (key == "opacity")
    v.style.opacity = std::clamp(numberOr(value, 1), 0.0, 1.0);
  else if (key == "transform")
    pass.transform = true;
  else if (key == "zIndex")
    v.style.zIndex = int(std::clamp(numberOr(value, 0), -1e9, 1e9));
  else if (isBorderColorKey(key) || isRadiusKey(key))
    pass.borders = true;
  else if (key.rfind("shadow", 0) == 0)
    pass.shadow = true;
  else if (key == "pointerEvents") {
    v.style.pointerEvents = enumOf<platform::PointerEvents>(value,
                                                            {{"none", platform::PointerEvents::None},
                                                             {"box-none", platform::PointerEvents::BoxNone},
                                                             {"box-only", platform::PointerEvents::BoxOnly}},
                                                            platform::PointerEvents::Auto);
  } else if (key == "onLayout")
    v.onLayout = value.is_boolean() ? value.get<bool>() : !value.is_null();
  else
    return false;
  return true;
}

// The first uri of an image source (a source or a list of them); empty for none.
std::string imageUriOf(const Value& value) {
  const Value* src = &value;
  // From a list, only the first source is used. An empty list stays an array, not an object, and
  // so gives no uri.
  if (value.is_array() && !value.empty()) src = &value[0];
  if (src->is_object() && src->contains("uri") && (*src)["uri"].is_string()) return (*src)["uri"].get<std::string>();
  return {};
}

void applyImageProp(ShadowView& v, const std::string& key, const Value& value, PropChanges& ch) {
  if (key == "source") {
    std::string uri = imageUriOf(value);
    // Only a changed uri marks the image, so a re-render with the same source does not load it
    // again. A removed source gives an empty uri.
    if (uri != v.imageUri) {
      v.imageUri = std::move(uri);
      ch.image = true;
    }
  } else if (key == "resizeMode") {
    v.style.resizeMode = enumOf<platform::ResizeMode>(value,
                                                      {{"cover", platform::ResizeMode::Cover},
                                                       {"contain", platform::ResizeMode::Contain},
                                                       {"stretch", platform::ResizeMode::Stretch},
                                                       {"center", platform::ResizeMode::Center},
                                                       {"repeat", platform::ResizeMode::Repeat}},
                                                      platform::ResizeMode::Cover);
  } else if (key == "tintColor") {
    v.style.tintColor = colorFromValue(value);
  } else if (key == "onLoadStart") {
    v.onLoadStart = flagOf(value);
  } else if (key == "onLoad") {
    v.onLoad = flagOf(value);
  } else if (key == "onLoadEnd") {
    v.onLoadEnd = flagOf(value);
  } else if (key == "onError") {
    v.onError = flagOf(value);
  }
}

void applyVideoProp(ShadowView& v, const std::string& key, const Value& value) {
  if (key != "resizeMode") return;
  // Videos know only "cover" and "stretch". Any other text, null or a non-text gives Contain,
  // unlike the image default of Cover.
  const std::string m = value.is_string() ? value.get<std::string>() : "";
  v.style.resizeMode = m == "cover"     ? platform::ResizeMode::Cover
                       : m == "stretch" ? platform::ResizeMode::Stretch
                                        : platform::ResizeMode::Contain;
}

void applyScrollProp(ShadowView& v, const std::string& key, const Value& value) {
  if (key == "horizontal")
    v.style.horizontal = flagOf(value);
  else if (key == "scrollEnabled")
    v.style.scrollEnabled = !value.is_boolean() || value.get<bool>();
  else if (key == "pagingEnabled")
    v.style.pagingEnabled = flagOf(value);
  else if (key == "scrollEventThrottle")
    v.scrollEventThrottleMs = std::max(0.0, numberOr(value, 0));
  else if (key == "onScroll")
    v.onScroll = flagOf(value);
  else if (key == "contentOffset" && value.is_object())
    v.look.contentOffset = {numberOr(value.value("x", Value(0)), 0), numberOr(value.value("y", Value(0)), 0)};
}

void applySwitchProp(ShadowView& v, const std::string& key, const Value& value) {
  if (key == "value")
    v.style.on = flagOf(value);
  else if (key == "onTintColor" || key == "trackColorForTrue")
    v.style.onTintColor = colorFromValue(value);
  else if (key == "thumbTintColor")
    v.style.thumbTintColor = colorFromValue(value);
}

void applyIndicatorProp(ShadowView& v, const std::string& key, const Value& value) {
  if (key == "animating")
    v.style.animating = flagOf(value);
  else if (key == "color")
    v.style.color = colorFromValue(value);
  else if (key == "size")
    v.style.large = value.is_string() && value.get_ref<const std::string&>() == "large";
}

// A prop that only some kinds of view take.
void applyKindProp(ShadowView& v, const std::string& key, const Value& value, const Value& props, PropChanges& ch) {
  // Only these kinds take kind props. A key that no branch knows is dropped, even though applyProp
  // has already marked the look changed.
  switch (v.kind) {
    case ViewKind::Image:
      return applyImageProp(v, key, value, ch);
    case ViewKind::Video:
      return applyVideoProp(v, key, value);
    case ViewKind::ScrollView:
      return applyScrollProp(v, key, value);
    case ViewKind::Switch:
      return applySwitchProp(v, key, value);
    case ViewKind::ActivityIndicator:
      return applyIndicatorProp(v, key, value);
    case ViewKind::TextInput:
      return applyInputProp(v, key, value, props, ch);
    default:
      return;
  }
}

// Border colours and radii, shadows and the transform combine several props, and an input is
// made from all of its: these are kept to be read again.
bool keepsProp(const ShadowView& v, const std::string& key) {
  return v.kind == ViewKind::TextInput || isBorderColorKey(key) || isRadiusKey(key) || key.rfind("shadow", 0) == 0 ||
         key == "transform";
}

void applyProp(ShadowView& v, const std::string& key, const Value& value, const Value& props, PropPass& pass) {
  // Stored before anything else, null included. The refresh after the loop then sees a removed
  // prop as null and falls back to its default.
  if (keepsProp(v, key)) v.props[key] = value;
  // Text style props are tried first. A true result stops here, as it does for a virtual text.
  if (applyTextStyleProp(v, key, value, pass.ch)) return;
  if (v.kind == ViewKind::RawText) {
    if (key == "text") {
      // A number is written out as text by dump; any other value empties the text.
      v.rawText = value.is_string() ? value.get<std::string>() : value.is_number() ? value.dump() : std::string();
      pass.ch.text = true;
    }
    return;
  }
  if (v.kind == ViewKind::VirtualText) return;
  if (applyLayout(v, key, value)) {
    pass.ch.layout = true;
    // A layout key that starts with "border" also has the borders redone.
    if (key.find("border") == 0) pass.borders = true;
    return;
  }
  // Every prop that is not a layout prop marks the look changed, even one that no branch below
  // takes.
  pass.ch.look = true;
  if (!applyLookProp(v, key, value, pass)) applyKindProp(v, key, value, props, pass.ch);
}

}  // namespace

PropChanges applyProps(ShadowView& v, const Value& props) {
  PropPass pass;
  // A non-object leaves the view untouched, styleChanged included, and reports no changes.
  if (!props.is_object()) return pass.ch;
  for (auto it = props.begin(); it != props.end(); ++it) applyProp(v, it.key(), *it, props, pass);
  PropChanges& ch = pass.ch;
  v.styleChanged = true;
  if (pass.borders) {
    refreshBorders(v);
    ch.look = true;
  }
  if (pass.shadow) refreshShadow(v);
  // transform was stored by applyProp (null when removed), and transformOf turns null into the
  // identity. Percentages resolve against the frame the view has at this moment.
  if (pass.transform) v.style.transform = transformOf(v.props["transform"], v.frame.width, v.frame.height);
  // An input is rebuilt only when one of its input props changed it.
  if (ch.input && v.kind == ViewKind::TextInput) refreshInput(v);
  if (v.kind == ViewKind::Text && ch.text) {
    v.textDirty = true;
  }
  return ch;
}

}  // namespace vexari::runtime::ui
