/*
 * Builds and tears down a ShadowView. The constructor gives every non-virtual view a Yoga node
 * whose context points back at the view. It also presets the display kind and defaults that each
 * view kind draws with. The destructor stops a video view's player and frees the Yoga node.
 * markDirty walks the parent chain so that every ancestor's cached snapshot is rebuilt.
 */
#include "runtime/ui/shadow_view.h"

#include "runtime/ui/rct_video.h"

namespace vexari::runtime::ui {

ShadowView::ShadowView(int tag, int rootTag, std::string name, YGConfigRef config)
    : tag(tag), rootTag(rootTag), viewName(std::move(name)), kind(viewKindOf(viewName)) {
  look.tag = tag;
  // Raw and virtual texts get no Yoga node, so yoga stays null and the destructor skips the free.
  if (!isVirtual()) {
    yoga = YGNodeNewWithConfig(config);
    YGNodeSetContext(yoga, this);
  }
  switch (kind) {
    case ViewKind::Text:
      look.kind = platform::DisplayNode::Kind::Text;
      break;
    case ViewKind::Image:
      look.kind = platform::DisplayNode::Kind::Image;
      break;
    case ViewKind::ScrollView:
      look.kind = platform::DisplayNode::Kind::ScrollView;
      style.clipsToBounds = true;
      break;
    // The Input is shared through look, so later edits replace it with a copy instead of changing
    // it in place.
    case ViewKind::TextInput: {
      look.kind = platform::DisplayNode::Kind::TextInput;
      auto input = std::make_shared<platform::DisplayNode::Input>();
      input->multiline = isMultilineInput(viewName);
      look.input = input;
      break;
    }
    case ViewKind::Switch:
      look.kind = platform::DisplayNode::Kind::Switch;
      break;
    case ViewKind::ActivityIndicator:
      look.kind = platform::DisplayNode::Kind::ActivityIndicator;
      break;
    case ViewKind::Video:
      look.kind = platform::DisplayNode::Kind::Native;
      style.resizeMode = platform::ResizeMode::Contain;  // react-native-video's "none" draws as contain
      break;
    default:
      break;
  }
}

ShadowView::~ShadowView() {
  if (video) video->unmount();  // the player stops with its view, whatever took the view away
  if (yoga) YGNodeFree(yoga);
}

void markDirty(ShadowView* v) {
  // The walk stops at a root, whose parent is null; a null v marks nothing.
  for (; v; v = v->parent) v->dirty = true;
}

}  // namespace vexari::runtime::ui
