// UITree's layout and drawing: Yoga's pass over each root, text measured and laid out, the
// frames that go back as onLayout events, the snapshots surfaces draw, and geometry queries.
#include <yoga/Yoga.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "runtime/ui/props.h"
#include "runtime/ui/ui_tree.h"

namespace vexari::runtime::ui {
namespace {

using platform::DisplayNode;
using platform::Rect;
using script_bridge::Value;

// Body of an onLayout event: {layout: {x, y, width, height}}.
Value layoutBody(const Rect& r) {
  return {{"layout", {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}}}};
}

}  // namespace

// Flattens a text view and its nested virtual texts into runs. Each nested level lays its
// textProps over the style and props in force above it, and each raw text becomes one run with the
// style and props of its depth. Line count, ellipsis and alignment come only from the outer view.
platform::AttributedText UITree::attributedText(ShadowView* text) {
  platform::AttributedText out;
  const Value& p = text->textProps;
  platform::TextStyle base = textStyleOver(platform::TextStyle{}, p);
  if (auto it = p.find("numberOfLines"); it != p.end() && it->is_number()) {
    // Clamped to 0..1e6 before the int cast, so -3 gives 0 and 2.7 gives 2.
    out.numberOfLines = std::max(0, int(std::clamp(it->get<double>(), 0.0, 1e6)));
  }
  if (auto it = p.find("ellipsizeMode"); it != p.end() && it->is_string()) {
    const std::string& m = it->get_ref<const std::string&>();
    // Any other string falls back to Tail, as an unknown textAlign falls back to Natural below.
    out.ellipsize = m == "head"     ? platform::AttributedText::Ellipsize::Head
                    : m == "middle" ? platform::AttributedText::Ellipsize::Middle
                    : m == "clip"   ? platform::AttributedText::Ellipsize::Clip
                                    : platform::AttributedText::Ellipsize::Tail;
  }
  if (auto it = p.find("textAlign"); it != p.end() && it->is_string()) {
    const std::string& a = it->get_ref<const std::string&>();
    out.align = a == "center"    ? platform::AttributedText::Align::Center
                : a == "right"   ? platform::AttributedText::Align::Right
                : a == "left"    ? platform::AttributedText::Align::Left
                : a == "justify" ? platform::AttributedText::Align::Justify
                                 : platform::AttributedText::Align::Natural;
  }
  // Held in a std::function so the lambda can call itself.
  std::function<void(ShadowView*, const platform::TextStyle&, const Value&)> walk =
      [&](ShadowView* node, const platform::TextStyle& style, const Value& props) {
        for (ShadowView* c : node->children) {
          if (c->kind == ViewKind::RawText) {
            // Children of other kinds add no run.
            out.runs.push_back({transformText(c->rawText, props), style});
          } else if (c->kind == ViewKind::VirtualText) {
            Value merged = props;
            // A key set on the child replaces the parent's value for that child's subtree.
            for (auto it = c->textProps.begin(); it != c->textProps.end(); ++it) merged[it.key()] = *it;
            walk(c, textStyleOver(style, c->textProps), merged);
          }
        }
      };
  walk(text, base, p);
  return out;
}

YGSize UITree::measure(YGNodeConstRef node, float width, YGMeasureMode widthMode, float height,
                       YGMeasureMode heightMode) {
  // The view comes from the node's context, and the tree from the config's context, which
  // layoutRoot sets before each pass.
  auto* v = static_cast<ShadowView*>(YGNodeGetContext(node));
  auto* tree = static_cast<UITree*>(YGConfigGetContext(YGNodeGetConfig(const_cast<YGNodeRef>(node))));
  // An undefined width becomes infinity, so the text is laid out at its natural width.
  const double maxWidth = widthMode == YGMeasureModeUndefined || std::isnan(width)
                              ? std::numeric_limits<double>::infinity()
                              : double(width);
  platform::Size size;
  if (v->kind == ViewKind::TextInput) {
    // A field is as tall as its text (or its placeholder, or one line) in its font.
    platform::AttributedText text;
    platform::TextStyle style = textStyleOver(platform::TextStyle{}, v->textProps);
    std::string shown = v->inputText.empty() ? v->look.input->placeholder : v->inputText;
    // The placeholder stands in for empty text, and a single space for both being empty, so the
    // field keeps one line's height.
    if (shown.empty()) shown = " ";
    text.runs.push_back({shown, style});
    if (!v->look.input->multiline) text.numberOfLines = 1;
    size = platform::TextLayoutEngine::shared().layout(text, maxWidth)->size();
  } else {
    auto layout = platform::TextLayoutEngine::shared().layout(tree->attributedText(v), maxWidth);
    // Cached on the view so finishText can reuse it when the drawn width matches.
    v->textLayout = layout;
    v->textDirty = false;
    size = layout->size();
  }
  float w = float(size.width), h = float(size.height);
  // Exactly takes Yoga's size, AtMost caps the measured one, and Undefined keeps it: a text
  // measured 120 wide under AtMost 100 gives 100.
  if (widthMode == YGMeasureModeExactly)
    w = width;
  else if (widthMode == YGMeasureModeAtMost)
    w = std::min(w, width);
  if (heightMode == YGMeasureModeExactly)
    h = height;
  else if (heightMode == YGMeasureModeAtMost)
    h = std::min(h, height);
  return {w, h};
}

void UITree::layoutIfNeeded() {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  std::vector<Value> events;
  // Events are gathered during the passes of all roots and sent only after every root is done.
  for (auto& [tag, root] : roots_) layoutRoot(root, events);
  needsLayout_ = false;
  for (auto& e : events) callScript("RCTEventEmitter", "receiveEvent", std::move(e));
}

void UITree::layoutRoot(Root& root, std::vector<Value>& events) {
  ShadowView* rv = view(root.tag);
  if (!rv) return;
  YGConfigSetContext(config_, this);
  YGNodeCalculateLayout(rv->yoga, float(root.size.width), float(root.size.height), YGDirectionLTR);
  collectFrames(rv, events);
  // Modals are laid out as separate trees against the root's full size, not inside their parent.
  for (int m : root.modals) {
    ShadowView* modal = view(m);
    if (!modal) continue;
    YGNodeCalculateLayout(modal->yoga, float(root.size.width), float(root.size.height), YGDirectionLTR);
    collectFrames(modal, events);
  }
}

void UITree::collectFrames(ShadowView* v, std::vector<Value>& events) {
  // A node without new layout returns before its children, so unchanged subtrees are skipped; the
  // flag is cleared so the next pass skips this node too.
  if (!v->yoga || !YGNodeGetHasNewLayout(v->yoga)) return;
  YGNodeSetHasNewLayout(v->yoga, false);
  const Rect frame{YGNodeLayoutGetLeft(v->yoga), YGNodeLayoutGetTop(v->yoga), YGNodeLayoutGetWidth(v->yoga),
                   YGNodeLayoutGetHeight(v->yoga)};
  // Top, right, bottom, left, each padding plus border, so it is the inset from frame to content;
  // finishText reads indices 1 and 3 as right and left.
  const std::array<double, 4> padding{
      double(YGNodeLayoutGetPadding(v->yoga, YGEdgeTop) + YGNodeLayoutGetBorder(v->yoga, YGEdgeTop)),
      double(YGNodeLayoutGetPadding(v->yoga, YGEdgeRight) + YGNodeLayoutGetBorder(v->yoga, YGEdgeRight)),
      double(YGNodeLayoutGetPadding(v->yoga, YGEdgeBottom) + YGNodeLayoutGetBorder(v->yoga, YGEdgeBottom)),
      double(YGNodeLayoutGetPadding(v->yoga, YGEdgeLeft) + YGNodeLayoutGetBorder(v->yoga, YGEdgeLeft))};
  const std::array<double, 4> borders{
      double(YGNodeLayoutGetBorder(v->yoga, YGEdgeTop)), double(YGNodeLayoutGetBorder(v->yoga, YGEdgeRight)),
      double(YGNodeLayoutGetBorder(v->yoga, YGEdgeBottom)), double(YGNodeLayoutGetBorder(v->yoga, YGEdgeLeft))};
  if (frame != v->frame || padding != v->look.padding || borders != v->look.borderWidths) {
    const bool sized = frame.width != v->frame.width || frame.height != v->frame.height;
    v->frame = frame;
    v->look.padding = padding;
    v->look.borderWidths = borders;
    // The transform is applied again only when the size changed.
    if (sized && v->props.contains("transform")) {
      // Percentages of a transform are of the view's size.
      applyProps(*v, Value{{"transform", v->props["transform"]}});
    }
    markDirty(v);
  }
  // Fires on the first layout and whenever the frame differs from the last one reported.
  if (v->onLayout && (!v->reportedLayout || *v->reportedLayout != frame)) {
    v->reportedLayout = frame;
    events.push_back(Value::array({v->tag, "topLayout", layoutBody(frame)}));
  }
  // Runs after the frame is stored, since the text width depends on it.
  if (v->kind == ViewKind::Text) finishText(v);
  for (ShadowView* c : v->children) collectFrames(c, events);
  // Content size is the farthest right and bottom edge of visible Yoga children after their frames
  // are collected. Children at y 0 height 300 and y 300 height 500 give height 800. The offset is
  // clamped again so shrinking content pulls it back.
  if (v->kind == ViewKind::ScrollView) {
    platform::Size content;
    for (ShadowView* c : v->children) {
      if (c->yoga && !c->hidden) {
        content.width = std::max(content.width, c->frame.x + c->frame.width);
        content.height = std::max(content.height, c->frame.y + c->frame.height);
      }
    }
    if (content != v->look.contentSize) {
      v->look.contentSize = content;
      clampOffset(v);
      markDirty(v);
    }
  }
}

// The text drawn is laid out for the frame's content width (alignment and ellipsis depend on
// it); the layout Yoga measured is kept when it was made for that width.
void UITree::finishText(ShadowView* v) {
  // Frame width minus right and left insets, never below zero.
  const double contentWidth = std::max(0.0, v->frame.width - v->look.padding[1] - v->look.padding[3]);
  if (!v->textDirty && v->textLayout && std::fabs(v->textLayout->width() - contentWidth) < 0.5) return;
  if (!v->textDirty && v->textLayout && std::fabs(v->textLayout->size().width - contentWidth) < 0.5 &&
      !v->textProps.contains("textAlign") && !v->textProps.contains("numberOfLines")) {
    return;
  }
  v->textLayout = platform::TextLayoutEngine::shared().layout(attributedText(v), contentWidth + 0.5);
  v->textDirty = false;
  markDirty(v);
}

void UITree::clampOffset(ShadowView* v) {
  auto& o = v->look.contentOffset;
  // Content smaller than the frame pins that axis at 0: content width 300 in a frame 400 wide
  // gives maxX 0.
  const double maxX = std::max(0.0, v->look.contentSize.width - v->frame.width);
  const double maxY = std::max(0.0, v->look.contentSize.height - v->frame.height);
  o.x = std::clamp(o.x, 0.0, maxX);
  o.y = std::clamp(o.y, 0.0, maxY);
}

std::shared_ptr<const DisplayNode> UITree::snapshot(ShadowView* v, Root& root) {
  // A clean view returns its cached node, so unchanged subtrees are shared between successive
  // snapshots; a dirty view rebuilds its own node and asks each child, which returns its cache if
  // clean.
  if (!v->dirty && v->display) return v->display;
  auto n = std::make_shared<DisplayNode>(v->look);
  // The style is copied into a new shared object only when it changed or none exists yet.
  if (v->styleChanged || !v->sharedStyle) {
    v->sharedStyle = std::make_shared<const platform::DisplayStyle>(v->style);
    v->styleChanged = false;
  }
  n->style = v->sharedStyle;
  n->frame = v->frame;
  if (v->kind == ViewKind::Text) n->text = v->textLayout;
  n->children.reserve(v->children.size());
  for (ShadowView* c : v->children) {
    // Modals are skipped here because the root draws them as overlays below.
    if (!c->yoga || c->hidden || c->kind == ViewKind::Modal) continue;
    n->children.push_back(snapshot(c, root));
  }
  if (v->tag == root.tag) {
    for (int m : root.modals) {
      if (ShadowView* modal = view(m)) n->overlays.push_back(snapshot(modal, root));
    }
  }
  v->display = n;
  v->dirty = false;
  return n;
}

void UITree::present(Root& root) {
  ShadowView* rv = view(root.tag);
  // Skipped when the root is clean and was presented before; the first present always goes
  // through.
  if (!rv || (!rv->dirty && root.presented)) return;
  auto snap = snapshot(rv, root);
  root.presented = true;
  auto surface = root.surface;
  platform::DispatchQueue::main()->async([surface, snap] {
    if (auto s = surface.lock()) s->present(snap);
  });
}

void UITree::layoutAndPresent() {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  layoutIfNeeded();
  for (auto& [tag, root] : roots_) present(root);
}

// Adds each ancestor's frame and subtracts its scroll offset, stopping at a modal or at a node
// outside Yoga. A view at (10, 20) inside a scroll view at (0, 100) scrolled by 50 gives y 20 +
// 100 − 50 = 70. The root view itself is reported at (0, 0).
std::optional<Rect> UITree::frameInRoot(int tag) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  ShadowView* v = view(tag);
  if (!v || !v->yoga) return std::nullopt;
  Rect r = v->frame;
  for (ShadowView* p = v->parent; p; p = p->parent) {
    if (p->kind == ViewKind::Modal || !p->yoga) break;
    r.x += p->frame.x - p->look.contentOffset.x;
    r.y += p->frame.y - p->look.contentOffset.y;
  }
  if (v->tag == v->rootTag) r.x = r.y = 0;
  return r;
}

platform::Result<Rect> UITree::frameRelativeTo(int tag, int ancestor) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  ShadowView* v = view(tag);
  ShadowView* a = view(ancestor);
  if (!v || !a) {
    // Names the tag that is missing, the view's own first.
    return platform::Status::notFound("no view with tag " + std::to_string(v ? ancestor : tag));
  }
  // If tag equals ancestor the loop never runs and the result is (0, 0, width, height).
  Rect r{0, 0, v->frame.width, v->frame.height};
  for (ShadowView* p = v; p != a; p = p->parent) {
    if (!p || !p->yoga) {
      return platform::Status::invalidArgument("Tag " + std::to_string(ancestor) + " is not an ancestor of tag " +
                                               std::to_string(tag));
    }
    r.x += p->frame.x;
    r.y += p->frame.y;
    // The scroll offset of every parent between them is subtracted, but not the ancestor's own.
    if (p->parent && p->parent != a) {
      r.x -= p->parent->look.contentOffset.x;
      r.y -= p->parent->look.contentOffset.y;
    }
  }
  return r;
}
}  // namespace vexari::runtime::ui
