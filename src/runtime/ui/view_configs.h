// The view managers the UI room knows, and the configs the scripts read from the UIManager's
// constants: for each, the props that reach native code with their types (the type chooses
// the scripts' processing: "UIColor" props arrive as ARGB integers, "RCTImageSource" as
// resolved sources), the base it inherits from, and its bubbling and direct event types.
//
// Threads: the tables are made once and read from any thread.
#pragma once

#include <string>
#include <string_view>

#include "script_bridge/value.h"

namespace vexari::runtime::ui {

enum class ViewKind {
  View,
  Text,
  RawText,
  VirtualText,
  Image,
  ScrollView,
  ScrollContentView,
  TextInput,
  ActivityIndicator,
  Switch,
  SafeAreaView,
  Modal,
  Video,
  Unknown,
};

// The kind of the view manager `viewName` ("RCTView", "RCTText", ...); Unknown for a name no
// manager has (such a view is kept and laid out as a plain view).
ViewKind viewKindOf(std::string_view viewName);
bool isMultilineInput(std::string_view viewName);

// The UIManager's constants: one config per view manager, plus the generic bubbling and
// direct event types every view has.
const script_bridge::Value& uiManagerConstants();

// The config of one view manager, or null.
script_bridge::Value viewManagerConfig(std::string_view viewName);

}  // namespace vexari::runtime::ui
