/*
 * Serves the script's UIManager module. Each exported method runs on the UI tree's queue, turns
 * the script's numbers into tags and hands the work to UITree. Refusals are logged, not reported
 * to the script. Roots are registered from the main thread, or requested from the shadow queue and
 * given a surface made on the main thread. A RootDelegate per root sends that surface's input back
 * to the tree's queue, and it holds the tree weakly so input is dropped once the tree is gone.
 * Layout and presentation run when a batch completes, or earlier when a measure or hit test needs
 * current frames.
 */
#include "runtime/ui/ui_manager.h"

#include <atomic>
#include <cmath>
#include <utility>

#include "platform/foundation/system_log.h"
#include "runtime/ui/prop_values.h"
#include "runtime/ui/ui_tree.h"
#include "runtime/ui/view_configs.h"

namespace vexari::runtime::ui {
namespace {

using script_bridge::Value;

// Accepts only finite numbers in int range and truncates toward zero, so 12.7 gives 12 while NaN,
// an absent value or 3e9 give no tag.
std::optional<int> tagOf(const std::optional<double>& d) {
  if (!d || !std::isfinite(*d) || *d < -2147483648.0 || *d > 2147483647.0) return std::nullopt;
  return int(*d);
}

// Silently drops entries that are not finite numbers of int magnitude, so [1, "x", 3] gives [1, 3]
// and later indices shift.
std::vector<int> tagsOf(const Value& v) {
  std::vector<int> out;
  if (!v.is_array()) return out;
  for (const Value& e : v) {
    if (e.is_number() && std::isfinite(e.get<double>()) && std::fabs(e.get<double>()) < 2147483647.0) {
      out.push_back(int(e.get<double>()));
    }
  }
  return out;
}

void complain(const std::string& what) {
  platform::SystemLog::write("UIManager: " + what);
}

// A surface's input, hopped from the main thread (checked) to the shadow queue.
class RootDelegate : public platform::ViewSurfaceDelegate {
 public:
  RootDelegate(std::weak_ptr<UITree> tree, int rootTag) : tree_(std::move(tree)), rootTag_(rootTag) {}

  void surfaceDidResize(platform::Size size) override {
    VEXARI_CHECK_MAIN_THREAD();
    post([rootTag = rootTag_, size](UITree& t) { t.resizeRoot(rootTag, size); });
  }
  void surfaceTouches(platform::TouchPhase phase, std::vector<platform::TouchPoint> touches,
                      std::vector<std::size_t> changed) override {
    VEXARI_CHECK_MAIN_THREAD();
    post([phase, touches = std::move(touches), changed = std::move(changed)](UITree& t) {
      t.touches(phase, touches, changed);
    });
  }
  void surfaceScrolled(int tag, platform::Point offset, platform::ScrollPhase phase) override {
    VEXARI_CHECK_MAIN_THREAD();
    post([=](UITree& t) { t.scrolled(tag, offset, phase); });
  }
  void surfaceTextChanged(int tag, std::string text) override {
    VEXARI_CHECK_MAIN_THREAD();
    post([tag, text = std::move(text)](UITree& t) { t.textChanged(tag, text); });
  }
  void surfaceSelectionChanged(int tag, int start, int end) override {
    VEXARI_CHECK_MAIN_THREAD();
    post([=](UITree& t) { t.selectionChanged(tag, start, end); });
  }
  void surfaceFocusChanged(int tag, bool focused) override {
    VEXARI_CHECK_MAIN_THREAD();
    post([=](UITree& t) { t.focusChanged(tag, focused); });
  }
  void surfaceSubmitted(int tag) override {
    VEXARI_CHECK_MAIN_THREAD();
    post([=](UITree& t) { t.submitted(tag); });
  }
  void surfaceKeyPressed(int tag, std::string key) override {
    VEXARI_CHECK_MAIN_THREAD();
    post([tag, key = std::move(key)](UITree& t) { t.keyPressed(tag, key); });
  }

 private:
  // Locks the tree only to reach its queue; the task holds it weakly, so a tree destroyed before
  // the task runs drops the input.
  void post(std::function<void(UITree&)> f) {
    auto tree = tree_.lock();
    if (!tree) return;
    tree->queue->async([weak = tree_, f = std::move(f)] {
      if (auto t = weak.lock()) f(*t);
    });
  }
  std::weak_ptr<UITree> tree_;
  int rootTag_;
};

}  // namespace

VEXARI_EXPORT_MODULE(UIManager)

std::vector<script_bridge::MethodDescriptor> UIManager::exportedMethods() {
  using script_bridge::exportMethodAcceptingAnyArguments;
  // Every method is exported as accepting any arguments, so each method checks its own arguments,
  // as tagOf and tagsOf do.
  return {
      exportMethodAcceptingAnyArguments(
          "", "createView:(number)reactTag viewName:(string)viewName rootTag:(number)rootTag props:(map)props",
          &UIManager::createView),
      exportMethodAcceptingAnyArguments("", "updateView:(number)reactTag viewName:(string)viewName props:(map)props",
                                        &UIManager::updateView),
      exportMethodAcceptingAnyArguments("", "setChildren:(number)containerTag reactTags:(array)reactTags",
                                        &UIManager::setChildren),
      exportMethodAcceptingAnyArguments("",
                                        "manageChildren:(number)containerTag moveFromIndices:(array)moveFromIndices "
                                        "moveToIndices:(array)moveToIndices "
                                        "addChildReactTags:(array)addChildReactTags addAtIndices:(array)addAtIndices "
                                        "removeAtIndices:(array)removeAtIndices",
                                        &UIManager::manageChildren),
      exportMethodAcceptingAnyArguments("", "removeSubviewsFromContainerWithID:(number)containerID",
                                        &UIManager::removeSubviewsFromContainerWithID),
      exportMethodAcceptingAnyArguments("", "measure:(number)reactTag callback:(callback)callback",
                                        &UIManager::measure),
      exportMethodAcceptingAnyArguments("", "measureInWindow:(number)reactTag callback:(callback)callback",
                                        &UIManager::measureInWindow),
      exportMethodAcceptingAnyArguments(
          "",
          "measureLayout:(number)reactTag relativeTo:(number)ancestorReactTag errorCallback:(any)errorCallback "
          "callback:(callback)callback",
          &UIManager::measureLayout),
      exportMethodAcceptingAnyArguments(
          "", "findSubviewIn:(number)reactTag atPoint:(array)point callback:(callback)callback",
          &UIManager::findSubviewIn),
      exportMethodAcceptingAnyArguments(
          "", "setJSResponder:(number)reactTag blockNativeResponder:(boolean)blockNativeResponder",
          &UIManager::setJSResponder),
      exportMethodAcceptingAnyArguments("", "clearJSResponder", &UIManager::clearJSResponder),
      exportMethodAcceptingAnyArguments(
          "", "dispatchViewManagerCommand:(number)reactTag commandID:(any)commandID commandArgs:(array)commandArgs",
          &UIManager::dispatchViewManagerCommand),
      exportMethodAcceptingAnyArguments(
          "", "configureNextLayoutAnimation:(map)config withCallback:(any)callback errorCallback:(any)errorCallback",
          &UIManager::configureNextLayoutAnimation),
      exportMethodAcceptingAnyArguments("", "blur:(number)reactTag", &UIManager::blur),
      exportMethodAcceptingAnyArguments("", "focus:(number)reactTag", &UIManager::focus),
  };
}

// The tree calls back into scripts through this module; the caller captures this, which is why the
// destructor clears it.
UIManager::UIManager() : tree_(std::make_shared<UITree>()) {
  tree_->setCaller([this](const std::string& module, const std::string& method, Value args) {
    callScriptModule(module, method, std::move(args));
  });
}

UIManager::~UIManager() {
  // Work queued earlier can hold the tree by a shared pointer and outlive the module, so clearing
  // the caller keeps the tree from calling into a destroyed module.
  tree_->setCaller(nullptr);
}

// Methods run on the tree's queue, the shadow queue that the sequence checks below expect.
std::shared_ptr<platform::DispatchQueue> UIManager::methodQueue() {
  return tree_->queue;
}

Value UIManager::constantsToExport() {
  return uiManagerConstants();
}

// Lays out and presents once per batch of script calls, not once per call.
void UIManager::batchDidComplete() {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  tree_->layoutAndPresent();
}

int UIManager::registerRootView(const std::shared_ptr<platform::ViewSurface>& surface) {
  VEXARI_CHECK_MAIN_THREAD();
  // Root tags end in 1 (1, 11, 21, ...), as the scripts' own tags never do.
  const int rootTag = nextRootTag_.fetch_add(10);
  const platform::Size size = surface->size();
  // The delegate's later input comes from the main thread after this function returns, so it is
  // queued after the addRoot below and the tree already knows the root.
  surface->setDelegate(std::make_shared<RootDelegate>(tree_, rootTag));
  std::weak_ptr<platform::ViewSurface> weak = surface;
  // The tree gets the surface only as a weak pointer, with its size read here on the main thread.
  tree_->queue->async([tree = tree_, rootTag, size, weak] { tree->addRoot(rootTag, size, weak); });
  return rootTag;
}

// The root is added with no surface, and the request is stored with it for the tree to run.
void UIManager::registerRootView(int rootTag, platform::Size size, SurfaceMaker makeSurface) {
  std::weak_ptr<UITree> weak = tree_;
  // Asked for on the shadow queue; made, and given its delegate, on the main thread; then
  // handed back to the tree.
  auto request = [weak, rootTag, makeSurface = std::move(makeSurface)] {
    // The surface and its delegate are made on the main thread, where the delegate's checks expect
    // them.
    platform::DispatchQueue::main()->async([weak, rootTag, makeSurface] {
      auto surface = makeSurface();
      auto tree = weak.lock();
      // A maker that returns null, or a tree that is gone by then, leaves the root without a
      // surface.
      if (!surface || !tree) return;
      surface->setDelegate(std::make_shared<RootDelegate>(weak, rootTag));
      const platform::Size size = surface->size();
      std::weak_ptr<platform::ViewSurface> weakSurface = surface;
      // The size is read on the main thread and carried, with the weak surface, back to the shadow
      // queue, where attachSurface runs.
      tree->queue->async([weak, rootTag, size, weakSurface] {
        if (auto t = weak.lock()) t->attachSurface(rootTag, size, weakSurface);
      });
    });
  };
  tree_->queue->async([tree = tree_, rootTag, size, request = std::move(request)] {
    tree->addRoot(rootTag, size, {});
    tree->setSurfaceRequest(rootTag, request);
  });
}

void UIManager::unregisterRootView(int rootTag) {
  // Posted, not run at once, so the removal runs after any work already queued for that root.
  tree_->queue->async([tree = tree_, rootTag] { tree->removeRoot(rootTag); });
}

void UIManager::createView(std::optional<double> tag, std::optional<std::string> viewName,
                           std::optional<double> rootTag, Value props) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  auto t = tagOf(tag), r = tagOf(rootTag);
  if (!t || !viewName || !r) return complain("createView needs a tag, a view name and a root tag");
  if (viewKindOf(*viewName) == ViewKind::Unknown) complain("no view manager named " + *viewName + "; drawn as a view");
  // Missing or non-object props become an empty object, so the tree always gets a map.
  if (!props.is_object()) props = Value::object();
  tree_->createView(*t, *viewName, *r, props);
}

// The view name is ignored: the tree already has the view's kind from createView.
void UIManager::updateView(std::optional<double> tag, std::optional<std::string>, Value props) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  auto t = tagOf(tag);
  // A bad tag is logged as "?", and a refusal by the tree is logged with the tag.
  if (!t || !tree_->updateView(*t, props)) complain("updateView: no view with tag " + (t ? std::to_string(*t) : "?"));
}

void UIManager::setChildren(std::optional<double> containerTag, Value tags) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  auto t = tagOf(containerTag);
  if (!t || !tree_->setChildren(*t, tagsOf(tags)))
    complain("setChildren: no view with tag " + (t ? std::to_string(*t) : "?"));
}

void UIManager::manageChildren(std::optional<double> containerTag, Value moveFrom, Value moveTo, Value addTags,
                               Value addAt, Value removeAt) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  auto t = tagOf(containerTag);
  // All five lists go through tagsOf, and any refusal by the tree is only logged.
  if (!t ||
      !tree_->manageChildren(*t, tagsOf(moveFrom), tagsOf(moveTo), tagsOf(addTags), tagsOf(addAt), tagsOf(removeAt))) {
    complain("manageChildren: a tag or an index does not fit the children of " + (t ? std::to_string(*t) : "?"));
  }
}

void UIManager::removeSubviewsFromContainerWithID(std::optional<double> containerTag) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  // A bad tag does nothing and logs nothing.
  if (auto t = tagOf(containerTag)) tree_->removeAllChildren(*t);
}

void UIManager::measure(std::optional<double> tag, script_bridge::Callback callback) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  auto t = tagOf(tag);
  // Lays out without presenting, so frames are current even in the middle of a batch.
  tree_->layoutIfNeeded();
  ShadowView* v = t ? tree_->view(*t) : nullptr;
  auto page = t ? tree_->frameInRoot(*t) : std::nullopt;
  // A view that is not there (gone, or never made) is not measured: as on the phone, the
  // callback is not called.
  if (!v || !page) return;
  if (callback) callback(Value::array({v->frame.x, v->frame.y, v->frame.width, v->frame.height, page->x, page->y}));
}

void UIManager::measureInWindow(std::optional<double> tag, script_bridge::Callback callback) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  auto t = tagOf(tag);
  tree_->layoutIfNeeded();
  auto page = t ? tree_->frameInRoot(*t) : std::nullopt;
  // Unlike measure, this needs only the frame in the root, not the ShadowView itself.
  if (!page) return;
  if (callback) callback(Value::array({page->x, page->y, page->width, page->height}));
}

void UIManager::measureLayout(std::optional<double> tag, std::optional<double> ancestorTag, Value,
                              script_bridge::Callback callback) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  auto t = tagOf(tag), a = tagOf(ancestorTag);
  tree_->layoutIfNeeded();
  // The error callback is never called: failures go to the system log, and the success callback is
  // simply not called.
  if (!t || !a) return complain("measureLayout: measureLayout needs two tags");
  platform::Result<platform::Rect> r = tree_->frameRelativeTo(*t, *a);
  if (!r) return complain("measureLayout: " + r.status().message());
  if (callback) callback(Value::array({r->x, r->y, r->width, r->height}));
}

void UIManager::findSubviewIn(std::optional<double> tag, Value point, script_bridge::Callback callback) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  auto t = tagOf(tag);
  // Presents rather than only laying out, because the hit test reads the snapshot in v->display
  // and not the shadow tree.
  tree_->layoutAndPresent();
  ShadowView* v = t ? tree_->view(*t) : nullptr;
  if (!v || !point.is_array() || point.size() < 2 || !point[0].is_number() || !point[1].is_number() || !v->display) {
    return;
  }
  // The snapshot is what a person sees, so the hit test runs on it.
  platform::DisplayNode probe = *v->display;
  // The probe is moved to the origin and its transform removed, so the point is taken in the
  // view's own untransformed coordinates; the style is copied because snapshots share it.
  probe.frame.x = probe.frame.y = 0;
  auto style = std::make_shared<platform::DisplayStyle>(*probe.style);
  style->transform = {};
  probe.style = style;
  auto hit = platform::hitTest(probe, {point[0].get<double>(), point[1].get<double>()});
  if (!hit) return;
  auto hitFrame = tree_->frameInRoot(hit->tag);
  auto base = tree_->frameInRoot(*t);
  if (!hitFrame || !base) return;
  if (callback) {
    // The hit's frame is given relative to the searched view: a hit at (50, 80) in the root,
    // inside a view at (40, 30), reports x 10 and y 50.
    callback(Value::array({hit->tag, hitFrame->x - base->x, hitFrame->y - base->y, hitFrame->width, hitFrame->height}));
  }
}

void UIManager::setJSResponder(std::optional<double> tag, std::optional<bool> blockNativeResponder) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  // The only native gesture that competes with the script's responder is a scroll view's
  // drag; the surface of the responder's root leaves the touch alone when asked to.
  auto t = tagOf(tag);
  ShadowView* v = t ? tree_->view(*t) : nullptr;
  if (!v) return;
  // Remembered so that clearJSResponder reaches the same root's surface even after the view is
  // gone.
  responderRoot_ = v->rootTag;
  tree_->withSurface(v->rootTag, [block = blockNativeResponder.value_or(false)](platform::ViewSurface& s) {
    s.setJSResponder(block);
  });
}

void UIManager::clearJSResponder() {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  if (!responderRoot_) return;
  // std::exchange resets responderRoot_ to 0 before the call, so a second clear does nothing; 0
  // can mean no responder because root tags end in 1 and are never 0.
  tree_->withSurface(std::exchange(responderRoot_, 0), [](platform::ViewSurface& s) { s.clearJSResponder(); });
}

void UIManager::dispatchViewManagerCommand(std::optional<double> tag, Value command, Value args) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  auto t = tagOf(tag);
  ShadowView* v = t ? tree_->view(*t) : nullptr;
  if (!v) return complain("dispatchViewManagerCommand: no view with tag " + (t ? std::to_string(*t) : "?"));
  std::string name = command.is_string() ? command.get<std::string>() : std::string();
  if (command.is_number()) {
    // A numbered command is its index in the manager's command list.
    static const char* const scrollCommands[] = {"flashScrollIndicators", "scrollTo", "scrollToEnd", "zoomToRect"};
    static const char* const inputCommands[] = {"focus", "blur", "setTextAndSelection"};
    // The index is bounded to -1 through 4, so an out-of-range index names nothing; for example, 1
    // is scrollTo on a scroll view and blur on a text input.
    const std::int64_t i = boundedInteger(command.get<double>(), -1, 4);
    if (v->kind == ViewKind::ScrollView && i >= 0 && i < 4) name = scrollCommands[i];
    if (v->kind == ViewKind::TextInput && i >= 0 && i < 3) name = inputCommands[i];
  }
  auto num = [&](std::size_t i) {
    // Missing or non-numeric arguments read as 0.
    return args.is_array() && i < args.size() && args[i].is_number() ? args[i].get<double>() : 0.0;
  };
  if (v->kind == ViewKind::ScrollView && name == "scrollTo") {
    tree_->scrollTo(*t, {num(0), num(1)});
  } else if (v->kind == ViewKind::ScrollView && name == "scrollToEnd") {
    tree_->layoutIfNeeded();
    // Scrolls toward the far end along the axis style.horizontal picks, and sets the other axis to
    // 0 rather than keeping it.
    tree_->scrollTo(*t, {v->style.horizontal ? 1e12 : 0, v->style.horizontal ? 0 : 1e12});
  } else if (v->kind == ViewKind::ScrollView && (name == "flashScrollIndicators" || name == "zoomToRect")) {
    // Nothing to show: the surface draws no indicators that flash, and does not zoom.
  } else if (v->kind == ViewKind::TextInput && name == "focus") {
    focus(tag);
  } else if (v->kind == ViewKind::TextInput && name == "blur") {
    blur(tag);
  } else if (v->kind == ViewKind::TextInput && name == "setTextAndSelection") {
    // Takes the same staleness rule as the text prop: args are [eventCount, text], and a text from
    // an older count than the field's is dropped.
    const std::int64_t count = boundedInteger(num(0), INT64_MIN / 2, INT64_MAX / 2);
    if (args.is_array() && args.size() > 1 && args[1].is_string() && count >= v->nativeEventCount) {
      // Routed through updateView as the text and mostRecentEventCount props, so applyInputProp
      // checks and applies it as it would a prop.
      tree_->updateView(*t, {{"text", args[1]}, {"mostRecentEventCount", count}});
    }
  } else {
    // Unknown commands are logged, and so is any command on a kind with no branch here, such as a
    // video.
    complain("dispatchViewManagerCommand: " + v->viewName + " has no command " + command.dump());
  }
}

// Neither callback is ever called.
void UIManager::configureNextLayoutAnimation(Value, Value, Value) {
  // The next layout is applied as the animation's end state, at once.
}

void UIManager::blur(std::optional<double> tag) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  auto t = tagOf(tag);
  ShadowView* v = t ? tree_->view(*t) : nullptr;
  if (!v) return;
  // Acts on the surface of the view's root; a tag the tree does not know is ignored without a log.
  tree_->withSurface(v->rootTag, [tag = *t](platform::ViewSurface& s) { s.blur(tag); });
}

void UIManager::focus(std::optional<double> tag) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  auto t = tagOf(tag);
  ShadowView* v = t ? tree_->view(*t) : nullptr;
  if (!v) return;
  // Reaches the surface through the view's root tag, in the same way as blur.
  tree_->withSurface(v->rootTag, [tag = *t](platform::ViewSurface& s) { s.focus(tag); });
}

}  // namespace vexari::runtime::ui
