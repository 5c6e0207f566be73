// GtkWindowSystem: the desktop form of the UI model, on GTK 4. The key window is a GtkWindow
// titled with the app's name (CFBundleDisplayName) at the window's frame size, showing its
// root view controller's view: a box in the view's background colour whose children are its
// subviews, a video view being its player's widget (GstPlayer). Closing the window ends the
// application loop, so the app ends with status 0 as Ctrl-C does. A presented alert is a
// modal dialog on the window, titled with the alert's title, with its title, message and
// buttons in order; a button runs UIAlertController::tapAction (the dialog goes, then the
// handler runs, on the main thread); closing the dialog taps its cancel button, if any.
//
// This class and GstPlayer are the desktop module, libvexari_desktop.so, which the app opens
// with dlopen (WindowSystem::loadDesktop) only when it shows a window. The module uses the
// executable's own platform classes (the executable exports its symbols); it links GTK and
// GStreamer, which nothing else in the process does.
//
// Threads: main thread only; GTK runs on the application loop's context (the default one).
#pragma once

#include <string>
#include <unordered_map>

#include "platform/app/window_system.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkCssProvider GtkCssProvider;

namespace vexari::platform {

class GtkWindowSystem : public WindowSystem {
 public:
  // Starts GTK and GStreamer; fails (unavailable) when the display cannot be opened or
  // GStreamer cannot start.
  static Result<std::unique_ptr<GtkWindowSystem>> create();
  ~GtkWindowSystem() override;

  const char* name() const override { return "gtk"; }
  void showWindow(UIWindow& window) override;
  void closeWindow(UIWindow& window) override;
  void didAddSubview(UIView& parent, UIView& child) override;
  void willRemoveSubview(UIView& parent, UIView& child) override;
  void showAlert(UIAlertController& alert) override;
  void hideAlert(UIAlertController& alert) override;
  std::shared_ptr<AVPlayer> makePlayer() override;
  std::shared_ptr<ViewSurface> makeSurface(Size size) override;
  void setFullscreen(bool fullscreen) override;

 private:
  GtkWindowSystem();
  // The widget that shows `view` (made with its subviews on first use).
  GtkWidget* widgetFor(UIView& view);

  GtkCssProvider* css_ = nullptr;  // the fixed style of the players' and alerts' widgets
  GtkWindow* mainWindow_ = nullptr;
  std::unordered_map<const UIWindow*, GtkWindow*> windows_;
  std::unordered_map<const UIView*, GtkWidget*> widgets_;
  std::unordered_map<const UIAlertController*, GtkWindow*> dialogs_;
};

}  // namespace vexari::platform
