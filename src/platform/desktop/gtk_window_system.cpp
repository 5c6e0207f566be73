#include "platform/desktop/gtk_window_system.h"

#include <gst/gst.h>
#include <gtk/gtk.h>

#include <cstdio>

#include "platform/app/ui.h"
#include "platform/app/ui_surface_view.h"
#include "platform/desktop/gst_player.h"
#include "platform/desktop/gtk_view_surface.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/notification_center.h"
#include "platform/threads/application_loop.h"

namespace vexari::platform {
namespace {

constexpr const char* kBaseCss =
    ".vexari-video { background-color: black; }\n"
    ".vexari-video-status { color: white; background-color: rgba(0,0,0,0.6); padding: 8px 14px;"
    " border-radius: 6px; font-size: 15px; }\n"
    ".vexari-alert-title { font-weight: bold; font-size: 16px; }\n";

std::string appName() {
  return Bundle::main()
      .objectForInfoDictionaryKey("CFBundleDisplayName")
      .value_or(Bundle::main().objectForInfoDictionaryKey("CFBundleName").value_or("Vexari"));
}

// A button of an alert dialog: which alert, which action.
struct AlertButton {
  std::weak_ptr<UIViewController> alert;
  std::size_t index;
};

void tap(const std::weak_ptr<UIViewController>& weak, std::size_t index) {
  if (auto alert = std::dynamic_pointer_cast<UIAlertController>(weak.lock())) alert->tapAction(index);
}

}  // namespace

GtkWindowSystem* GtkWindowSystem::create(std::string* why) {
  // GTK would set the process's locale from the environment; numbers are written the C way
  // throughout the app, so it keeps the C locale.
  gtk_disable_setlocale();
  if (!gtk_init_check()) {
    *why = "cannot open the display (WAYLAND_DISPLAY or DISPLAY)";
    return nullptr;
  }
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    *why = std::string("GStreamer cannot start: ") + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return nullptr;
  }
  return new GtkWindowSystem();
}

GtkWindowSystem::GtkWindowSystem() : cssText_(kBaseCss) {
  css_ = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css_, cssText_.c_str(), -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css_),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GtkWindowSystem::~GtkWindowSystem() {
  for (auto& [window, gtkWindow] : windows_) gtk_window_destroy(gtkWindow);
  g_object_unref(css_);
}

GtkWidget* GtkWindowSystem::widgetFor(UIView& view) {
  if (auto it = widgets_.find(&view); it != widgets_.end()) return it->second;
  GtkWidget* widget = nullptr;
  if (auto* video = dynamic_cast<UIVideoView*>(&view)) {
    widget = static_cast<GstPlayer&>(video->player()).widget();
  } else if (auto* surface = dynamic_cast<UISurfaceView*>(&view)) {
    widget = static_cast<GtkViewSurface&>(*surface->surface()).widget();
  } else {
    widget = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_set_homogeneous(GTK_BOX(widget), TRUE);
    gtk_widget_set_hexpand(widget, TRUE);
    gtk_widget_set_vexpand(widget, TRUE);
    if (view.backgroundColor) {
      const std::string id = "vexari-view-" + std::to_string(nextViewId_++);
      gtk_widget_set_name(widget, id.c_str());
      const Color& c = *view.backgroundColor;
      char rule[160];
      std::snprintf(rule, sizeof rule, "#%s { background-color: rgba(%d,%d,%d,%.3f); }\n", id.c_str(),
                    int(c.red * 255 + 0.5), int(c.green * 255 + 0.5), int(c.blue * 255 + 0.5), c.alpha);
      cssText_ += rule;
      gtk_css_provider_load_from_data(css_, cssText_.c_str(), -1);
    }
    for (const auto& child : view.subviews()) gtk_box_append(GTK_BOX(widget), widgetFor(*child));
  }
  widgets_[&view] = widget;
  return widget;
}

void GtkWindowSystem::showWindow(UIWindow& window) {
  if (windows_.count(&window)) return;
  GtkWidget* w = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(w), appName().c_str());
  gtk_window_set_default_size(GTK_WINDOW(w), int(window.frame.width), int(window.frame.height));
  if (window.rootViewController) gtk_window_set_child(GTK_WINDOW(w), widgetFor(*window.rootViewController->view()));
  // Closing the window ends the app as Ctrl-C does; the window goes with the teardown.
  g_signal_connect(w, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer) -> gboolean {
                     ApplicationLoop::quit();
                     return TRUE;
                   }),
                   nullptr);
  // Ctrl+W and Ctrl+Q close it, as a window manager's close button does; Ctrl+R loads the
  // script bundle again.
  GtkEventController* keys = gtk_shortcut_controller_new();
  for (const char* accel : {"<Control>w", "<Control>q"}) {
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_shortcut_trigger_parse_string(accel), gtk_named_action_new("window.close")));
  }
  gtk_shortcut_controller_add_shortcut(
      GTK_SHORTCUT_CONTROLLER(keys),
      gtk_shortcut_new(gtk_shortcut_trigger_parse_string("<Control>r"),
                       gtk_callback_action_new(
                           +[](GtkWidget*, GVariant*, gpointer) -> gboolean {
                             NotificationCenter::defaultCenter().post(UIApplication::kReloadRequestNotification);
                             return TRUE;
                           },
                           nullptr, nullptr)));
  gtk_widget_add_controller(w, keys);
  // The window's size is the scripts' window size, and its focus the app's state.
  auto* model = &window;
  auto sized = +[](GObject* object, GParamSpec*, gpointer data) {
    int width = 0, height = 0;
    gtk_window_get_default_size(GTK_WINDOW(object), &width, &height);
    auto* uiWindow = static_cast<UIWindow*>(data);
    if (width > 0 && height > 0)
      uiWindow->setFrame(Rect{uiWindow->frame.x, uiWindow->frame.y, double(width), double(height)});
  };
  g_signal_connect(w, "notify::default-width", G_CALLBACK(sized), model);
  g_signal_connect(w, "notify::default-height", G_CALLBACK(sized), model);
  g_signal_connect(w, "notify::is-active", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer) {
                     const bool active = gtk_window_is_active(GTK_WINDOW(object));
                     GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(object));
                     const bool minimised =
                         surface && GDK_IS_TOPLEVEL(surface) &&
                         (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED);
                     UIApplication::shared().setApplicationState(active      ? UIApplication::State::Active
                                                                 : minimised ? UIApplication::State::Background
                                                                             : UIApplication::State::Inactive);
                   }),
                   nullptr);
  windows_[&window] = GTK_WINDOW(w);
  if (!mainWindow_) mainWindow_ = GTK_WINDOW(w);
  gtk_window_present(GTK_WINDOW(w));
}

void GtkWindowSystem::closeWindow(UIWindow& window) {
  auto it = windows_.find(&window);
  if (it == windows_.end()) return;
  GtkWindow* w = it->second;
  windows_.erase(it);
  g_signal_handlers_disconnect_by_data(w, &window);  // the model window is going away
  if (mainWindow_ == w) mainWindow_ = nullptr;
  // The views' widgets go with the window; a player keeps its own.
  if (window.rootViewController && window.rootViewController->isViewLoaded()) {
    for (auto v = widgets_.begin(); v != widgets_.end();) {
      v = gtk_widget_get_root(v->second) == GTK_ROOT(w) ? widgets_.erase(v) : std::next(v);
    }
  }
  gtk_window_destroy(w);
}

void GtkWindowSystem::didAddSubview(UIView& parent, UIView& child) {
  auto it = widgets_.find(&parent);
  if (it == widgets_.end() || !GTK_IS_BOX(it->second)) return;  // not shown: made when it is
  gtk_box_append(GTK_BOX(it->second), widgetFor(child));
}

void GtkWindowSystem::willRemoveSubview(UIView& parent, UIView& child) {
  auto p = widgets_.find(&parent);
  auto c = widgets_.find(&child);
  if (p == widgets_.end() || c == widgets_.end()) return;
  if (gtk_widget_get_parent(c->second) == p->second) gtk_box_remove(GTK_BOX(p->second), c->second);
  widgets_.erase(c);
}

void GtkWindowSystem::showAlert(UIAlertController& alert) {
  GtkWidget* dialog = gtk_window_new();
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
  GtkWidget* buttons =
      gtk_box_new(alert.preferredStyle == UIAlertController::Style::ActionSheet ? GTK_ORIENTATION_VERTICAL
                                                                                : GTK_ORIENTATION_HORIZONTAL,
                  8);
  gtk_box_set_homogeneous(GTK_BOX(buttons), TRUE);
  const std::weak_ptr<UIViewController> weak = alert.shared_from_this();
  std::optional<std::size_t> cancel;
  for (std::size_t i = 0; i < alert.actions.size(); ++i) {
    const UIAlertAction& action = alert.actions[i];
    if (action.style == UIAlertAction::Style::Cancel && !cancel) cancel = i;
    GtkWidget* button = gtk_button_new_with_label(action.title.c_str());
    if (action.style == UIAlertAction::Style::Destructive) gtk_widget_add_css_class(button, "destructive-action");
    g_signal_connect_data(
        button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
          auto* b = static_cast<AlertButton*>(data);
          tap(b->alert, b->index);
        }),
        new AlertButton{weak, i}, [](gpointer data, GClosure*) { delete static_cast<AlertButton*>(data); },
        GConnectFlags(0));
    gtk_box_append(GTK_BOX(buttons), button);
  }
  if (!alert.actions.empty()) gtk_box_append(GTK_BOX(box), buttons);
  gtk_window_set_child(GTK_WINDOW(dialog), box);
  // Closing the dialog is its cancel button; without one the alert is simply dismissed.
  g_signal_connect_data(
      dialog, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
        auto* b = static_cast<AlertButton*>(data);
        if (b->index != SIZE_MAX) {
          tap(b->alert, b->index);
        } else if (auto alert = b->alert.lock()) {
          alert->dismissViewController(true, nullptr);
        }
        return TRUE;
      }),
      new AlertButton{weak, cancel.value_or(SIZE_MAX)},
      [](gpointer data, GClosure*) { delete static_cast<AlertButton*>(data); }, GConnectFlags(0));
  dialogs_[&alert] = GTK_WINDOW(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkWindowSystem::hideAlert(UIAlertController& alert) {
  auto it = dialogs_.find(&alert);
  if (it == dialogs_.end()) return;
  GtkWindow* dialog = it->second;
  dialogs_.erase(it);
  gtk_window_destroy(dialog);
}

std::shared_ptr<AVPlayer> GtkWindowSystem::makePlayer() {
  return std::make_shared<GstPlayer>();
}

void GtkWindowSystem::setFullscreen(bool fullscreen) {
  if (mainWindow_ == nullptr) return;
  if (fullscreen) {
    gtk_window_fullscreen(mainWindow_);
  } else {
    gtk_window_unfullscreen(mainWindow_);
  }
}

std::shared_ptr<ViewSurface> GtkWindowSystem::makeSurface(Size size) {
  return std::make_shared<GtkViewSurface>(size);
}

}  // namespace vexari::platform

// The module's entry point (WindowSystem::kDesktopModuleEntry).
extern "C" __attribute__((visibility("default"))) vexari::platform::WindowSystem* vexari_desktop_create(
    std::string* why) {
  return vexari::platform::GtkWindowSystem::create(why);
}
