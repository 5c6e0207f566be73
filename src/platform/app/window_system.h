// WindowSystem: what the UI model is shown on. Two implement it: the headless model
// (HeadlessWindowSystem: a presented alert is a block on stderr, the window and views exist
// only as objects, the player reads streams without drawing), and the desktop form (GTK 4
// windows and dialogs, a GStreamer player that draws), which lives in its own shared object,
// libvexari_desktop.so, opened with dlopen only when a window will be shown, so a headless
// start never loads GTK or GStreamer.
//
// The UI model calls the window system in use at these points: a window made key and visible
// or gone, a subview added or removed, an alert presented or dismissed; and a video view asks
// it for a player.
//
// Threads: main thread only, like the UI model.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/status.h"

namespace vexari::platform {

class AVPlayer;
class UIAlertController;
class UIView;
class UIWindow;
class ViewSurface;
struct Size;

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // The window system in use: the headless model until ApplicationMain installs another.
  static WindowSystem& current();
  // Makes `system` the one in use for the rest of the process. REQUIRES: before the launch.
  static void install(std::unique_ptr<WindowSystem> system);

  // The desktop form: opens the desktop module and makes its window system, which connects
  // to the display (WAYLAND_DISPLAY or DISPLAY). Fails, saying why, when the module is not
  // found or cannot be opened, or the display cannot be used.
  static Result<std::unique_ptr<WindowSystem>> loadDesktop();
  // Where loadDesktop looks for the module, in order (SharedModule::candidates): beside the
  // executable (the build tree), then <prefix>/libexec/vexari/ relative to the executable's
  // <prefix>/bin/ (an installed copy, wherever it was installed), then the configured
  // installation path.
  static std::vector<std::filesystem::path> desktopModuleCandidates();
  // The module's file name, and the C function it exports to make its window system.
  static constexpr const char* kDesktopModuleName = "libvexari_desktop.so";
  static constexpr const char* kDesktopModuleEntry = "vexari_desktop_create";
  // The entry's type: a new window system, or nullptr with the reason in `*status`.
  using DesktopEntry = WindowSystem* (*)(Status* status);

  virtual const char* name() const = 0;  // "headless", "gtk"

  // The window is made key and visible: show it with its root view controller's view.
  virtual void showWindow(UIWindow& window) = 0;
  // The window is going away.
  virtual void closeWindow(UIWindow& window) = 0;
  // `child` was added to `parent`'s subviews, or is about to be taken out of them.
  virtual void didAddSubview(UIView& parent, UIView& child) = 0;
  virtual void willRemoveSubview(UIView& parent, UIView& child) = 0;
  // An alert was presented (after the presentation guard let it through), or dismissed.
  virtual void showAlert(UIAlertController& alert) = 0;
  virtual void hideAlert(UIAlertController& alert) = 0;
  // A player for a video view: one that draws into the view where there is a display.
  virtual std::shared_ptr<AVPlayer> makePlayer() = 0;
  // A surface for a tree of script-rendered views (native_view.h), laid out to `size` until
  // it is shown: a widget that draws the tree where there is a display; the headless model
  // (this default) keeps the tree and stays at `size`.
  virtual std::shared_ptr<ViewSurface> makeSurface(Size size);
  // The key window fills the screen (a video's full screen), or no longer does. The headless
  // model (this default) has no screen to fill.
  virtual void setFullscreen(bool) {}
};

}  // namespace vexari::platform
