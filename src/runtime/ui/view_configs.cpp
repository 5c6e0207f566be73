/*
 * Builds once the table of native view configs that scripts read: for each view name its manager,
 * base view, prop types and the events it can send, plus two generic event lists. Event entries
 * come from names that start with "top": bubbling events get an on and an onCapture handler name,
 * direct events a single on handler. viewKindOf maps the same view names to the kinds the tree
 * uses, and viewManagerConfig returns one entry of the table.
 */
#include "runtime/ui/view_configs.h"

#include <initializer_list>
#include <utility>

#include "platform/base/no_destructor.h"
#include "runtime/ui/view_props.h"

namespace vexari::runtime::ui {
namespace {

using script_bridge::Value;
using namespace view_props;

Value bubbling(std::initializer_list<const char*> names) {
  Value out = Value::object();
  for (const char* top : names) {
    // Every name must start with "top", since substr(3) removes those three characters;
    // "topChange" gives onChange and onChangeCapture.
    std::string base = std::string(top).substr(3);  // "topTouchStart" -> "TouchStart"
    out[top] = {{"phasedRegistrationNames", {{"bubbled", "on" + base}, {"captured", "on" + base + "Capture"}}}};
  }
  return out;
}

Value direct(std::initializer_list<const char*> names) {
  Value out = Value::object();
  // "topLayout" gives the registration name onLayout.
  for (const char* top : names) out[top] = {{"registrationName", "on" + std::string(top).substr(3)}};
  return out;
}

Value props(Props list) {
  Value out = Value::object();
  for (const auto& [name, type] : list) out[name] = type;
  return out;
}

// A null base gives a null baseModuleName, as for RCTView and RCTRawText.
Value config(const char* manager, const char* base, Value nativeProps, Value bubblingTypes, Value directTypes) {
  return {{"Manager", manager},
          {"NativeProps", std::move(nativeProps)},
          {"baseModuleName", base ? Value(base) : Value()},
          {"bubblingEventTypes", std::move(bubblingTypes)},
          {"directEventTypes", std::move(directTypes)}};
}

// On a shared prop name the later list wins, so in merged({kTextStyleProps, kTextProps}) the type
// from kTextProps prevails.
Value merged(std::initializer_list<Props> lists) {
  Value out = Value::object();
  for (const auto& list : lists) {
    for (const auto& [name, type] : list) out[name] = type;
  }
  return out;
}

// Texts and their pieces.
void addTextConfigs(Value& c) {
  c["RCTText"] = config("RCTTextViewManager", "RCTView", merged({kTextStyleProps, kTextProps}), Value::object(),
                        direct({"topTextLayout", "topInlineViewLayout"}));
  c["RCTVirtualText"] =
      config("RCTVirtualTextViewManager", "RCTText", props(kTextStyleProps), Value::object(), Value::object());
  c["RCTRawText"] =
      config("RCTRawTextViewManager", nullptr, props({{"text", "NSString"}}), Value::object(), Value::object());
}

// Images and scroll views.
void addImageAndScrollConfigs(Value& c) {
  c["RCTImageView"] =
      config("RCTImageViewManager", "RCTView", props(kImageProps), Value::object(),
             direct({"topLoadStart", "topProgress", "topError", "topPartialLoad", "topLoad", "topLoadEnd"}));
  c["RCTScrollView"] = config("RCTScrollViewManager", "RCTView", props(kScrollViewProps), Value::object(),
                              direct({"topMomentumScrollBegin", "topMomentumScrollEnd", "topScroll",
                                      "topScrollBeginDrag", "topScrollEndDrag", "topScrollToTop"}));
  c["RCTScrollContentView"] =
      config("RCTScrollContentViewManager", "RCTView", Value::object(), Value::object(), Value::object());
}

// The text inputs: one config under two managers.
void addTextInputConfigs(Value& c) {
  // One config is built and stored under both names with only Manager changed; viewKindOf maps
  // both names to TextInput.
  Value input =
      config("RCTBaseTextInputViewManager", "RCTView", merged({kTextStyleProps, kTextInputProps}),
             bubbling({"topBlur", "topChange", "topEndEditing", "topFocus", "topKeyPress", "topSubmitEditing"}),
             direct({"topScroll", "topSelectionChange", "topContentSizeChange", "topChangeSync", "topKeyPressSync"}));
  input["Manager"] = "RCTSinglelineTextInputViewManager";
  // The assignment copies input, so changing Manager for the multiline entry leaves the
  // single-line entry unchanged.
  c["RCTSinglelineTextInputView"] = input;
  input["Manager"] = "RCTMultilineTextInputViewManager";
  c["RCTMultilineTextInputView"] = input;
}

// The controls and containers.
void addControlConfigs(Value& c) {
  c["RCTActivityIndicatorView"] = config("RCTActivityIndicatorViewManager", "RCTView", props(kActivityIndicatorProps),
                                         Value::object(), Value::object());
  c["RCTSwitch"] = config("RCTSwitchManager", "RCTView", props(kSwitchProps), bubbling({"topChange"}), Value::object());
  c["RCTSafeAreaView"] = config("RCTSafeAreaViewManager", "RCTView", props({{"emulateUnlessSupported", "BOOL"}}),
                                Value::object(), Value::object());
  c["RCTModalHostView"] = config("RCTModalHostViewManager", "RCTView", props(kModalProps), Value::object(),
                                 direct({"topShow", "topRequestClose", "topDismiss", "topOrientationChange"}));
}

// react-native-video's <Video>: its JavaScript fails without this config. The picture is
// drawn in the view; rct_video.h says what each prop and event does.
void addVideoConfig(Value& c) {
  Value video = direct({"topVideoLoadStart", "topVideoLoad", "topVideoProgress", "topVideoBuffer", "topVideoError",
                        "topVideoSeek", "topVideoEnd", "topVideoPlaybackStateChanged",
                        "topVideoFullscreenPlayerWillPresent", "topVideoFullscreenPlayerDidPresent",
                        "topVideoFullscreenPlayerWillDismiss", "topVideoFullscreenPlayerDidDismiss"});
  // Added by hand because direct() would derive onVideoReadyForDisplay, while the handler here is
  // onReadyForDisplay.
  video["topVideoReadyForDisplay"] = {{"registrationName", "onReadyForDisplay"}};
  c["RCTVideo"] = config("RCTVideoManager", "RCTView", props(kVideoProps), Value::object(), std::move(video));
}

Value makeConstants() {
  Value c = Value::object();
  // The plain view has no base and only the view props.
  c["RCTView"] = config("RCTViewManager", nullptr, props(kViewProps), Value::object(), Value::object());
  addTextConfigs(c);
  addImageAndScrollConfigs(c);
  addTextInputConfigs(c);
  addControlConfigs(c);
  addVideoConfig(c);
  // The two generic lists are stored in the same table, so viewManagerConfig finds them by these
  // keys as well.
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

// Names not in this list give Unknown; isMultilineInput separates the two text-input names.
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
  // Built on the first call and never destroyed, so the returned reference stays valid until the
  // program exits; C++ runs this initialization once even when first calls overlap.
  static platform::NoDestructor<Value> constants(makeConstants());
  return *constants;
}

Value viewManagerConfig(std::string_view viewName) {
  const Value& c = uiManagerConstants();
  auto it = c.find(std::string(viewName));
  // Returns a copy of the entry, or a null Value for a name not in the table.
  return it == c.end() ? Value() : *it;
}

}  // namespace vexari::runtime::ui
