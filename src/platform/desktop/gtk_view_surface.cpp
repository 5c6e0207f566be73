// GtkViewSurface's widget and its set-up; the drawing, the input and the text inputs are in the
// gtk_view_surface_*.cpp files beside it.
#include "platform/desktop/gtk_view_surface.h"

#include "platform/desktop/gtk_view_surface_state.h"
#include "platform/threads/thread_checks.h"

// The widget: one per root.
struct VexariSurface {
  // The parent instance comes first so that GTK's casts between VexariSurface and GtkWidget point
  // at the same address.
  GtkWidget parent_instance;
  // This is null until the GtkViewSurface constructor sets it, and null again once the destructor
  // clears it. Every vfunc checks it, so a widget that outlives its surface draws and measures as
  // empty.
  vexari::platform::GtkViewSurface::State* state;
};
struct VexariSurfaceClass {
  GtkWidgetClass parent_class;
};
// This defines vexari_surface_get_type(), which surfaceState and the constructor use, and
// vexari_surface_parent_class, which surfaceDispose chains to.
G_DEFINE_TYPE(VexariSurface, vexari_surface, GTK_TYPE_WIDGET)

namespace {

// This is an unchecked cast, so it must only be handed widgets of this type. Outside callers go
// through surfaceState, which checks the type.
vexari::platform::GtkViewSurface::State* stateOf(GtkWidget* w) {
  return reinterpret_cast<VexariSurface*>(w)->state;
}

void surfaceSnapshot(GtkWidget* w, GtkSnapshot* s) {
  if (auto* st = stateOf(w)) st->snapshot(s);
}

void surfaceAllocate(GtkWidget* w, int width, int height, int) {
  if (auto* st = stateOf(w)) st->allocate(width, height);
}

// The minimum is 0, so the window can always shrink past the surface. The natural size is the
// surface's size along the asked axis: for a 390x844 surface, horizontal gives 390 and vertical
// gives 844.
void surfaceMeasure(GtkWidget* w, GtkOrientation o, int, int* min, int* nat, int*, int*) {
  auto* st = stateOf(w);
  *min = 0;
  *nat = st ? int(o == GTK_ORIENTATION_HORIZONTAL ? st->size.width : st->size.height) : 0;
}

// The text inputs are GTK children of this widget and have to be unparented before it goes. The
// loop takes the first child each time because unparenting removes it from the list.
void surfaceDispose(GObject* o) {
  GtkWidget* w = GTK_WIDGET(o);
  while (GtkWidget* child = gtk_widget_get_first_child(w)) gtk_widget_unparent(child);
  G_OBJECT_CLASS(vexari_surface_parent_class)->dispose(o);
}

}  // namespace

static void vexari_surface_class_init(VexariSurfaceClass* klass) {
  GtkWidgetClass* wc = GTK_WIDGET_CLASS(klass);
  wc->snapshot = surfaceSnapshot;
  wc->size_allocate = surfaceAllocate;
  wc->measure = surfaceMeasure;
  G_OBJECT_CLASS(klass)->dispose = surfaceDispose;
}

static void vexari_surface_init(VexariSurface* self) {
  self->state = nullptr;
}

namespace vexari::platform {

// The type check lets controller handlers pass any widget. The result is null for a widget of
// another type, and for a surface widget whose GtkViewSurface has been destroyed.
GtkViewSurface::State* surfaceState(GtkWidget* widget) {
  if (widget == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(widget, vexari_surface_get_type())) return nullptr;
  return stateOf(widget);
}

// The widget's state pointer is set only after the state is filled in. g_object_ref_sink turns the
// floating reference into one owned by this surface, so the widget outlives removal from its
// parent until the destructor's unref.
GtkViewSurface::GtkViewSurface(Size size) : s_(std::make_unique<State>()) {
  VEXARI_CHECK_MAIN_THREAD();
  s_->owner = this;
  s_->size = size;
  s_->widget = GTK_WIDGET(g_object_new(vexari_surface_get_type(), nullptr));
  g_object_ref_sink(s_->widget);
  reinterpret_cast<VexariSurface*>(s_->widget)->state = s_.get();
  gtk_widget_set_hexpand(s_->widget, TRUE);
  gtk_widget_set_vexpand(s_->widget, TRUE);
  gtk_widget_set_focusable(s_->widget, TRUE);
  // Hidden overflow clips the text input children to the surface's bounds.
  gtk_widget_set_overflow(s_->widget, GTK_OVERFLOW_HIDDEN);
  s_->addControllers();
}

// Pending scroll-end timers are removed first, because onScrollEnd would call into the state that
// is about to be freed.
GtkViewSurface::~GtkViewSurface() {
  VEXARI_CHECK_MAIN_THREAD();
  for (auto& [tag, id] : s_->scrollEndTimers) g_clear_handle_id(&id, g_source_remove);
  if (s_->tick) gtk_widget_remove_tick_callback(s_->widget, s_->tick);
  // entry.second is the GdkTexture reference that the cache holds, as set in State::texture.
  for (auto& [bitmap, entry] : s_->textures) g_object_unref(entry.second);
  // The inputs go while the state is still there to hear of their focus leaving.
  for (auto& [tag, in] : s_->inputs) gtk_widget_unparent(in.widget);
  s_->inputs.clear();
  // The state pointer is cleared before the last unref, so a handler or vfunc that still reaches
  // the widget finds no state and does nothing.
  reinterpret_cast<VexariSurface*>(s_->widget)->state = nullptr;
  // The widget is only taken out of a GtkBox parent; under any other parent it stays attached.
  if (GtkWidget* parent = gtk_widget_get_parent(s_->widget)) {
    if (GTK_IS_BOX(parent)) gtk_box_remove(GTK_BOX(parent), s_->widget);
  }
  g_object_unref(s_->widget);
}

void GtkViewSurface::present(std::shared_ptr<const DisplayNode> root) {
  VEXARI_CHECK_MAIN_THREAD();
  s_->root = std::move(root);
  // Offsets moved here stay until the tree shows them, or for half a second at most.
  const gint64 now = g_get_monotonic_time();
  // Each localOffsets entry holds an offset and the monotonic time in microseconds when it was
  // set, so 500000 is half a second. An entry goes when its node has left the tree, when the tree
  // already shows that offset, or when it is older than that.
  for (auto it = s_->localOffsets.begin(); it != s_->localOffsets.end();) {
    const DisplayNode* n = s_->root ? findNode(*s_->root, it->first) : nullptr;
    if (!n || n->contentOffset == it->second.first || now - it->second.second > 500000) {
      it = s_->localOffsets.erase(it);
    } else {
      ++it;
    }
  }
  // Cached textures whose bitmap no longer exists are released here, on each present.
  for (auto it = s_->textures.begin(); it != s_->textures.end();) {
    if (it->second.first.expired()) {
      g_object_unref(it->second.second);
      it = s_->textures.erase(it);
    } else {
      ++it;
    }
  }
  // Layout is queued as well as drawing, so the text inputs are placed again over their views in
  // the new tree.
  s_->syncInputs();
  gtk_widget_queue_allocate(s_->widget);
  gtk_widget_queue_draw(s_->widget);
}

std::shared_ptr<const DisplayNode> GtkViewSurface::presented() const {
  VEXARI_CHECK_MAIN_THREAD();
  return s_->root;
}

Size GtkViewSurface::size() const {
  VEXARI_CHECK_MAIN_THREAD();
  return s_->size;
}

void GtkViewSurface::focus(int tag) {
  VEXARI_CHECK_MAIN_THREAD();
  // An unknown tag does nothing.
  if (auto it = s_->inputs.find(tag); it != s_->inputs.end()) gtk_widget_grab_focus(it->second.widget);
}

void GtkViewSurface::blur(int tag) {
  VEXARI_CHECK_MAIN_THREAD();
  auto it = s_->inputs.find(tag);
  // Focus returns to the surface widget only if this input holds it, so blurring an unfocused
  // input leaves focus wherever it is.
  if (it != s_->inputs.end() && gtk_widget_has_focus(it->second.widget)) gtk_widget_grab_focus(s_->widget);
}

GtkWidget* GtkViewSurface::widget() const {
  VEXARI_CHECK_MAIN_THREAD();
  return s_->widget;
}

// dragUpdate reads this flag: while it is set, a drag never turns into a scroll and stays a touch.
void GtkViewSurface::setJSResponder(bool blockNativeResponder) {
  VEXARI_CHECK_MAIN_THREAD();
  s_->responderBlocksScroll = blockNativeResponder;
}

void GtkViewSurface::clearJSResponder() {
  VEXARI_CHECK_MAIN_THREAD();
  s_->responderBlocksScroll = false;
}

}  // namespace vexari::platform
