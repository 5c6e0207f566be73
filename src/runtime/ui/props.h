// Props to a shadow view: layout styles to its Yoga node, the look to its DisplayNode
// prototype, and the props of text, images, scroll views, inputs and the rest.
//
// Values come as the scripts' prop processing leaves them: colours as ARGB integers, lengths
// as numbers or "N%" texts, transforms as lists of one-key maps, null for a prop removed
// (which puts its default back).
//
// Threads: the shadow queue.
#pragma once

#include "platform/graphics/text_layout.h"
#include "runtime/ui/shadow_view.h"
#include "script_bridge/value.h"

namespace vexari::runtime::ui {

// What an update touched, so the UI manager redoes only that.
struct PropChanges {
  bool layout = false;  // Yoga style (a new layout is needed)
  bool look = false;    // drawing only
  bool text = false;    // the text of this node or of the text it belongs to
  bool image = false;   // the image source
  bool input = false;   // a text input's text, placeholder or options
};

PropChanges applyProps(ShadowView& v, const script_bridge::Value& props);

// An ARGB integer as a colour; nullopt for null or what is not a number.
std::optional<platform::Color> colorFromValue(const script_bridge::Value& v);

// The text style of `v` (a text, virtual text or input) over `base`: the text props set on
// `v` override those of `base`.
platform::TextStyle textStyleOver(const platform::TextStyle& base, const script_bridge::Value& textProps);
// Case changes of textTransform ("uppercase", "lowercase", "capitalize") applied to `text`.
std::string transformText(const std::string& text, const script_bridge::Value& textProps);

}  // namespace vexari::runtime::ui
