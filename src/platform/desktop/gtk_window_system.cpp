/*
 * Maps the app's window, view, alert and player model onto GTK 4, with GStreamer for video. create
 * starts GTK and GStreamer, then builds the system, which installs the app's CSS. showWindow
 * builds a toplevel whose child is the root view's widget. widgetFor caches one widget per view in
 * widgets_: video and surface views bring their own, and other views become vertical boxes of
 * their subviews. windows_, dialogs_ and mainWindow_ track the open GTK windows, so closing,
 * hiding, fullscreen and alert parenting can find them. All entry points check that they run on
 * the main thread.
 */
#include "platform/desktop/gtk_window_system.h"

#include <gst/gst.h>
#include <gtk/gtk.h>

#include "platform/app/ui.h"
#include "platform/app/ui_surface_view.h"
#include "platform/desktop/gst_player.h"
#include "platform/desktop/gtk_view_surface.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/notification_center.h"
#include "platform/threads/application_loop.h"
#include "platform/threads/thread_checks.h"

// A view's widget: a box of its subviews, drawn over the view's background colour.
struct VexariViewBox {
  GtkBox parent_instance;
  // Only a background with alpha above 0 is painted.
  GdkRGBA background;  // fully transparent for none
};
struct VexariViewBoxClass {
  GtkBoxClass parent_class;
};
G_DEFINE_TYPE(VexariViewBox, vexari_view_box, GTK_TYPE_BOX)

static void vexari_view_box_snapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
  // The colour fills the widget's whole area before GtkBox draws the children, so the subviews sit
  // on top of it.
  const GdkRGBA& background = reinterpret_cast<VexariViewBox*>(widget)->background;
  if (background.alpha > 0) {
    const graphene_rect_t all =
        GRAPHENE_RECT_INIT(0, 0, float(gtk_widget_get_width(widget)), float(gtk_widget_get_height(widget)));
    gtk_snapshot_append_color(snapshot, &background, &all);
  }
  GTK_WIDGET_CLASS(vexari_view_box_parent_class)->snapshot(widget, snapshot);
}

static void vexari_view_box_class_init(VexariViewBoxClass* klass) {
  GTK_WIDGET_CLASS(klass)->snapshot = vexari_view_box_snapshot;
}

static void vexari_view_box_init(VexariViewBox* self) {
  self->background = GdkRGBA{0, 0, 0, 0};
  gtk_orientable_set_orientation(GTK_ORIENTABLE(self), GTK_ORIENTATION_VERTICAL);
}

namespace vexari::platform {
namespace {

// The constructor loads these rules at application priority for the default display.
constexpr const char* kBaseCss =
    ".vexari-video { background-color: black; }\n"
    ".vexari-video-status { color: white; background-color: rgba(0,0,0,0.6); padding: 8px 14px;"
    " border-radius: 6px; font-size: 15px; }\n"
    ".vexari-alert-title { font-weight: bold; font-size: 16px; }\n";

std::string appName() {
  // The display name is tried first, then the bundle name, then "Vexari".
  return Bundle::main()
      .objectForInfoDictionaryKey("CFBundleDisplayName")
      .value_or(Bundle::main().objectForInfoDictionaryKey("CFBundleName").value_or("Vexari"));
}

// A button of an alert dialog: which alert, which action.
struct AlertButton {
  // A weak reference, so an open dialog does not keep the alert alive; a click after the alert is
  // gone does nothing.
  std::weak_ptr<UIViewController> alert;
  std::size_t index;
};

GdkRGBA gdkColor(const Color& c) {
  return {float(c.red), float(c.green), float(c.blue), float(c.alpha)};
}

// Closing the window ends the app as Ctrl-C does; the window goes with the teardown.
gboolean onCloseRequest(GtkWindow*, gpointer) {
  // Returning TRUE stops GTK's own close. The window is destroyed later by closeWindow or the
  // destructor.
  ApplicationLoop::quit();
  return TRUE;
}

gboolean onReloadShortcut(GtkWidget*, GVariant*, gpointer) {
  NotificationCenter::defaultCenter().post(UIApplication::kReloadRequestNotification);
  return TRUE;
}

// The window's size is the scripts' window size.
void onDefaultSizeChanged(GObject* object, GParamSpec*, gpointer data) {
  // Width and height notify separately, and sizes that are not positive are ignored. The model
  // window keeps its origin and takes the new size.
  int width = 0, height = 0;
  gtk_window_get_default_size(GTK_WINDOW(object), &width, &height);
  auto* uiWindow = static_cast<UIWindow*>(data);
  if (width > 0 && height > 0)
    uiWindow->setFrame(Rect{uiWindow->frame.x, uiWindow->frame.y, double(width), double(height)});
}

// The window's focus is the app's state.
void onActiveChanged(GObject* object, GParamSpec*, gpointer) {
  // The surface may be null before the window is realised. Focus means Active; otherwise a
  // minimised toplevel means Background, and anything else means Inactive.
  const bool active = gtk_window_is_active(GTK_WINDOW(object));
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(object));
  const bool minimised = surface && GDK_IS_TOPLEVEL(surface) &&
                         (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED);
  UIApplication::shared().setApplicationState(active      ? UIApplication::State::Active
                                              : minimised ? UIApplication::State::Background
                                                          : UIApplication::State::Inactive);
}

// Ctrl+W and Ctrl+Q close the window, as a window manager's close button does; Ctrl+R loads
// the script bundle again.
GtkEventController* windowShortcuts() {
  // "window.close" is GtkWindow's built-in action, so these shortcuts go through the same
  // close-request as the title bar.
  GtkEventController* keys = gtk_shortcut_controller_new();
  for (const char* accel : {"<Control>w", "<Control>q"}) {
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_shortcut_trigger_parse_string(accel), gtk_named_action_new("window.close")));
  }
  gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
                                       gtk_shortcut_new(gtk_shortcut_trigger_parse_string("<Control>r"),
                                                        gtk_callback_action_new(onReloadShortcut, nullptr, nullptr)));
  return keys;
}

void tap(const std::weak_ptr<UIViewController>& weak, std::size_t index) {
  // Nothing happens if the controller is gone or is not a UIAlertController.
  if (auto alert = std::dynamic_pointer_cast<UIAlertController>(weak.lock())) alert->tapAction(index);
}

// Each connection owns its AlertButton, which goes with it.
void freeAlertButton(gpointer data, GClosure*) {
  // GLib calls this destroy notify when the handler is disconnected, including when its widget is
  // finalised.
  delete static_cast<AlertButton*>(data);
}

void onAlertButtonClicked(GtkButton*, gpointer data) {
  auto* b = static_cast<AlertButton*>(data);
  tap(b->alert, b->index);
}

// Closing the dialog is its cancel button (index SIZE_MAX: none, the alert is simply dismissed).
gboolean onAlertCloseRequest(GtkWindow*, gpointer data) {
  auto* b = static_cast<AlertButton*>(data);
  // SIZE_MAX marks an alert with no cancel action.
  if (b->index != SIZE_MAX) {
    tap(b->alert, b->index);
  } else if (auto alert = b->alert.lock()) {
    alert->dismissViewController(true, nullptr);
  }
  return TRUE;
}

// The alert's buttons in order, in a row (a column for an action sheet); `*cancel` is the first
// cancel button's index, if any.
GtkWidget* alertButtons(UIAlertController& alert, std::optional<std::size_t>* cancel) {
  // Action sheets stack their buttons; other alerts lay them in a row. Homogeneous gives every
  // button the same size.
  GtkWidget* buttons =
      gtk_box_new(alert.preferredStyle == UIAlertController::Style::ActionSheet ? GTK_ORIENTATION_VERTICAL
                                                                                : GTK_ORIENTATION_HORIZONTAL,
                  8);
  gtk_box_set_homogeneous(GTK_BOX(buttons), TRUE);
  const std::weak_ptr<UIViewController> weak = alert.shared_from_this();
  for (std::size_t i = 0; i < alert.actions.size(); ++i) {
    const UIAlertAction& action = alert.actions[i];
    // Only the first Cancel action is recorded.
    if (action.style == UIAlertAction::Style::Cancel && !*cancel) *cancel = i;
    GtkWidget* button = gtk_button_new_with_label(action.title.c_str());
    if (action.style == UIAlertAction::Style::Destructive) gtk_widget_add_css_class(button, "destructive-action");
    // Each button owns a heap AlertButton with its own index, freed by freeAlertButton.
    g_signal_connect_data(button, "clicked", G_CALLBACK(onAlertButtonClicked), new AlertButton{weak, i},
                          freeAlertButton, GConnectFlags(0));
    gtk_box_append(GTK_BOX(buttons), button);
  }
  return buttons;
}

}  // namespace

Result<std::unique_ptr<GtkWindowSystem>> GtkWindowSystem::create() {
  VEXARI_CHECK_MAIN_THREAD();
  // GTK would set the process's locale from the environment; numbers are written the C way
  // throughout the app, so it keeps the C locale.
  gtk_disable_setlocale();
  // Without a display this returns an error rather than exiting, as gtk_init would.
  if (!gtk_init_check()) {
    return Status::unavailable("cannot open the display (WAYLAND_DISPLAY or DISPLAY)");
  }
  g_autoptr(GError) error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    return Status::unavailable(std::string("GStreamer cannot start: ") + (error ? error->message : "unknown error"));
  }
  return std::unique_ptr<GtkWindowSystem>(new GtkWindowSystem());
}

GtkWindowSystem::GtkWindowSystem() {
  // css_ holds the provider, which the destructor releases.
  css_ = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css_, kBaseCss, -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css_),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GtkWindowSystem::~GtkWindowSystem() {
  VEXARI_CHECK_MAIN_THREAD();
  // Handlers that carry the model window as data are removed before each window is destroyed.
  for (auto& [window, gtkWindow] : windows_) {
    g_signal_handlers_disconnect_by_data(gtkWindow, const_cast<UIWindow*>(window));
    gtk_window_destroy(gtkWindow);
  }
  g_clear_object(&css_);
}

GtkWidget* GtkWindowSystem::widgetFor(UIView& view) {
  // Cached views return their existing widget. Otherwise video views use the player's widget,
  // surface views use the surface's widget, and any other view gets a new box filled recursively
  // with its subviews' widgets.
  if (auto it = widgets_.find(&view); it != widgets_.end()) return it->second;
  GtkWidget* widget = nullptr;
  if (auto* video = dynamic_cast<UIVideoView*>(&view)) {
    widget = static_cast<GstPlayer&>(video->player()).widget();
  } else if (auto* surface = dynamic_cast<UISurfaceView*>(&view)) {
    widget = static_cast<GtkViewSurface&>(*surface->surface()).widget();
  } else {
    widget = GTK_WIDGET(g_object_new(vexari_view_box_get_type(), nullptr));
    // A homogeneous, expanding box gives its subviews equal shares of the space.
    gtk_box_set_homogeneous(GTK_BOX(widget), TRUE);
    gtk_widget_set_hexpand(widget, TRUE);
    gtk_widget_set_vexpand(widget, TRUE);
    if (view.backgroundColor) reinterpret_cast<VexariViewBox*>(widget)->background = gdkColor(*view.backgroundColor);
    for (const auto& child : view.subviews()) gtk_box_append(GTK_BOX(widget), widgetFor(*child));
  }
  widgets_[&view] = widget;
  return widget;
}

void GtkWindowSystem::showWindow(UIWindow& window) {
  VEXARI_CHECK_MAIN_THREAD();
  // A window that is already shown is left as it is.
  if (windows_.count(&window)) return;
  GtkWidget* w = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(w), appName().c_str());
  gtk_window_set_default_size(GTK_WINDOW(w), int(window.frame.width), int(window.frame.height));
  if (window.rootViewController) gtk_window_set_child(GTK_WINDOW(w), widgetFor(*window.rootViewController->view()));
  g_signal_connect(w, "close-request", G_CALLBACK(onCloseRequest), nullptr);
  gtk_widget_add_controller(w, windowShortcuts());
  // The model window's handlers go in closeWindow (and with this object), before it does.
  g_signal_connect(w, "notify::default-width", G_CALLBACK(onDefaultSizeChanged), &window);
  g_signal_connect(w, "notify::default-height", G_CALLBACK(onDefaultSizeChanged), &window);
  g_signal_connect(w, "notify::is-active", G_CALLBACK(onActiveChanged), nullptr);
  windows_[&window] = GTK_WINDOW(w);
  // The first window shown becomes the main window, which alerts are parented to and setFullscreen
  // acts on.
  if (!mainWindow_) mainWindow_ = GTK_WINDOW(w);
  gtk_window_present(GTK_WINDOW(w));
}

void GtkWindowSystem::closeWindow(UIWindow& window) {
  VEXARI_CHECK_MAIN_THREAD();
  auto it = windows_.find(&window);
  if (it == windows_.end()) return;
  GtkWindow* w = it->second;
  windows_.erase(it);
  g_signal_handlers_disconnect_by_data(w, &window);  // the model window is going away
  if (mainWindow_ == w) mainWindow_ = nullptr;
  // The views' widgets go with the window; a player keeps its own.
  if (window.rootViewController && window.rootViewController->isViewLoaded()) {
    for (auto v = widgets_.begin(); v != widgets_.end();) {
      // Cached widgets rooted in this window are dropped before it is destroyed, so widgets_ holds
      // nothing from the destroyed window.
      v = gtk_widget_get_root(v->second) == GTK_ROOT(w) ? widgets_.erase(v) : std::next(v);
    }
  }
  gtk_window_destroy(w);
}

void GtkWindowSystem::didAddSubview(UIView& parent, UIView& child) {
  VEXARI_CHECK_MAIN_THREAD();
  auto it = widgets_.find(&parent);
  // A parent with no widget yet is built whole when it is shown. Parents whose widget is not a
  // box, such as video or surface views, take no children here.
  if (it == widgets_.end() || !GTK_IS_BOX(it->second)) return;  // not shown: made when it is
  gtk_box_append(GTK_BOX(it->second), widgetFor(child));
}

void GtkWindowSystem::willRemoveSubview(UIView& parent, UIView& child) {
  VEXARI_CHECK_MAIN_THREAD();
  auto p = widgets_.find(&parent);
  auto c = widgets_.find(&child);
  if (p == widgets_.end() || c == widgets_.end()) return;
  // The child is removed only while it is still inside this parent; its cache entry is dropped
  // either way.
  if (gtk_widget_get_parent(c->second) == p->second) gtk_box_remove(GTK_BOX(p->second), c->second);
  widgets_.erase(c);
}

void GtkWindowSystem::showAlert(UIAlertController& alert) {
  VEXARI_CHECK_MAIN_THREAD();
  GtkWidget* dialog = gtk_window_new();
  // The title is the alert's title if it has one, otherwise its message, otherwise empty.
  gtk_window_set_title(GTK_WINDOW(dialog), alert.title.value_or(alert.message.value_or("")).c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  if (mainWindow_) gtk_window_set_transient_for(GTK_WINDOW(dialog), mainWindow_);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_top(box, 18);
  gtk_widget_set_margin_bottom(box, 18);
  gtk_widget_set_margin_start(box, 18);
  gtk_widget_set_margin_end(box, 18);
  if (alert.title) {
    GtkWidget* title = gtk_label_new(alert.title->c_str());
    gtk_widget_add_css_class(title, "vexari-alert-title");
    gtk_box_append(GTK_BOX(box), title);
  }
  if (alert.message) {
    GtkWidget* message = gtk_label_new(alert.message->c_str());
    gtk_label_set_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(message), 40);
    gtk_box_append(GTK_BOX(box), message);
  }
  std::optional<std::size_t> cancel;
  // alertButtons fills cancel with the first Cancel action's index.
  if (!alert.actions.empty()) gtk_box_append(GTK_BOX(box), alertButtons(alert, &cancel));
  gtk_window_set_child(GTK_WINDOW(dialog), box);
  // Closing the dialog is its cancel button; without one the alert is simply dismissed.
  g_signal_connect_data(dialog, "close-request", G_CALLBACK(onAlertCloseRequest),
                        new AlertButton{alert.shared_from_this(), cancel.value_or(SIZE_MAX)}, freeAlertButton,
                        GConnectFlags(0));
  // hideAlert finds the dialog here. The close handler's AlertButton is freed when the dialog
  // goes.
  dialogs_[&alert] = GTK_WINDOW(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkWindowSystem::hideAlert(UIAlertController& alert) {
  VEXARI_CHECK_MAIN_THREAD();
  auto it = dialogs_.find(&alert);
  if (it == dialogs_.end()) return;
  GtkWindow* dialog = it->second;
  dialogs_.erase(it);
  gtk_window_destroy(dialog);
}

std::shared_ptr<AVPlayer> GtkWindowSystem::makePlayer() {
  VEXARI_CHECK_MAIN_THREAD();
  return std::make_shared<GstPlayer>();
}

void GtkWindowSystem::setFullscreen(bool fullscreen) {
  VEXARI_CHECK_MAIN_THREAD();
  // Without a main window, fullscreen requests do nothing.
  if (mainWindow_ == nullptr) return;
  if (fullscreen) {
    gtk_window_fullscreen(mainWindow_);
  } else {
    gtk_window_unfullscreen(mainWindow_);
  }
}

std::shared_ptr<ViewSurface> GtkWindowSystem::makeSurface(Size size) {
  VEXARI_CHECK_MAIN_THREAD();
  return std::make_shared<GtkViewSurface>(size);
}

}  // namespace vexari::platform

// The module's entry point (WindowSystem::kDesktopModuleEntry).
extern "C" __attribute__((visibility("default"))) vexari::platform::WindowSystem* vexari_desktop_create(
    vexari::platform::Status* status) {
  // On failure the error goes into *status and null is returned. On success the caller takes
  // ownership of the released system.
  auto made = vexari::platform::GtkWindowSystem::create();
  if (!made) {
    *status = made.status();
    return nullptr;
  }
  return std::move(*made).release();
}
