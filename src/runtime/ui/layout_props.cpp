// Layout styles: each key's setter on the view's Yoga node, found in one table.
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "platform/base/no_destructor.h"
#include "runtime/ui/prop_values.h"

namespace vexari::runtime::ui {
namespace {

using script_bridge::Value;

// Sets one layout style on a node that exists.
using LayoutSetter = std::function<void(ShadowView&, YGNodeRef, const Value&)>;
using LayoutTable = std::unordered_map<std::string_view, LayoutSetter>;

// Margins, paddings, positions and border widths: a length for one edge (or a group of edges).
using EdgeSetter = void (*)(YGNodeRef, YGEdge, const Length&);

// Margins are the only edge styles that accept auto; Undefined unsets the margin by passing
// YGUndefined.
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
// Padding accepts percentages or points; auto and undefined both unset it.
void setPadding(YGNodeRef n, YGEdge e, const Length& l) {
  if (l.unit == Length::Unit::Percent)
    YGNodeStyleSetPaddingPercent(n, e, l.value);
  else
    YGNodeStyleSetPadding(n, e, l.unit == Length::Unit::Point ? l.value : YGUndefined);
}
// Positions follow the padding rule: percentage, points, or otherwise unset.
void setPosition(YGNodeRef n, YGEdge e, const Length& l) {
  if (l.unit == Length::Unit::Percent)
    YGNodeStyleSetPositionPercent(n, e, l.value);
  else
    YGNodeStyleSetPosition(n, e, l.unit == Length::Unit::Point ? l.value : YGUndefined);
}
// Borders accept only points; a percentage such as "50%" or auto unsets the border on that edge.
void setBorder(YGNodeRef n, YGEdge e, const Length& l) {
  YGNodeStyleSetBorder(n, e, l.unit == Length::Unit::Point ? l.value : YGUndefined);
}

// A style key, the setter for its kind, and the edge or group of edges it writes.
struct EdgeProp {
  const char* key;
  EdgeSetter set;
  YGEdge edge;
};

// Logical keys map onto Yoga edges: block means vertical (Start to top, End to bottom) and inline
// means horizontal (Start/End to Yoga's direction-aware start/end). For example, marginBlockStart
// writes the same edge as marginTop.
constexpr EdgeProp kEdgeProps[] = {
    {"margin", setMargin, YGEdgeAll},
    {"marginTop", setMargin, YGEdgeTop},
    {"marginRight", setMargin, YGEdgeRight},
    {"marginBottom", setMargin, YGEdgeBottom},
    {"marginLeft", setMargin, YGEdgeLeft},
    {"marginStart", setMargin, YGEdgeStart},
    {"marginEnd", setMargin, YGEdgeEnd},
    {"marginHorizontal", setMargin, YGEdgeHorizontal},
    {"marginVertical", setMargin, YGEdgeVertical},
    {"marginBlock", setMargin, YGEdgeVertical},
    {"marginBlockStart", setMargin, YGEdgeTop},
    {"marginBlockEnd", setMargin, YGEdgeBottom},
    {"marginInline", setMargin, YGEdgeHorizontal},
    {"marginInlineStart", setMargin, YGEdgeStart},
    {"marginInlineEnd", setMargin, YGEdgeEnd},
    {"padding", setPadding, YGEdgeAll},
    {"paddingTop", setPadding, YGEdgeTop},
    {"paddingRight", setPadding, YGEdgeRight},
    {"paddingBottom", setPadding, YGEdgeBottom},
    {"paddingLeft", setPadding, YGEdgeLeft},
    {"paddingStart", setPadding, YGEdgeStart},
    {"paddingEnd", setPadding, YGEdgeEnd},
    {"paddingHorizontal", setPadding, YGEdgeHorizontal},
    {"paddingVertical", setPadding, YGEdgeVertical},
    {"paddingBlock", setPadding, YGEdgeVertical},
    {"paddingBlockStart", setPadding, YGEdgeTop},
    {"paddingBlockEnd", setPadding, YGEdgeBottom},
    {"paddingInline", setPadding, YGEdgeHorizontal},
    {"paddingInlineStart", setPadding, YGEdgeStart},
    {"paddingInlineEnd", setPadding, YGEdgeEnd},
    {"top", setPosition, YGEdgeTop},
    {"right", setPosition, YGEdgeRight},
    {"bottom", setPosition, YGEdgeBottom},
    {"left", setPosition, YGEdgeLeft},
    {"start", setPosition, YGEdgeStart},
    {"end", setPosition, YGEdgeEnd},
    {"inset", setPosition, YGEdgeAll},
    {"insetBlock", setPosition, YGEdgeVertical},
    {"insetBlockStart", setPosition, YGEdgeTop},
    {"insetBlockEnd", setPosition, YGEdgeBottom},
    {"insetInline", setPosition, YGEdgeHorizontal},
    {"insetInlineStart", setPosition, YGEdgeStart},
    {"insetInlineEnd", setPosition, YGEdgeEnd},
    {"borderWidth", setBorder, YGEdgeAll},
    {"borderTopWidth", setBorder, YGEdgeTop},
    {"borderRightWidth", setBorder, YGEdgeRight},
    {"borderBottomWidth", setBorder, YGEdgeBottom},
    {"borderLeftWidth", setBorder, YGEdgeLeft},
    {"borderStartWidth", setBorder, YGEdgeStart},
    {"borderEndWidth", setBorder, YGEdgeEnd},
};

// Sizes (width, minWidth, flexBasis, ...): points, a percentage, and for those that take it
// auto, which is also what an unset size means; a size without auto is unset instead.
struct SizeProp {
  const char* key;
  void (*point)(YGNodeRef, float);
  void (*percent)(YGNodeRef, float);
  // Null for min and max sizes, so a non-point, non-percent length unsets them instead of making
  // them auto.
  void (*autoSize)(YGNodeRef);  // null: no auto
};

// Only width, height and flexBasis can be auto.
constexpr SizeProp kSizeProps[] = {
    {"width", YGNodeStyleSetWidth, YGNodeStyleSetWidthPercent, YGNodeStyleSetWidthAuto},
    {"height", YGNodeStyleSetHeight, YGNodeStyleSetHeightPercent, YGNodeStyleSetHeightAuto},
    {"minWidth", YGNodeStyleSetMinWidth, YGNodeStyleSetMinWidthPercent, nullptr},
    {"maxWidth", YGNodeStyleSetMaxWidth, YGNodeStyleSetMaxWidthPercent, nullptr},
    {"minHeight", YGNodeStyleSetMinHeight, YGNodeStyleSetMinHeightPercent, nullptr},
    {"maxHeight", YGNodeStyleSetMaxHeight, YGNodeStyleSetMaxHeightPercent, nullptr},
    {"flexBasis", YGNodeStyleSetFlexBasis, YGNodeStyleSetFlexBasisPercent, YGNodeStyleSetFlexBasisAuto},
};

// Worked case: minWidth with a length that is neither a percentage nor points has no autoSize, so
// point(n, YGUndefined) unsets it; width in the same case is set to auto.
void setSize(const SizeProp& p, YGNodeRef n, const Length& l) {
  if (l.unit == Length::Unit::Percent)
    p.percent(n, l.value);
  else if (l.unit == Length::Unit::Point)
    p.point(n, l.value);
  else if (p.autoSize)
    p.autoSize(n);
  else
    p.point(n, YGUndefined);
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

// A number or "16 / 9"; unset unless finite and above zero.
float aspectRatioOf(const Value& value) {
  // For a string, the number result is replaced below. For "16 / 9", strtod reads 16 and stops at
  // the space; the slash is found and strtod reads " 9", giving about 1.78. For "2", there is no
  // slash, giving 2.
  double ratio = numberOr(value, NAN);
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    char* end = nullptr;
    const double a = std::strtod(s.c_str(), &end);
    const auto slash = s.find('/');
    ratio = slash == std::string::npos ? a : a / std::strtod(s.c_str() + slash + 1, nullptr);
  }
  // Zero (e.g. from "abc"), negative, infinite ("1/0") and NaN ratios all unset the style; a valid
  // ratio is narrowed to float by boundedFloat.
  return std::isfinite(ratio) && ratio > 0 ? boundedFloat(ratio) : YGUndefined;
}

// A gap is a percentage or points; anything else unsets that gutter.
void setGap(YGNodeRef n, YGGutter g, const Value& value) {
  const Length l = lengthOf(value);
  if (l.unit == Length::Unit::Percent)
    YGNodeStyleSetGapPercent(n, g, l.value);
  else
    YGNodeStyleSetGap(n, g, l.unit == Length::Unit::Point ? l.value : YGUndefined);
}

// A setter that takes a number (unset when it is not one).
LayoutSetter numberSetter(void (*set)(YGNodeRef, float)) {
  // A value that is not a number falls back to YGUndefined, which unsets flex, flexGrow or
  // flexShrink.
  return [set](ShadowView&, YGNodeRef n, const Value& value) { set(n, boundedFloat(numberOr(value, YGUndefined))); };
}

void addFlexProps(LayoutTable& t) {
  t["flex"] = numberSetter(YGNodeStyleSetFlex);
  t["flexGrow"] = numberSetter(YGNodeStyleSetFlexGrow);
  t["flexShrink"] = numberSetter(YGNodeStyleSetFlexShrink);
  // Each enum key has its own default for unmatched values: column for flexDirection, nowrap for
  // flexWrap, flex-start for justifyContent.
  t["flexDirection"] = [](ShadowView&, YGNodeRef n, const Value& value) {
    YGNodeStyleSetFlexDirection(n, enumOf<YGFlexDirection>(value,
                                                           {{"row", YGFlexDirectionRow},
                                                            {"column", YGFlexDirectionColumn},
                                                            {"row-reverse", YGFlexDirectionRowReverse},
                                                            {"column-reverse", YGFlexDirectionColumnReverse}},
                                                           YGFlexDirectionColumn));
  };
  t["flexWrap"] = [](ShadowView&, YGNodeRef n, const Value& value) {
    YGNodeStyleSetFlexWrap(
        n, enumOf<YGWrap>(value, {{"wrap", YGWrapWrap}, {"nowrap", YGWrapNoWrap}, {"wrap-reverse", YGWrapWrapReverse}},
                          YGWrapNoWrap));
  };
  t["justifyContent"] = [](ShadowView&, YGNodeRef n, const Value& value) {
    YGNodeStyleSetJustifyContent(n, enumOf<YGJustify>(value,
                                                      {{"flex-start", YGJustifyFlexStart},
                                                       {"center", YGJustifyCenter},
                                                       {"flex-end", YGJustifyFlexEnd},
                                                       {"space-between", YGJustifySpaceBetween},
                                                       {"space-around", YGJustifySpaceAround},
                                                       {"space-evenly", YGJustifySpaceEvenly}},
                                                      YGJustifyFlexStart));
  };
  // The align keys share one name table but differ in default: stretch for alignItems, auto for
  // alignSelf, flex-start for alignContent.
  t["alignItems"] = [](ShadowView&, YGNodeRef n, const Value& v) {
    YGNodeStyleSetAlignItems(n, alignOf(v, YGAlignStretch));
  };
  t["alignSelf"] = [](ShadowView&, YGNodeRef n, const Value& v) {
    YGNodeStyleSetAlignSelf(n, alignOf(v, YGAlignAuto));
  };
  t["alignContent"] = [](ShadowView&, YGNodeRef n, const Value& v) {
    YGNodeStyleSetAlignContent(n, alignOf(v, YGAlignFlexStart));
  };
  t["gap"] = [](ShadowView&, YGNodeRef n, const Value& v) { setGap(n, YGGutterAll, v); };
  t["rowGap"] = [](ShadowView&, YGNodeRef n, const Value& v) { setGap(n, YGGutterRow, v); };
  t["columnGap"] = [](ShadowView&, YGNodeRef n, const Value& v) { setGap(n, YGGutterColumn, v); };
}

void addBoxProps(LayoutTable& t) {
  // Unmatched position values give relative.
  t["position"] = [](ShadowView&, YGNodeRef n, const Value& value) {
    YGNodeStyleSetPositionType(n, enumOf<YGPositionType>(value,
                                                         {{"absolute", YGPositionTypeAbsolute},
                                                          {"relative", YGPositionTypeRelative},
                                                          {"static", YGPositionTypeStatic}},
                                                         YGPositionTypeRelative));
  };
  // "none" takes the node out of Yoga's layout and also marks the view hidden; any other value,
  // including a non-string, restores flex and clears hidden.
  t["display"] = [](ShadowView& v, YGNodeRef n, const Value& value) {
    const bool none = value.is_string() && value.get_ref<const std::string&>() == "none";
    YGNodeStyleSetDisplay(n, none ? YGDisplayNone : YGDisplayFlex);
    v.hidden = none;
  };
  t["aspectRatio"] = [](ShadowView&, YGNodeRef n, const Value& v) { YGNodeStyleSetAspectRatio(n, aspectRatioOf(v)); };
  t["direction"] = [](ShadowView&, YGNodeRef n, const Value& value) {
    YGNodeStyleSetDirection(
        n,
        enumOf<YGDirection>(value, {{"ltr", YGDirectionLTR}, {"rtl", YGDirectionRTL}, {"inherit", YGDirectionInherit}},
                            YGDirectionInherit));
  };
  // Overflow also drives clipping, so hidden and scroll clip while visible does not; on scroll
  // views clipsToBounds is left untouched here.
  t["overflow"] = [](ShadowView& v, YGNodeRef n, const Value& value) {
    const YGOverflow o = enumOf<YGOverflow>(
        value, {{"visible", YGOverflowVisible}, {"hidden", YGOverflowHidden}, {"scroll", YGOverflowScroll}},
        YGOverflowVisible);
    YGNodeStyleSetOverflow(n, o);
    if (v.kind != ViewKind::ScrollView) v.style.clipsToBounds = o != YGOverflowVisible;
  };
}

// Builds the table in order: edge keys, size keys, then flex and box keys. The edge and size
// lambdas capture references to entries of the constexpr arrays, which outlive the table.
LayoutTable makeLayoutTable() {
  LayoutTable t;
  for (const EdgeProp& p : kEdgeProps) {
    t[p.key] = [&p](ShadowView&, YGNodeRef n, const Value& value) { p.set(n, p.edge, lengthOf(value)); };
  }
  for (const SizeProp& p : kSizeProps) {
    t[p.key] = [&p](ShadowView&, YGNodeRef n, const Value& value) { setSize(p, n, lengthOf(value)); };
  }
  addFlexProps(t);
  addBoxProps(t);
  return t;
}

const LayoutTable& layoutProps() {
  // Built on first use by a thread-safe function-local static; NoDestructor keeps it alive until
  // exit without running its destructor.
  static const platform::NoDestructor<LayoutTable> table(makeLayoutTable());
  return *table;
}

}  // namespace

// Returns true for every known layout key, even when the view has no Yoga node and the value is
// therefore not applied; false means the key is not a layout style, so the caller can handle it
// elsewhere.
bool applyLayout(ShadowView& v, std::string_view key, const Value& value) {
  const LayoutTable& table = layoutProps();
  auto it = table.find(key);
  if (it == table.end()) return false;
  if (v.yoga) it->second(v, v.yoga, value);
  return true;
}

}  // namespace vexari::runtime::ui
