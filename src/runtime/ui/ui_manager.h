// UIManager: the native side of the views a React Native app renders. Scripts create, update
// and arrange views with its methods; it keeps them as a shadow tree laid out by Yoga, sends
// `onLayout` events when frames change, and hands each root's surface (native_view.h) an
// immutable snapshot of the tree to draw. Touches, scrolls and typing that come back from a
// surface become the events React Native's JavaScript expects (receiveTouches, topScroll,
// topChange, ...).
//
// The method set is the phone's: createView, updateView, setChildren, manageChildren,
// removeSubviewsFromContainerWithID, measure, measureInWindow, measureLayout, findSubviewIn,
// setJSResponder, clearJSResponder, dispatchViewManagerCommand, configureNextLayoutAnimation
// (the end state is applied at once), blur and focus. Its constants are the view managers'
// configs (view_configs.h).
//
// Threads: every method, and every change to the tree, runs on the shadow queue (this
// module's method queue, "com.vexari.ui.shadow"). Snapshots reach the main thread as
// immutable trees in main-queue tasks; surfaces are touched on the main thread only. Debug
// and sanitizer builds check both.
// Layout runs once per batch of script calls (batchDidComplete), and before a measurement.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/native_view.h"
#include "platform/threads/thread_checks.h"
#include "script_bridge/native_module.h"

namespace vexari::runtime::ui {

class UITree;

class UIManager : public script_bridge::NativeModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();

  UIManager();
  ~UIManager() override;

  std::shared_ptr<platform::DispatchQueue> methodQueue() override;
  script_bridge::Value constantsToExport() override;
  void batchDidComplete() override;

  // A new root for `surface`, laid out to the surface's size and again whenever it is resized;
  // answers its root tag (1, 11, 21, ...: this manager's first root is 1) for
  // AppRegistry.runApplication.
  // REQUIRES: the main thread (the surface is read there).
  int registerRootView(const std::shared_ptr<platform::ViewSurface>& surface);
  // The root `rootTag`, laid out to `size`, whose surface `makeSurface` makes on the main
  // thread when the scripts first put a view in it (so an app that renders nothing shows no
  // surface). Any thread.
  using SurfaceMaker = std::function<std::shared_ptr<platform::ViewSurface>()>;
  void registerRootView(int rootTag, platform::Size size, SurfaceMaker makeSurface);
  // Takes a root and its views away (its surface shows nothing more from here).
  void unregisterRootView(int rootTag);

  // The module's methods (the shadow queue).
  void createView(std::optional<double> tag, std::optional<std::string> viewName, std::optional<double> rootTag,
                  script_bridge::Value props);
  void updateView(std::optional<double> tag, std::optional<std::string> viewName, script_bridge::Value props);
  void setChildren(std::optional<double> containerTag, script_bridge::Value tags);
  void manageChildren(std::optional<double> containerTag, script_bridge::Value moveFrom, script_bridge::Value moveTo,
                      script_bridge::Value addTags, script_bridge::Value addAt, script_bridge::Value removeAt);
  void removeSubviewsFromContainerWithID(std::optional<double> containerTag);
  void measure(std::optional<double> tag, script_bridge::Callback callback);
  void measureInWindow(std::optional<double> tag, script_bridge::Callback callback);
  void measureLayout(std::optional<double> tag, std::optional<double> ancestorTag, script_bridge::Value errorCallback,
                     script_bridge::Callback callback);
  void findSubviewIn(std::optional<double> tag, script_bridge::Value point, script_bridge::Callback callback);
  void setJSResponder(std::optional<double> tag, std::optional<bool> blockNativeResponder);
  void clearJSResponder();
  void dispatchViewManagerCommand(std::optional<double> tag, script_bridge::Value command, script_bridge::Value args);
  void configureNextLayoutAnimation(script_bridge::Value config, script_bridge::Value callback,
                                    script_bridge::Value errorCallback);
  void blur(std::optional<double> tag);
  void focus(std::optional<double> tag);

  // For tests and the shell: the tree's shared state (valid while this module lives).
  const std::shared_ptr<UITree>& tree() const { return tree_; }

 private:
  std::shared_ptr<UITree> tree_;
  std::atomic<int> nextRootTag_{1};
  int responderRoot_ = 0;  // the shadow queue: the root whose surface has the script's responder
  // The shadow queue, which every method runs on.
  platform::SequenceChecker shadowSequence_;
};

}  // namespace vexari::runtime::ui
