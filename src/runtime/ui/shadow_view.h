// ShadowView: one view of a script-rendered tree as the UI room keeps it: its Yoga node, the
// props that say how it draws (a DisplayNode prototype), its frame after layout, and the
// snapshot last made of it.
//
// Threads: the shadow queue only (UIManager's method queue).
#pragma once

#include <yoga/Yoga.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/native_view.h"
#include "platform/graphics/text_layout.h"
#include "runtime/ui/view_configs.h"
#include "script_bridge/value.h"

namespace vexari::runtime::ui {

class RCTVideoView;

struct ShadowView {
  ShadowView(int tag, int rootTag, std::string viewName, YGConfigRef config);
  ~ShadowView();
  ShadowView(const ShadowView&) = delete;
  ShadowView& operator=(const ShadowView&) = delete;

  // Raw and virtual texts are pieces of their text's string: they have no Yoga node and no
  // frame of their own.
  bool isVirtual() const { return kind == ViewKind::RawText || kind == ViewKind::VirtualText; }
  bool isTextContainer() const { return kind == ViewKind::Text || kind == ViewKind::VirtualText; }

  const int tag;
  const int rootTag;
  const std::string viewName;
  const ViewKind kind;
  YGNodeRef yoga = nullptr;
  ShadowView* parent = nullptr;
  std::vector<ShadowView*> children;

  // How it draws: what its props say (shared by its snapshots until a prop changes), and the
  // rest of its node, whose frame, children and laid-out text are filled in for a snapshot.
  platform::DisplayStyle style;
  std::shared_ptr<const platform::DisplayStyle> sharedStyle;
  bool styleChanged = true;
  platform::DisplayNode look;
  platform::Rect frame;  // in the parent's coordinates (Yoga's layout)
  bool hidden = false;   // display: none
  bool onLayout = false;
  std::optional<platform::Rect> reportedLayout;

  // The props that combine or are read again later (border colours and radii, shadows, the
  // transform, a text input's), as last set; null until one is.
  script_bridge::Value props;

  // Text (RCTText, RCTVirtualText): the text props set on this node, inherited by pieces.
  script_bridge::Value textProps;  // null until one is set
  std::string rawText;             // RCTRawText
  std::shared_ptr<const platform::PangoTextLayout> textLayout;
  bool textDirty = true;

  // Image.
  std::string imageUri;
  std::uint64_t imageGeneration = 0;
  bool onLoadStart = false, onLoad = false, onLoadEnd = false, onError = false;

  // Scroll view.
  double scrollEventThrottleMs = 0;
  std::chrono::steady_clock::time_point lastScrollEvent{};
  bool onScroll = false;

  // Text input.
  std::string inputText;  // the text as the person last left it, or as the script set it
  std::int64_t nativeEventCount = 0;
  bool inputAutoFocus = false;

  // Video (RCTVideo): the mounted player view, unmounted with this view.
  std::shared_ptr<RCTVideoView> video;

  // The last snapshot of this view, reused while nothing under it changed.
  std::shared_ptr<const platform::DisplayNode> display;
  bool dirty = true;
};

// Marks `v` and its ancestors as needing a new snapshot.
void markDirty(ShadowView* v);

}  // namespace vexari::runtime::ui
