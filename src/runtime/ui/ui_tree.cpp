// UITree's state and its changes: roots and their surfaces, views made and updated, and the
// children each view has (mirrored in Yoga's tree for the views that take part in layout).
#include "runtime/ui/ui_tree.h"

#include <algorithm>

#include "platform/foundation/system_log.h"
#include "runtime/ui/props.h"
#include "runtime/ui/rct_video.h"

namespace vexari::runtime::ui {

using script_bridge::Value;

// The shadow queue and the Yoga config are made together; a point scale factor of 1.0 makes Yoga
// round layout values to whole points.
UITree::UITree() : queue(platform::DispatchQueue::create("com.vexari.ui.shadow")), config_(YGConfigNew()) {
  YGConfigSetPointScaleFactor(config_, 1.0f);
}

// The views, whose Yoga nodes were built with config_, are cleared before the config is freed.
UITree::~UITree() {
  views_.clear();
  YGConfigFree(config_);
}

void UITree::setCaller(ScriptCall call) {
  platform::MutexLock lock(callerMu_);
  caller_ = std::move(call);
}

// The caller is copied under the mutex and called outside it, so a long script call never holds
// callerMu_ and setCaller can replace it meanwhile; with no caller set, the event is dropped.
void UITree::callScript(const std::string& module, const std::string& method, Value args) {
  ScriptCall call;
  {
    platform::MutexLock lock(callerMu_);
    call = caller_;
  }
  if (call) call(module, method, std::move(args));
}

// A body that already names a target keeps it; otherwise the emitting tag is the target. The
// bridge gets [tag, event, body].
void UITree::emit(int tag, const char* event, Value body) {
  if (!body.contains("target")) body["target"] = tag;
  callScript("RCTEventEmitter", "receiveEvent", Value::array({tag, event, std::move(body)}));
}

ShadowView* UITree::view(int tag) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  auto it = views_.find(tag);
  return it == views_.end() ? nullptr : it->second.get();
}

// The root is itself a shadow view whose tag and root tag are both rootTag, fixed to the surface
// size; needsLayout_ makes the next layout pass take it in.
void UITree::addRoot(int rootTag, platform::Size size, std::weak_ptr<platform::ViewSurface> surface) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  auto root = std::make_unique<ShadowView>(rootTag, rootTag, "RCTRootView", config_);
  YGNodeStyleSetWidth(root->yoga, float(size.width));
  YGNodeStyleSetHeight(root->yoga, float(size.height));
  views_[rootTag] = std::move(root);
  roots_[rootTag] = Root{rootTag, size, std::move(surface), {}, false, {}};
  needsLayout_ = true;
}

// Unknown roots are ignored. The subtree, the root view included, goes first, then the surface is
// told to show nothing, then the root's record is erased.
void UITree::removeRoot(int rootTag) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  auto it = roots_.find(rootTag);
  if (it == roots_.end()) return;
  if (ShadowView* root = view(rootTag)) dropSubtree(root);
  withSurface(rootTag, [](platform::ViewSurface& s) { s.present(nullptr); });
  roots_.erase(it);
}

void UITree::setSurfaceRequest(int rootTag, std::function<void()> request) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  if (auto it = roots_.find(rootTag); it != roots_.end()) it->second.requestSurface = std::move(request);
}

// presented is reset and the root marked dirty so the next pass sends the new surface a full
// snapshot. resizeRoot returns early on an unchanged size, so that case lays out here directly.
void UITree::attachSurface(int rootTag, platform::Size size, std::weak_ptr<platform::ViewSurface> surface) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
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

// Modals are laid out apart from their parents, so each one of this root is sized to the root
// along with it.
void UITree::resizeRoot(int rootTag, platform::Size size) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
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

// A tag in use is logged and refused with false. The first view created in a root fires that
// root's surface request once: std::exchange clears it before the call, so later views never fire
// it again.
bool UITree::createView(int tag, const std::string& viewName, int rootTag, const Value& props) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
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
  // Text and text inputs are sized by UITree::measure rather than by Yoga children.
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
  // The video view's content becomes the native look of this shadow view; it gets the raw props
  // before applyProps sees them.
  if (raw->kind == ViewKind::Video) {
    raw->video = std::make_shared<RCTVideoView>(tag, weak_from_this());
    raw->look.native = raw->video->content();
    raw->video->setProps(props);
  }
  const PropChanges ch = applyProps(*raw, props);
  if (ch.image) loadImage(raw);
  return true;
}

// Unknown tags return false. Text changes in a nested piece dirty the Text or TextInput that owns
// it, since that owner measures all of its text.
bool UITree::updateView(int tag, const Value& props) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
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
  // Only a node with a measure function can be marked dirty in Yoga, hence the check.
  if (ch.input && v->yoga && YGNodeHasMeasureFunc(v->yoga)) {
    YGNodeMarkDirty(v->yoga);
    needsLayout_ = true;
  }
  if (ch.image) loadImage(v);
  markDirty(v);
  return true;
}

// Walks up through virtual views to the first Text or TextInput; a non-virtual view on the way, or
// running out of parents, gives nullptr. A Text itself answers itself; a plain View gives nullptr.
ShadowView* UITree::textOwner(ShadowView* v) {
  while (v && v->kind != ViewKind::Text && v->kind != ViewKind::TextInput) {
    if (!v->isVirtual()) return nullptr;
    v = v->parent;
  }
  return v;
}

// Unlinks child from both its parent's list and Yoga. The parent's text owner is dirtied because
// its text is built from its children.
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

// Only the shadow list changes here; Yoga children are rebuilt afterwards by the callers through
// rebuildYogaChildren. Indices past the end append.
void UITree::insertChild(ShadowView* parent, ShadowView* child, std::size_t index) {
  // A view cannot go under itself or under one of its own children: the tree would be a loop.
  for (ShadowView* p = parent; p; p = p->parent) {
    if (p == child) {
      platform::SystemLog::write("UIManager: view " + std::to_string(child->tag) + " cannot be a child of " +
                                 std::to_string(parent->tag) + ", which is inside it; ignored");
      return;
    }
  }
  // A registered root is never inserted anywhere.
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
  // A measured node has no Yoga children, so after dirtying its text owner it stops. Children
  // without a Yoga node and modals are skipped, so the Yoga index i counts only the children that
  // are inserted.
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

// The child list is copied because detach edits it. Old children are detached, not dropped, so
// they stay in views_ without a parent; unknown tags and the parent's own tag are skipped.
bool UITree::setChildren(int parentTag, const std::vector<int>& tags) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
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

// Every index refers to the children before the call, and any bad length or out-of-range index
// returns false before anything changes. Example: children [A,B,C], moveFrom [0], moveTo [2],
// removeAt [1]: B then A are taken out, giving [C]; A goes in at 2, clamped to 1, giving [C,A]; B
// has no parent and is dropped.
bool UITree::manageChildren(int parentTag, const std::vector<int>& moveFrom, const std::vector<int>& moveTo,
                            const std::vector<int>& addTags, const std::vector<int>& addAt,
                            const std::vector<int>& removeAt) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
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
  // Sorting and de-duplicating lets a view named twice be taken out once, and erasing from the
  // highest index keeps the lower indices valid.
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
  // Ascending order means each index is read against the list with the earlier inserts already in
  // place; negative indices become 0.
  std::sort(inserts.begin(), inserts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [index, c] : inserts) insertChild(parent, c, std::size_t(std::max(0, index)));
  // Views removed and not moved are gone with their subtrees.
  for (ShadowView* r : removed) {
    // A view both removed and moved has a parent again and is kept.
    if (!r->parent) dropSubtree(r);
  }
  rebuildYogaChildren(parent);
  markDirty(parent);
  return true;
}

// Unlike setChildren, the children here are destroyed with their subtrees.
void UITree::removeAllChildren(int parentTag) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  ShadowView* parent = view(parentTag);
  if (!parent) return;
  for (ShadowView* c : std::vector<ShadowView*>(parent->children)) {
    detach(c);
    dropSubtree(c);
  }
  rebuildYogaChildren(parent);
}

// Depth first: children go before their parent. A modal leaves its root's list and the root is
// marked dirty; erasing from views_ destroys the view, so v must not be used after this.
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
}  // namespace vexari::runtime::ui
