// UITree: the UI manager's state: the shadow views by tag, the roots and their surfaces, and
// the work that turns props into frames, events and snapshots. Shared (and kept alive) by the
// UI manager and the delegates of its surfaces, which may outlive it on the main thread.
//
// Threads: everything but the constructor, setCaller and callScript runs on `queue`, the
// shadow queue (checked in debug and sanitizer builds). The caller is guarded by its mutex,
// so the UI manager can let go of it from its destructor.
#pragma once

#include <yoga/Yoga.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/app/native_view.h"
#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "platform/threads/dispatch_queue.h"
#include "platform/threads/thread_checks.h"
#include "runtime/ui/shadow_view.h"
#include "script_bridge/native_module.h"

namespace vexari::runtime::ui {

class UITree : public std::enable_shared_from_this<UITree> {
 public:
  UITree();
  ~UITree();

  const std::shared_ptr<platform::DispatchQueue> queue;

  // Where events go: RCTEventEmitter and friends through the bridge. Any thread.
  using ScriptCall = std::function<void(const std::string&, const std::string&, script_bridge::Value)>;
  void setCaller(ScriptCall call);
  void callScript(const std::string& module, const std::string& method, script_bridge::Value args);

  struct Root {
    int tag = 0;
    platform::Size size;
    std::weak_ptr<platform::ViewSurface> surface;  // main thread only
    std::vector<int> modals;
    bool presented = false;
    std::function<void()> requestSurface;  // asks for the surface when the first view comes
  };

  // Tree changes.
  void addRoot(int rootTag, platform::Size size, std::weak_ptr<platform::ViewSurface> surface);
  void removeRoot(int rootTag);
  void setSurfaceRequest(int rootTag, std::function<void()> request);
  // The surface of `rootTag` is there (made on request), `size` large.
  void attachSurface(int rootTag, platform::Size size, std::weak_ptr<platform::ViewSurface> surface);
  void resizeRoot(int rootTag, platform::Size size);
  ShadowView* view(int tag);
  bool createView(int tag, const std::string& viewName, int rootTag, const script_bridge::Value& props);
  bool updateView(int tag, const script_bridge::Value& props);
  // Replaces the children of `parent` with `tags` in order (taking each from its old parent).
  bool setChildren(int parent, const std::vector<int>& tags);
  bool manageChildren(int parent, const std::vector<int>& moveFrom, const std::vector<int>& moveTo,
                      const std::vector<int>& addTags, const std::vector<int>& addAt, const std::vector<int>& removeAt);
  void removeAllChildren(int parent);

  // Lays out every root that needs it, sends onLayout events, and presents new snapshots.
  void layoutAndPresent();
  // Lays out without presenting (before a measurement).
  void layoutIfNeeded();

  // Geometry, after layoutIfNeeded: the frame of `tag` in its root's coordinates (scroll
  // offsets of the scroll views above it taken off), and relative to an ancestor (not found
  // for an unknown tag, invalid argument when `ancestor` is not one of `tag`'s).
  std::optional<platform::Rect> frameInRoot(int tag);
  platform::Result<platform::Rect> frameRelativeTo(int tag, int ancestor);

  // Input from surfaces.
  void touches(platform::TouchPhase phase, const std::vector<platform::TouchPoint>& touches,
               const std::vector<std::size_t>& changed);
  void scrolled(int tag, platform::Point offset, platform::ScrollPhase phase);
  void scrollTo(int tag, platform::Point offset);
  void textChanged(int tag, const std::string& text);
  void selectionChanged(int tag, int start, int end);
  void focusChanged(int tag, bool focused);
  void submitted(int tag);
  void keyPressed(int tag, const std::string& key);

  // Runs `f` with the surface of `rootTag` on the main thread.
  void withSurface(int rootTag, std::function<void(platform::ViewSurface&)> f);

  std::size_t viewCount() const {
    VEXARI_CHECK_SEQUENCE(shadowSequence_);
    return views_.size();
  }
  YGConfigRef yogaConfig() const { return config_; }

 private:
  void detach(ShadowView* child);
  void insertChild(ShadowView* parent, ShadowView* child, std::size_t index);
  void rebuildYogaChildren(ShadowView* parent);
  void dropSubtree(ShadowView* v);
  void layoutRoot(Root& root, std::vector<script_bridge::Value>& events);
  void collectFrames(ShadowView* v, std::vector<script_bridge::Value>& events);
  void finishText(ShadowView* v);
  platform::AttributedText attributedText(ShadowView* text);
  std::shared_ptr<const platform::DisplayNode> snapshot(ShadowView* v, Root& root);
  void present(Root& root);
  void loadImage(ShadowView* v);
  void emit(int tag, const char* event, script_bridge::Value body);
  void sendScrollEvent(ShadowView* v, const char* event);
  void clampOffset(ShadowView* v);
  ShadowView* textOwner(ShadowView* v);
  static YGSize measure(YGNodeConstRef node, float width, YGMeasureMode widthMode, float height,
                        YGMeasureMode heightMode);

  platform::Mutex callerMu_;
  ScriptCall caller_ VEXARI_GUARDED_BY(callerMu_);
  platform::SequenceChecker shadowSequence_;  // the shadow queue
  YGConfigRef config_;
  std::unordered_map<int, std::unique_ptr<ShadowView>> views_;
  std::map<int, Root> roots_;
  bool needsLayout_ = false;
};

}  // namespace vexari::runtime::ui
