#include "runtime/ui/ui_tree.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/foundation/system_log.h"
#include "platform/graphics/image_loader.h"
#include "runtime/ui/props.h"
#include "runtime/ui/rct_video.h"

namespace vexari::runtime::ui {
namespace {

using platform::DisplayNode;
using platform::Rect;
using script_bridge::Value;

double nowMs() {
  using namespace std::chrono;
  return double(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count()) / 1000.0;
}

Value layoutBody(const Rect& r) {
  return {{"layout", {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}}}};
}

}  // namespace

UITree::UITree() : queue(platform::DispatchQueue::create("com.vexari.ui.shadow")), config_(YGConfigNew()) {
  YGConfigSetPointScaleFactor(config_, 1.0f);
}

UITree::~UITree() {
  views_.clear();
  YGConfigFree(config_);
}

void UITree::setCaller(ScriptCall call) {
  std::lock_guard lock(callerMu_);
  caller_ = std::move(call);
}

void UITree::callScript(const std::string& module, const std::string& method, Value args) {
  ScriptCall call;
  {
    std::lock_guard lock(callerMu_);
    call = caller_;
  }
  if (call) call(module, method, std::move(args));
}

void UITree::emit(int tag, const char* event, Value body) {
  if (!body.contains("target")) body["target"] = tag;
  callScript("RCTEventEmitter", "receiveEvent", Value::array({tag, event, std::move(body)}));
}

ShadowView* UITree::view(int tag) {
  auto it = views_.find(tag);
  return it == views_.end() ? nullptr : it->second.get();
}

void UITree::addRoot(int rootTag, platform::Size size, std::weak_ptr<platform::ViewSurface> surface) {
  auto root = std::make_unique<ShadowView>(rootTag, rootTag, "RCTRootView", config_);
  YGNodeStyleSetWidth(root->yoga, float(size.width));
  YGNodeStyleSetHeight(root->yoga, float(size.height));
  views_[rootTag] = std::move(root);
  roots_[rootTag] = Root{rootTag, size, std::move(surface), {}, false};
  needsLayout_ = true;
}

void UITree::removeRoot(int rootTag) {
  auto it = roots_.find(rootTag);
  if (it == roots_.end()) return;
  if (ShadowView* root = view(rootTag)) dropSubtree(root);
  withSurface(rootTag, [](platform::ViewSurface& s) { s.present(nullptr); });
  roots_.erase(it);
}

void UITree::setSurfaceRequest(int rootTag, std::function<void()> request) {
  if (auto it = roots_.find(rootTag); it != roots_.end()) it->second.requestSurface = std::move(request);
}

void UITree::attachSurface(int rootTag, platform::Size size, std::weak_ptr<platform::ViewSurface> surface) {
  auto it = roots_.find(rootTag);
  if (it == roots_.end()) return;
  it->second.surface = std::move(surface);
  it->second.presented = false;
  if (ShadowView* root = view(rootTag)) markDirty(root);
  if (it->second.size != size) {
    resizeRoot(rootTag, size);  // lays out and presents
  } else {
    layoutAndPresent();
  }
}

void UITree::resizeRoot(int rootTag, platform::Size size) {
  auto it = roots_.find(rootTag);
  ShadowView* root = view(rootTag);
  if (it == roots_.end() || !root || it->second.size == size) return;
  it->second.size = size;
  YGNodeStyleSetWidth(root->yoga, float(size.width));
  YGNodeStyleSetHeight(root->yoga, float(size.height));
  for (int m : it->second.modals) {
    if (ShadowView* modal = view(m)) {
      YGNodeStyleSetWidth(modal->yoga, float(size.width));
      YGNodeStyleSetHeight(modal->yoga, float(size.height));
    }
  }
  layoutAndPresent();
}

bool UITree::createView(int tag, const std::string& viewName, int rootTag, const Value& props) {
  if (views_.count(tag)) {
    platform::SystemLog::write("UIManager: createView for tag " + std::to_string(tag) + ", which is in use; ignored");
    return false;
  }
  if (auto root = roots_.find(rootTag); root != roots_.end() && root->second.requestSurface) {
    std::exchange(root->second.requestSurface, nullptr)();
  }
  auto v = std::make_unique<ShadowView>(tag, rootTag, viewName, config_);
  ShadowView* raw = v.get();
  views_[tag] = std::move(v);
  if (raw->yoga && (raw->kind == ViewKind::Text || raw->kind == ViewKind::TextInput)) {
    YGNodeSetMeasureFunc(raw->yoga, &UITree::measure);
  }
  if (raw->kind == ViewKind::Modal) {
    auto root = roots_.find(rootTag);
    if (root != roots_.end()) {
      root->second.modals.push_back(tag);
      YGNodeStyleSetWidth(raw->yoga, float(root->second.size.width));
      YGNodeStyleSetHeight(raw->yoga, float(root->second.size.height));
    }
  }
  if (raw->kind == ViewKind::Video) {
    raw->video = std::make_shared<RCTVideoView>(tag, weak_from_this());
    raw->look.native = raw->video->content();
    raw->video->setProps(props);
  }
  const PropChanges ch = applyProps(*raw, props);
  if (ch.image) loadImage(raw);
  return true;
}

bool UITree::updateView(int tag, const Value& props) {
  ShadowView* v = view(tag);
  if (!v) return false;
  if (v->video) v->video->setProps(props);
  const PropChanges ch = applyProps(*v, props);
  if (ch.layout) needsLayout_ = true;
  if (ch.text) {
    if (ShadowView* owner = textOwner(v)) {
      owner->textDirty = true;
      if (owner->yoga && YGNodeHasMeasureFunc(owner->yoga)) YGNodeMarkDirty(owner->yoga);
      needsLayout_ = true;
      markDirty(owner);
    }
  }
  if (ch.input && v->yoga && YGNodeHasMeasureFunc(v->yoga)) {
    YGNodeMarkDirty(v->yoga);
    needsLayout_ = true;
  }
  if (ch.image) loadImage(v);
  markDirty(v);
  return true;
}

ShadowView* UITree::textOwner(ShadowView* v) {
  while (v && v->kind != ViewKind::Text && v->kind != ViewKind::TextInput) {
    if (!v->isVirtual()) return nullptr;
    v = v->parent;
  }
  return v;
}

void UITree::detach(ShadowView* child) {
  ShadowView* parent = child->parent;
  if (!parent) return;
  auto& list = parent->children;
  list.erase(std::remove(list.begin(), list.end(), child), list.end());
  child->parent = nullptr;
  if (child->yoga && YGNodeGetParent(child->yoga)) YGNodeRemoveChild(YGNodeGetParent(child->yoga), child->yoga);
  if (ShadowView* owner = textOwner(parent)) {
    owner->textDirty = true;
    if (owner->yoga && YGNodeHasMeasureFunc(owner->yoga)) YGNodeMarkDirty(owner->yoga);
  }
  markDirty(parent);
  needsLayout_ = true;
}

void UITree::insertChild(ShadowView* parent, ShadowView* child, std::size_t index) {
  // A view cannot go under itself or under one of its own children: the tree would be a loop.
  for (ShadowView* p = parent; p; p = p->parent) {
    if (p == child) {
      platform::SystemLog::write("UIManager: view " + std::to_string(child->tag) + " cannot be a child of " +
                                 std::to_string(parent->tag) + ", which is inside it; ignored");
      return;
    }
  }
  if (child->tag == child->rootTag && roots_.count(child->tag)) return;  // a root has no parent
  if (child->parent) detach(child);
  index = std::min(index, parent->children.size());
  parent->children.insert(parent->children.begin() + std::ptrdiff_t(index), child);
  child->parent = parent;
  markDirty(child);
  needsLayout_ = true;
}

// The Yoga children of `parent`: its children that take part in its layout. Pieces of text
// and the views inside a text have no place in Yoga (a measured node has no children), and a
// modal screen is laid out on its own, as large as its root.
void UITree::rebuildYogaChildren(ShadowView* parent) {
  if (!parent->yoga) return;
  if (ShadowView* owner = textOwner(parent)) {
    owner->textDirty = true;
    if (owner->yoga && YGNodeHasMeasureFunc(owner->yoga)) YGNodeMarkDirty(owner->yoga);
  }
  if (YGNodeHasMeasureFunc(parent->yoga)) return;
  YGNodeRemoveAllChildren(parent->yoga);
  std::size_t i = 0;
  for (ShadowView* c : parent->children) {
    if (!c->yoga || c->kind == ViewKind::Modal) continue;
    if (YGNodeGetParent(c->yoga)) YGNodeRemoveChild(YGNodeGetParent(c->yoga), c->yoga);
    YGNodeInsertChild(parent->yoga, c->yoga, i++);
  }
}

bool UITree::setChildren(int parentTag, const std::vector<int>& tags) {
  ShadowView* parent = view(parentTag);
  if (!parent) return false;
  for (ShadowView* c : std::vector<ShadowView*>(parent->children)) detach(c);
  for (int t : tags) {
    if (ShadowView* c = view(t); c && c != parent) insertChild(parent, c, parent->children.size());
  }
  rebuildYogaChildren(parent);
  markDirty(parent);
  return true;
}

bool UITree::manageChildren(int parentTag, const std::vector<int>& moveFrom, const std::vector<int>& moveTo,
                            const std::vector<int>& addTags, const std::vector<int>& addAt,
                            const std::vector<int>& removeAt) {
  ShadowView* parent = view(parentTag);
  if (!parent || moveFrom.size() != moveTo.size() || addTags.size() != addAt.size()) return false;
  auto& kids = parent->children;
  // Take out what moves and what goes, by their indices before this call.
  std::vector<std::pair<int, ShadowView*>> inserts;  // (index, view)
  std::vector<ShadowView*> removed;
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < moveFrom.size(); ++i) {
    if (moveFrom[i] < 0 || std::size_t(moveFrom[i]) >= kids.size()) return false;
    inserts.emplace_back(moveTo[i], kids[std::size_t(moveFrom[i])]);
    out.push_back(std::size_t(moveFrom[i]));
  }
  for (int r : removeAt) {
    if (r < 0 || std::size_t(r) >= kids.size()) return false;
    removed.push_back(kids[std::size_t(r)]);
    out.push_back(std::size_t(r));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    ShadowView* c = kids[*it];
    kids.erase(kids.begin() + std::ptrdiff_t(*it));
    c->parent = nullptr;
    if (c->yoga && YGNodeGetParent(c->yoga)) YGNodeRemoveChild(YGNodeGetParent(c->yoga), c->yoga);
  }
  for (std::size_t i = 0; i < addTags.size(); ++i) {
    if (ShadowView* c = view(addTags[i]); c && c != parent) inserts.emplace_back(addAt[i], c);
  }
  std::sort(inserts.begin(), inserts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [index, c] : inserts) insertChild(parent, c, std::size_t(std::max(0, index)));
  // Views removed and not moved are gone with their subtrees.
  for (ShadowView* r : removed) {
    if (!r->parent) dropSubtree(r);
  }
  rebuildYogaChildren(parent);
  markDirty(parent);
  return true;
}

void UITree::removeAllChildren(int parentTag) {
  ShadowView* parent = view(parentTag);
  if (!parent) return;
  for (ShadowView* c : std::vector<ShadowView*>(parent->children)) {
    detach(c);
    dropSubtree(c);
  }
  rebuildYogaChildren(parent);
}

void UITree::dropSubtree(ShadowView* v) {
  for (ShadowView* c : std::vector<ShadowView*>(v->children)) dropSubtree(c);
  v->children.clear();
  if (v->parent) detach(v);
  if (v->kind == ViewKind::Modal) {
    if (auto root = roots_.find(v->rootTag); root != roots_.end()) {
      auto& m = root->second.modals;
      m.erase(std::remove(m.begin(), m.end(), v->tag), m.end());
      if (ShadowView* r = view(v->rootTag)) markDirty(r);
    }
  }
  views_.erase(v->tag);
}

platform::AttributedText UITree::attributedText(ShadowView* text) {
  platform::AttributedText out;
  const Value& p = text->textProps;
  platform::TextStyle base = textStyleOver(platform::TextStyle{}, p);
  if (auto it = p.find("numberOfLines"); it != p.end() && it->is_number()) {
    out.numberOfLines = std::max(0, int(std::clamp(it->get<double>(), 0.0, 1e6)));
  }
  if (auto it = p.find("ellipsizeMode"); it != p.end() && it->is_string()) {
    const std::string& m = it->get_ref<const std::string&>();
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
  std::function<void(ShadowView*, const platform::TextStyle&, const Value&)> walk =
      [&](ShadowView* node, const platform::TextStyle& style, const Value& props) {
        for (ShadowView* c : node->children) {
          if (c->kind == ViewKind::RawText) {
            out.runs.push_back({transformText(c->rawText, props), style});
          } else if (c->kind == ViewKind::VirtualText) {
            Value merged = props;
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
  auto* v = static_cast<ShadowView*>(YGNodeGetContext(node));
  auto* tree = static_cast<UITree*>(YGConfigGetContext(YGNodeGetConfig(const_cast<YGNodeRef>(node))));
  const double maxWidth = widthMode == YGMeasureModeUndefined || std::isnan(width)
                              ? std::numeric_limits<double>::infinity()
                              : double(width);
  platform::Size size;
  if (v->kind == ViewKind::TextInput) {
    // A field is as tall as its text (or its placeholder, or one line) in its font.
    platform::AttributedText text;
    platform::TextStyle style = textStyleOver(platform::TextStyle{}, v->textProps);
    std::string shown = v->inputText.empty() ? v->look.input->placeholder : v->inputText;
    if (shown.empty()) shown = " ";
    text.runs.push_back({shown, style});
    if (!v->look.input->multiline) text.numberOfLines = 1;
    size = platform::TextLayoutEngine::shared().layout(text, maxWidth)->size();
  } else {
    auto layout = platform::TextLayoutEngine::shared().layout(tree->attributedText(v), maxWidth);
    v->textLayout = layout;
    v->textDirty = false;
    size = layout->size();
  }
  float w = float(size.width), h = float(size.height);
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
  std::vector<Value> events;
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
  for (int m : root.modals) {
    ShadowView* modal = view(m);
    if (!modal) continue;
    YGNodeCalculateLayout(modal->yoga, float(root.size.width), float(root.size.height), YGDirectionLTR);
    collectFrames(modal, events);
  }
}

void UITree::collectFrames(ShadowView* v, std::vector<Value>& events) {
  if (!v->yoga || !YGNodeGetHasNewLayout(v->yoga)) return;
  YGNodeSetHasNewLayout(v->yoga, false);
  const Rect frame{YGNodeLayoutGetLeft(v->yoga), YGNodeLayoutGetTop(v->yoga), YGNodeLayoutGetWidth(v->yoga),
                   YGNodeLayoutGetHeight(v->yoga)};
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
    if (sized && v->props.contains("transform")) {
      // Percentages of a transform are of the view's size.
      applyProps(*v, Value{{"transform", v->props["transform"]}});
    }
    markDirty(v);
  }
  if (v->onLayout && (!v->reportedLayout || *v->reportedLayout != frame)) {
    v->reportedLayout = frame;
    events.push_back(Value::array({v->tag, "topLayout", layoutBody(frame)}));
  }
  if (v->kind == ViewKind::Text) finishText(v);
  for (ShadowView* c : v->children) collectFrames(c, events);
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
  const double maxX = std::max(0.0, v->look.contentSize.width - v->frame.width);
  const double maxY = std::max(0.0, v->look.contentSize.height - v->frame.height);
  o.x = std::clamp(o.x, 0.0, maxX);
  o.y = std::clamp(o.y, 0.0, maxY);
}

std::shared_ptr<const DisplayNode> UITree::snapshot(ShadowView* v, Root& root) {
  if (!v->dirty && v->display) return v->display;
  auto n = std::make_shared<DisplayNode>(v->look);
  if (v->styleChanged || !v->sharedStyle) {
    v->sharedStyle = std::make_shared<const platform::DisplayStyle>(v->style);
    v->styleChanged = false;
  }
  n->style = v->sharedStyle;
  n->frame = v->frame;
  if (v->kind == ViewKind::Text) n->text = v->textLayout;
  n->children.reserve(v->children.size());
  for (ShadowView* c : v->children) {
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
  if (!rv || (!rv->dirty && root.presented)) return;
  auto snap = snapshot(rv, root);
  root.presented = true;
  auto surface = root.surface;
  platform::DispatchQueue::main()->async([surface, snap] {
    if (auto s = surface.lock()) s->present(snap);
  });
}

void UITree::layoutAndPresent() {
  layoutIfNeeded();
  for (auto& [tag, root] : roots_) present(root);
}

std::optional<Rect> UITree::frameInRoot(int tag) {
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

std::optional<Rect> UITree::frameRelativeTo(int tag, int ancestor, std::string* why) {
  ShadowView* v = view(tag);
  ShadowView* a = view(ancestor);
  if (!v || !a) {
    *why = "no view with tag " + std::to_string(v ? ancestor : tag);
    return std::nullopt;
  }
  Rect r{0, 0, v->frame.width, v->frame.height};
  for (ShadowView* p = v; p != a; p = p->parent) {
    if (!p || !p->yoga) {
      *why = "Tag " + std::to_string(ancestor) + " is not an ancestor of tag " + std::to_string(tag);
      return std::nullopt;
    }
    r.x += p->frame.x;
    r.y += p->frame.y;
    if (p->parent && p->parent != a) {
      r.x -= p->parent->look.contentOffset.x;
      r.y -= p->parent->look.contentOffset.y;
    }
  }
  return r;
}

void UITree::withSurface(int rootTag, std::function<void(platform::ViewSurface&)> f) {
  auto it = roots_.find(rootTag);
  if (it == roots_.end()) return;
  platform::DispatchQueue::main()->async([surface = it->second.surface, f = std::move(f)] {
    if (auto s = surface.lock()) f(*s);
  });
}

void UITree::touches(platform::TouchPhase phase, const std::vector<platform::TouchPoint>& touches,
                     const std::vector<std::size_t>& changed) {
  static const char* const names[] = {"topTouchStart", "topTouchMove", "topTouchEnd", "topTouchCancel"};
  Value list = Value::array();
  for (const auto& t : touches) {
    list.push_back({{"target", t.target},
                    {"identifier", t.identifier},
                    {"pageX", t.page.x},
                    {"pageY", t.page.y},
                    {"locationX", t.location.x},
                    {"locationY", t.location.y},
                    {"timestamp", t.timestampMs},
                    {"force", 0}});
  }
  Value indices = Value::array();
  for (std::size_t i : changed) indices.push_back(i);
  callScript("RCTEventEmitter", "receiveTouches",
             Value::array({names[int(phase)], std::move(list), std::move(indices)}));
}

void UITree::sendScrollEvent(ShadowView* v, const char* event) {
  const auto& o = v->look.contentOffset;
  Value body = {{"contentOffset", {{"x", o.x}, {"y", o.y}}},
                {"contentInset", {{"top", 0}, {"left", 0}, {"bottom", 0}, {"right", 0}}},
                {"contentSize", {{"width", v->look.contentSize.width}, {"height", v->look.contentSize.height}}},
                {"layoutMeasurement", {{"width", v->frame.width}, {"height", v->frame.height}}},
                {"zoomScale", 1},
                {"responderIgnoreScroll", true},
                {"target", v->tag}};
  emit(v->tag, event, std::move(body));
}

void UITree::scrolled(int tag, platform::Point offset, platform::ScrollPhase phase) {
  ShadowView* v = view(tag);
  if (!v || v->kind != ViewKind::ScrollView) return;
  const platform::Point before = v->look.contentOffset;
  v->look.contentOffset = offset;
  clampOffset(v);
  const bool moved = before != v->look.contentOffset;
  if (moved) markDirty(v);
  switch (phase) {
    case platform::ScrollPhase::BeginDrag:
      sendScrollEvent(v, "topScrollBeginDrag");
      break;
    case platform::ScrollPhase::EndDrag:
      sendScrollEvent(v, "topScrollEndDrag");
      break;
    case platform::ScrollPhase::MomentumEnd:
      sendScrollEvent(v, "topMomentumScrollEnd");
      break;
    case platform::ScrollPhase::Scroll: {
      if (!moved) break;
      // scrollEventThrottle: at most one scroll event per that many milliseconds (0: each).
      const auto now = std::chrono::steady_clock::now();
      if (v->scrollEventThrottleMs <= 0 ||
          now - v->lastScrollEvent >= std::chrono::duration<double, std::milli>(v->scrollEventThrottleMs)) {
        v->lastScrollEvent = now;
        sendScrollEvent(v, "topScroll");
      }
      break;
    }
  }
  if (moved) {
    if (auto root = roots_.find(v->rootTag); root != roots_.end()) present(root->second);
  }
}

void UITree::scrollTo(int tag, platform::Point offset) {
  ShadowView* v = view(tag);
  if (!v || v->kind != ViewKind::ScrollView) return;
  layoutIfNeeded();
  scrolled(tag, offset, platform::ScrollPhase::Scroll);
  // A scroll the script asked for ends at once, as an animation would at its end.
  sendScrollEvent(v, "topMomentumScrollEnd");
}

void UITree::textChanged(int tag, const std::string& text) {
  ShadowView* v = view(tag);
  if (!v || v->kind != ViewKind::TextInput || text == v->inputText) return;
  v->inputText = text;
  ++v->nativeEventCount;
  auto input = std::make_shared<DisplayNode::Input>(*v->look.input);
  input->text = text;
  input->eventCount = v->nativeEventCount;
  v->look.input = std::move(input);
  if (v->yoga) YGNodeMarkDirty(v->yoga);
  markDirty(v);
  emit(tag, "topChange", {{"text", text}, {"eventCount", v->nativeEventCount}});
  layoutAndPresent();
}

void UITree::selectionChanged(int tag, int start, int end) {
  if (!view(tag)) return;
  emit(tag, "topSelectionChange", {{"selection", {{"start", start}, {"end", end}}}});
}

void UITree::focusChanged(int tag, bool focused) {
  ShadowView* v = view(tag);
  if (!v) return;
  if (focused) {
    emit(tag, "topFocus", Value::object());
  } else {
    emit(tag, "topBlur", Value::object());
    emit(tag, "topEndEditing", {{"text", v->inputText}});
  }
}

void UITree::submitted(int tag) {
  ShadowView* v = view(tag);
  if (!v) return;
  emit(tag, "topSubmitEditing", {{"text", v->inputText}});
}

void UITree::keyPressed(int tag, const std::string& key) {
  ShadowView* v = view(tag);
  if (!v) return;
  emit(tag, "topKeyPress", {{"key", key}, {"eventCount", v->nativeEventCount}});
}

void UITree::loadImage(ShadowView* v) {
  const std::uint64_t generation = ++v->imageGeneration;
  v->look.image.reset();
  markDirty(v);
  if (v->imageUri.empty()) return;
  if (v->onLoadStart) emit(v->tag, "topLoadStart", Value::object());
  std::weak_ptr<UITree> weak = weak_from_this();
  const int tag = v->tag;
  const std::string uri = v->imageUri;
  platform::ImageLoader::shared().load(uri, [weak, tag, generation, uri](const auto& result) {
    auto tree = weak.lock();
    if (!tree) return;
    tree->queue->async([weak, tag, generation, uri, result] {
      auto t = weak.lock();
      if (!t) return;
      ShadowView* v = t->view(tag);
      if (!v || v->imageGeneration != generation) return;  // replaced or gone meanwhile
      if (result.ok()) {
        v->look.image = result.value();
        markDirty(v);
        if (v->onLoad) {
          t->emit(
              tag, "topLoad",
              {{"source", {{"uri", uri}, {"width", result.value()->width()}, {"height", result.value()->height()}}}});
        }
      } else {
        platform::SystemLog::write("Image: " + result.status().message());
        if (v->onError) t->emit(tag, "topError", {{"error", result.status().message()}});
      }
      if (v->onLoadEnd) t->emit(tag, "topLoadEnd", Value::object());
      if (auto root = t->roots_.find(v->rootTag); root != t->roots_.end()) t->present(root->second);
    });
  });
}

}  // namespace vexari::runtime::ui
