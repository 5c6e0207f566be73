#include "runtime/ui/view_configs.h"

#include <initializer_list>
#include <utility>

#include "platform/base/no_destructor.h"

namespace vexari::runtime::ui {
namespace {

using script_bridge::Value;
using Props = std::initializer_list<std::pair<const char*, const char*>>;

Value bubbling(std::initializer_list<const char*> names) {
  Value out = Value::object();
  for (const char* top : names) {
    std::string base = std::string(top).substr(3);  // "topTouchStart" -> "TouchStart"
    out[top] = {{"phasedRegistrationNames", {{"bubbled", "on" + base}, {"captured", "on" + base + "Capture"}}}};
  }
  return out;
}

Value direct(std::initializer_list<const char*> names) {
  Value out = Value::object();
  for (const char* top : names) out[top] = {{"registrationName", "on" + std::string(top).substr(3)}};
  return out;
}

Value props(Props list) {
  Value out = Value::object();
  for (const auto& [name, type] : list) out[name] = type;
  return out;
}

Value config(const char* manager, const char* base, Value nativeProps, Value bubblingTypes, Value directTypes) {
  return {{"Manager", manager},
          {"NativeProps", std::move(nativeProps)},
          {"baseModuleName", base ? Value(base) : Value()},
          {"bubblingEventTypes", std::move(bubblingTypes)},
          {"directEventTypes", std::move(directTypes)}};
}

// Layout and look every view takes; style props arrive flattened beside them.
constexpr Props kViewProps = {
    {"accessible", "BOOL"},
    {"accessibilityLabel", "NSString"},
    {"accessibilityHint", "NSString"},
    {"accessibilityRole", "NSString"},
    {"accessibilityState", "NSDictionary"},
    {"accessibilityValue", "NSDictionary"},
    {"accessibilityActions", "NSDictionaryArray"},
    {"accessibilityElementsHidden", "BOOL"},
    {"accessibilityViewIsModal", "BOOL"},
    {"importantForAccessibility", "NSString"},
    {"role", "NSString"},
    {"testID", "NSString"},
    {"nativeID", "NSString"},
    {"pointerEvents", "RCTPointerEvents"},
    {"hitSlop", "UIEdgeInsets"},
    {"collapsable", "BOOL"},
    {"removeClippedSubviews", "BOOL"},
    {"backfaceVisibility", "css_backface_visibility_t"},
    {"backgroundColor", "UIColor"},
    {"opacity", "CGFloat"},
    {"transform", "CATransform3D"},
    {"transformOrigin", "NSArray"},
    {"zIndex", "NSInteger"},
    {"overflow", "css_overflow"},
    {"shadowColor", "CGColor"},
    {"shadowOffset", "CGSize"},
    {"shadowOpacity", "float"},
    {"shadowRadius", "CGFloat"},
    {"borderColor", "CGColor"},
    {"borderTopColor", "UIColor"},
    {"borderRightColor", "UIColor"},
    {"borderBottomColor", "UIColor"},
    {"borderLeftColor", "UIColor"},
    {"borderStartColor", "UIColor"},
    {"borderEndColor", "UIColor"},
    {"borderBlockColor", "UIColor"},
    {"borderBlockStartColor", "UIColor"},
    {"borderBlockEndColor", "UIColor"},
    {"borderRadius", "CGFloat"},
    {"borderTopLeftRadius", "CGFloat"},
    {"borderTopRightRadius", "CGFloat"},
    {"borderBottomLeftRadius", "CGFloat"},
    {"borderBottomRightRadius", "CGFloat"},
    {"borderTopStartRadius", "CGFloat"},
    {"borderTopEndRadius", "CGFloat"},
    {"borderBottomStartRadius", "CGFloat"},
    {"borderBottomEndRadius", "CGFloat"},
    {"borderStyle", "RCTBorderStyle"},
    {"borderCurve", "RCTBorderCurve"},
    {"borderWidth", "CGFloat"},
    {"borderTopWidth", "CGFloat"},
    {"borderRightWidth", "CGFloat"},
    {"borderBottomWidth", "CGFloat"},
    {"borderLeftWidth", "CGFloat"},
    {"borderStartWidth", "CGFloat"},
    {"borderEndWidth", "CGFloat"},
    {"onLayout", "RCTDirectEventBlock"},
    {"onAccessibilityAction", "RCTDirectEventBlock"},
    {"onAccessibilityTap", "RCTDirectEventBlock"},
    {"onMagicTap", "RCTDirectEventBlock"},
    {"onAccessibilityEscape", "RCTDirectEventBlock"},
    // Layout (Yoga) props.
    {"width", "YGValue"},
    {"height", "YGValue"},
    {"minWidth", "YGValue"},
    {"maxWidth", "YGValue"},
    {"minHeight", "YGValue"},
    {"maxHeight", "YGValue"},
    {"top", "YGValue"},
    {"right", "YGValue"},
    {"bottom", "YGValue"},
    {"left", "YGValue"},
    {"start", "YGValue"},
    {"end", "YGValue"},
    {"inset", "YGValue"},
    {"insetBlock", "YGValue"},
    {"insetBlockEnd", "YGValue"},
    {"insetBlockStart", "YGValue"},
    {"insetInline", "YGValue"},
    {"insetInlineEnd", "YGValue"},
    {"insetInlineStart", "YGValue"},
    {"margin", "YGValue"},
    {"marginTop", "YGValue"},
    {"marginRight", "YGValue"},
    {"marginBottom", "YGValue"},
    {"marginLeft", "YGValue"},
    {"marginStart", "YGValue"},
    {"marginEnd", "YGValue"},
    {"marginHorizontal", "YGValue"},
    {"marginVertical", "YGValue"},
    {"marginBlock", "YGValue"},
    {"marginBlockEnd", "YGValue"},
    {"marginBlockStart", "YGValue"},
    {"marginInline", "YGValue"},
    {"marginInlineEnd", "YGValue"},
    {"marginInlineStart", "YGValue"},
    {"padding", "YGValue"},
    {"paddingTop", "YGValue"},
    {"paddingRight", "YGValue"},
    {"paddingBottom", "YGValue"},
    {"paddingLeft", "YGValue"},
    {"paddingStart", "YGValue"},
    {"paddingEnd", "YGValue"},
    {"paddingHorizontal", "YGValue"},
    {"paddingVertical", "YGValue"},
    {"paddingBlock", "YGValue"},
    {"paddingBlockEnd", "YGValue"},
    {"paddingBlockStart", "YGValue"},
    {"paddingInline", "YGValue"},
    {"paddingInlineEnd", "YGValue"},
    {"paddingInlineStart", "YGValue"},
    {"position", "YGPositionType"},
    {"display", "YGDisplay"},
    {"flex", "CGFloat"},
    {"flexGrow", "CGFloat"},
    {"flexShrink", "CGFloat"},
    {"flexBasis", "YGValue"},
    {"flexDirection", "YGFlexDirection"},
    {"flexWrap", "YGWrap"},
    {"justifyContent", "YGJustify"},
    {"alignItems", "YGAlign"},
    {"alignSelf", "YGAlign"},
    {"alignContent", "YGAlign"},
    {"aspectRatio", "CGFloat"},
    {"direction", "YGDirection"},
    {"gap", "CGFloat"},
    {"rowGap", "CGFloat"},
    {"columnGap", "CGFloat"},
};

constexpr Props kTextStyleProps = {
    {"color", "UIColor"},
    {"fontFamily", "NSString"},
    {"fontSize", "CGFloat"},
    {"fontWeight", "NSString"},
    {"fontStyle", "NSString"},
    {"fontVariant", "NSArray"},
    {"lineHeight", "CGFloat"},
    {"letterSpacing", "CGFloat"},
    {"textAlign", "NSTextAlignment"},
    {"textDecorationLine", "RCTTextDecorationLineType"},
    {"textDecorationStyle", "NSUnderlineStyle"},
    {"textDecorationColor", "UIColor"},
    {"textShadowColor", "UIColor"},
    {"textShadowOffset", "CGSize"},
    {"textShadowRadius", "CGFloat"},
    {"textTransform", "RCTTextTransform"},
    {"writingDirection", "NSWritingDirection"},
    {"allowFontScaling", "BOOL"},
    {"maxFontSizeMultiplier", "CGFloat"},
    {"isHighlighted", "BOOL"},
    {"isPressable", "BOOL"},
    {"dynamicTypeRamp", "RCTDynamicTypeRamp"},
    {"backgroundColor", "UIColor"},
    {"opacity", "CGFloat"},
};

Value merged(std::initializer_list<Props> lists) {
  Value out = Value::object();
  for (const auto& list : lists) {
    for (const auto& [name, type] : list) out[name] = type;
  }
  return out;
}

Value makeConstants() {
  Value c = Value::object();
  c["RCTView"] = config("RCTViewManager", nullptr, props(kViewProps), Value::object(), Value::object());
  c["RCTText"] = config("RCTTextViewManager", "RCTView",
                        merged({kTextStyleProps,
                                {{"numberOfLines", "NSInteger"},
                                 {"ellipsizeMode", "NSLineBreakMode"},
                                 {"selectable", "BOOL"},
                                 {"selectionColor", "UIColor"},
                                 {"adjustsFontSizeToFit", "BOOL"},
                                 {"minimumFontScale", "CGFloat"},
                                 {"disabled", "BOOL"},
                                 {"dataDetectorType", "NSString"},
                                 {"onTextLayout", "RCTDirectEventBlock"},
                                 {"lineBreakStrategyIOS", "NSString"}}}),
                        Value::object(), direct({"topTextLayout", "topInlineViewLayout"}));
  c["RCTVirtualText"] =
      config("RCTVirtualTextViewManager", "RCTText", props(kTextStyleProps), Value::object(), Value::object());
  c["RCTRawText"] =
      config("RCTRawTextViewManager", nullptr, props({{"text", "NSString"}}), Value::object(), Value::object());
  c["RCTImageView"] = config(
      "RCTImageViewManager", "RCTView",
      props({{"source", "RCTImageSource"},
             {"defaultSource", "RCTImageSource"},
             {"loadingIndicatorSrc", "RCTImageSource"},
             {"resizeMode", "RCTResizeMode"},
             {"tintColor", "UIColor"},
             {"blurRadius", "CGFloat"},
             {"capInsets", "UIEdgeInsets"},
             {"internal_analyticTag", "NSString"},
             {"onLoadStart", "RCTDirectEventBlock"},
             {"onLoad", "RCTDirectEventBlock"},
             {"onLoadEnd", "RCTDirectEventBlock"},
             {"onProgress", "RCTDirectEventBlock"},
             {"onError", "RCTDirectEventBlock"},
             {"onPartialLoad", "RCTDirectEventBlock"}}),
      Value::object(), direct({"topLoadStart", "topProgress", "topError", "topPartialLoad", "topLoad", "topLoadEnd"}));
  c["RCTScrollView"] = config("RCTScrollViewManager", "RCTView",
                              props({{"alwaysBounceHorizontal", "BOOL"},
                                     {"alwaysBounceVertical", "BOOL"},
                                     {"automaticallyAdjustContentInsets", "BOOL"},
                                     {"automaticallyAdjustKeyboardInsets", "BOOL"},
                                     {"automaticallyAdjustsScrollIndicatorInsets", "BOOL"},
                                     {"bounces", "BOOL"},
                                     {"bouncesZoom", "BOOL"},
                                     {"canCancelContentTouches", "BOOL"},
                                     {"centerContent", "BOOL"},
                                     {"contentInset", "UIEdgeInsets"},
                                     {"contentOffset", "CGPoint"},
                                     {"contentInsetAdjustmentBehavior", "UIScrollViewContentInsetAdjustmentBehavior"},
                                     {"decelerationRate", "CGFloat"},
                                     {"directionalLockEnabled", "BOOL"},
                                     {"disableIntervalMomentum", "BOOL"},
                                     {"indicatorStyle", "UIScrollViewIndicatorStyle"},
                                     {"inverted", "BOOL"},
                                     {"keyboardDismissMode", "UIScrollViewKeyboardDismissMode"},
                                     {"maintainVisibleContentPosition", "NSDictionary"},
                                     {"maximumZoomScale", "CGFloat"},
                                     {"minimumZoomScale", "CGFloat"},
                                     {"pagingEnabled", "BOOL"},
                                     {"pinchGestureEnabled", "BOOL"},
                                     {"scrollEnabled", "BOOL"},
                                     {"scrollEventThrottle", "NSTimeInterval"},
                                     {"scrollIndicatorInsets", "UIEdgeInsets"},
                                     {"scrollToOverflowEnabled", "BOOL"},
                                     {"scrollsToTop", "BOOL"},
                                     {"showsHorizontalScrollIndicator", "BOOL"},
                                     {"showsVerticalScrollIndicator", "BOOL"},
                                     {"snapToAlignment", "NSString"},
                                     {"snapToEnd", "BOOL"},
                                     {"snapToInterval", "int"},
                                     {"snapToOffsets", "NSArray"},
                                     {"snapToStart", "BOOL"},
                                     {"zoomScale", "CGFloat"},
                                     {"onScrollBeginDrag", "RCTDirectEventBlock"},
                                     {"onMomentumScrollEnd", "RCTDirectEventBlock"},
                                     {"onScrollEndDrag", "RCTDirectEventBlock"},
                                     {"onMomentumScrollBegin", "RCTDirectEventBlock"},
                                     {"onScrollToTop", "RCTDirectEventBlock"},
                                     {"onScroll", "RCTDirectEventBlock"}}),
                              Value::object(),
                              direct({"topMomentumScrollBegin", "topMomentumScrollEnd", "topScroll",
                                      "topScrollBeginDrag", "topScrollEndDrag", "topScrollToTop"}));
  c["RCTScrollContentView"] =
      config("RCTScrollContentViewManager", "RCTView", Value::object(), Value::object(), Value::object());
  Value input =
      config("RCTBaseTextInputViewManager", "RCTView",
             merged({kTextStyleProps,
                     {{"editable", "BOOL"},
                      {"caretHidden", "BOOL"},
                      {"enablesReturnKeyAutomatically", "BOOL"},
                      {"placeholderTextColor", "UIColor"},
                      {"clearButtonMode", "UITextFieldViewMode"},
                      {"keyboardType", "UIKeyboardType"},
                      {"selection", "RCTTextSelection"},
                      {"returnKeyType", "UIReturnKeyType"},
                      {"submitBehavior", "NSString"},
                      {"mostRecentEventCount", "NSInteger"},
                      {"scrollEnabled", "BOOL"},
                      {"selectionColor", "UIColor"},
                      {"contextMenuHidden", "BOOL"},
                      {"secureTextEntry", "BOOL"},
                      {"placeholder", "NSString"},
                      {"autoCorrect", "BOOL"},
                      {"multiline", "BOOL"},
                      {"textContentType", "NSString"},
                      {"maxLength", "NSNumber"},
                      {"autoCapitalize", "UITextAutocapitalizationType"},
                      {"keyboardAppearance", "UIKeyboardAppearance"},
                      {"passwordRules", "NSString"},
                      {"spellCheck", "BOOL"},
                      {"selectTextOnFocus", "BOOL"},
                      {"text", "NSString"},
                      {"clearTextOnFocus", "BOOL"},
                      {"showSoftInputOnFocus", "BOOL"},
                      {"autoFocus", "BOOL"},
                      {"inputAccessoryViewID", "NSString"},
                      {"onChange", "RCTBubblingEventBlock"},
                      {"onSelectionChange", "RCTDirectEventBlock"},
                      {"onContentSizeChange", "RCTDirectEventBlock"},
                      {"onScroll", "RCTDirectEventBlock"},
                      {"onChangeSync", "RCTDirectEventBlock"},
                      {"onKeyPressSync", "RCTDirectEventBlock"}}}),
             bubbling({"topBlur", "topChange", "topEndEditing", "topFocus", "topKeyPress", "topSubmitEditing"}),
             direct({"topScroll", "topSelectionChange", "topContentSizeChange", "topChangeSync", "topKeyPressSync"}));
  input["Manager"] = "RCTSinglelineTextInputViewManager";
  c["RCTSinglelineTextInputView"] = input;
  input["Manager"] = "RCTMultilineTextInputViewManager";
  c["RCTMultilineTextInputView"] = input;
  c["RCTActivityIndicatorView"] = config("RCTActivityIndicatorViewManager", "RCTView",
                                         props({{"animating", "BOOL"},
                                                {"color", "UIColor"},
                                                {"hidesWhenStopped", "BOOL"},
                                                {"size", "UIActivityIndicatorViewStyle"}}),
                                         Value::object(), Value::object());
  c["RCTSwitch"] = config("RCTSwitchManager", "RCTView",
                          props({{"value", "BOOL"},
                                 {"disabled", "BOOL"},
                                 {"onTintColor", "UIColor"},
                                 {"thumbTintColor", "UIColor"},
                                 {"tintColor", "UIColor"},
                                 {"trackColorForFalse", "UIColor"},
                                 {"trackColorForTrue", "UIColor"},
                                 {"onChange", "RCTBubblingEventBlock"}}),
                          bubbling({"topChange"}), Value::object());
  c["RCTSafeAreaView"] = config("RCTSafeAreaViewManager", "RCTView", props({{"emulateUnlessSupported", "BOOL"}}),
                                Value::object(), Value::object());
  c["RCTModalHostView"] =
      config("RCTModalHostViewManager", "RCTView",
             props({{"animationType", "NSString"},
                    {"presentationStyle", "UIModalPresentationStyle"},
                    {"transparent", "BOOL"},
                    {"statusBarTranslucent", "BOOL"},
                    {"hardwareAccelerated", "BOOL"},
                    {"visible", "BOOL"},
                    {"animated", "BOOL"},
                    {"supportedOrientations", "NSArray"},
                    {"identifier", "NSNumber"},
                    {"onShow", "RCTDirectEventBlock"},
                    {"onRequestClose", "RCTDirectEventBlock"},
                    {"onDismiss", "RCTDirectEventBlock"},
                    {"onOrientationChange", "RCTDirectEventBlock"}}),
             Value::object(), direct({"topShow", "topRequestClose", "topDismiss", "topOrientationChange"}));
  // react-native-video's <Video>: its JavaScript fails without this config. The picture is
  // drawn in the view; rct_video.h says what each prop and event does.
  Value video = direct({"topVideoLoadStart", "topVideoLoad", "topVideoProgress", "topVideoBuffer", "topVideoError",
                        "topVideoSeek", "topVideoEnd", "topVideoPlaybackStateChanged",
                        "topVideoFullscreenPlayerWillPresent", "topVideoFullscreenPlayerDidPresent",
                        "topVideoFullscreenPlayerWillDismiss", "topVideoFullscreenPlayerDidDismiss"});
  video["topVideoReadyForDisplay"] = {{"registrationName", "onReadyForDisplay"}};
  c["RCTVideo"] = config("RCTVideoManager", "RCTView",
                         props({{"src", "NSDictionary"},
                                {"drm", "NSDictionary"},
                                {"paused", "BOOL"},
                                {"muted", "BOOL"},
                                {"volume", "float"},
                                {"rate", "float"},
                                {"repeat", "BOOL"},
                                {"controls", "BOOL"},
                                {"resizeMode", "NSString"},
                                {"progressUpdateInterval", "float"},
                                {"fullscreen", "BOOL"},
                                {"selectedTextTrack", "NSDictionary"},
                                {"selectedAudioTrack", "NSDictionary"},
                                {"onVideoLoadStart", "RCTDirectEventBlock"},
                                {"onVideoLoad", "RCTDirectEventBlock"},
                                {"onVideoProgress", "RCTDirectEventBlock"},
                                {"onVideoBuffer", "RCTDirectEventBlock"},
                                {"onVideoError", "RCTDirectEventBlock"},
                                {"onVideoSeek", "RCTDirectEventBlock"},
                                {"onVideoEnd", "RCTDirectEventBlock"},
                                {"onReadyForDisplay", "RCTDirectEventBlock"},
                                {"onVideoPlaybackStateChanged", "RCTDirectEventBlock"}}),
                         Value::object(), std::move(video));
  c["genericBubblingEventTypes"] =
      bubbling({"topPress",      "topChange",       "topFocus",         "topBlur",        "topSubmitEditing",
                "topEndEditing", "topKeyPress",     "topTouchStart",    "topTouchMove",   "topTouchCancel",
                "topTouchEnd",   "topClick",        "topPointerCancel", "topPointerDown", "topPointerMove",
                "topPointerUp",  "topPointerEnter", "topPointerLeave",  "topPointerOver", "topPointerOut"});
  c["genericDirectEventTypes"] = direct({"topAccessibilityAction", "topAccessibilityTap", "topMagicTap",
                                         "topAccessibilityEscape", "topLayout", "topTextLayout"});
  return c;
}

}  // namespace

ViewKind viewKindOf(std::string_view n) {
  if (n == "RCTView") return ViewKind::View;
  if (n == "RCTText") return ViewKind::Text;
  if (n == "RCTRawText") return ViewKind::RawText;
  if (n == "RCTVirtualText") return ViewKind::VirtualText;
  if (n == "RCTImageView") return ViewKind::Image;
  if (n == "RCTScrollView") return ViewKind::ScrollView;
  if (n == "RCTScrollContentView") return ViewKind::ScrollContentView;
  if (n == "RCTSinglelineTextInputView" || n == "RCTMultilineTextInputView") return ViewKind::TextInput;
  if (n == "RCTActivityIndicatorView") return ViewKind::ActivityIndicator;
  if (n == "RCTSwitch") return ViewKind::Switch;
  if (n == "RCTSafeAreaView") return ViewKind::SafeAreaView;
  if (n == "RCTModalHostView") return ViewKind::Modal;
  if (n == "RCTVideo") return ViewKind::Video;
  return ViewKind::Unknown;
}

bool isMultilineInput(std::string_view viewName) {
  return viewName == "RCTMultilineTextInputView";
}

const Value& uiManagerConstants() {
  static platform::NoDestructor<Value> constants(makeConstants());
  return *constants;
}

Value viewManagerConfig(std::string_view viewName) {
  const Value& c = uiManagerConstants();
  auto it = c.find(std::string(viewName));
  return it == c.end() ? Value() : *it;
}

}  // namespace vexari::runtime::ui
