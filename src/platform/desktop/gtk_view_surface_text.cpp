// GtkViewSurface's text inputs: real GTK editables (GtkText, GtkTextView) kept in step with the
// tree's text input nodes and placed over their views.
#include <cmath>
#include <functional>
#include <string>
#include <unordered_set>

#include "platform/desktop/gtk_view_surface_state.h"

namespace vexari::platform {

namespace {

// The tag of the view an editable (or a text view's buffer) stands for.
constexpr const char* kTagKey = "vexari-tag";

// An object with no tag set reads back as 0, because g_object_get_data gives NULL and
// GPOINTER_TO_INT turns that into 0.
int tagOf(gpointer object) {
  return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(object), kTagKey));
}

// Single-line fields read the GtkEditable text directly. Multi-line fields copy the whole buffer
// from its start iterator to its end iterator, leaving out invisible text (FALSE). g_autofree
// frees that copy once it has become the returned std::string.
std::string editableText(const InputWidget& in) {
  if (!in.multiline) return gtk_editable_get_text(GTK_EDITABLE(in.widget));
  GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(in.widget));
  GtkTextIter s, e;
  gtk_text_buffer_get_bounds(b, &s, &e);
  g_autofree gchar* t = gtk_text_buffer_get_text(b, &s, &e, FALSE);
  return t;
}

// The handlers below get the surface widget as their data (connected with
// g_signal_connect_object, so they go with it) and find the input by the tag on the object
// that emitted.

// Typing (not the tree) changed an input's text.
void onTextChanged(gpointer emitter, gpointer surface) {
  // surfaceState gives null once the GtkViewSurface is gone, so a signal that arrives after that
  // does nothing.
  auto* st = surfaceState(GTK_WIDGET(surface));
  if (st == nullptr) return;
  const int tag = tagOf(emitter);
  auto it = st->inputs.find(tag);
  // An emitter whose tag has already been erased from inputs is ignored. So is one being written
  // by applyInput (updating), so text from the tree is never reported back as typing.
  if (it == st->inputs.end() || it->second.updating) return;
  // sent counts the edits reported so far, and applyInput checks it against the tree's eventCount.
  // For example, with sent at 3, a tree carrying eventCount 2 was built before the third edit, so
  // its text does not overwrite the field.
  ++it->second.sent;
  if (auto* d = st->delegate()) d->surfaceTextChanged(tag, editableText(it->second));
}

// The buffer carries its own tag (set in makeEditable), so onTextChanged can find the input
// whether a buffer or an editable emitted.
void onBufferChanged(GtkTextBuffer* buffer, gpointer surface) {
  onTextChanged(buffer, surface);
}

void onEditableChanged(GtkEditable* editable, gpointer surface) {
  onTextChanged(editable, surface);
}

// Only GtkText is connected to "activate", so multi-line fields never submit.
void onActivate(GtkText* text, gpointer surface) {
  auto* st = surfaceState(GTK_WIDGET(surface));
  if (auto* d = st ? st->delegate() : nullptr) d->surfaceSubmitted(tagOf(text));
}

void focusChanged(GtkEventControllerFocus* c, gpointer surface, bool focused) {
  auto* st = surfaceState(GTK_WIDGET(surface));
  // The tag is read from the widget the focus controller is attached to, which is the editable
  // itself.
  const int tag = tagOf(gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(c)));
  if (auto* d = st ? st->delegate() : nullptr) d->surfaceFocusChanged(tag, focused);
}

void onFocusEnter(GtkEventControllerFocus* c, gpointer surface) {
  focusChanged(c, surface, true);
}

void onFocusLeave(GtkEventControllerFocus* c, gpointer surface) {
  focusChanged(c, surface, false);
}

// A new editable for the text input `n`, a child of `surface`.
GtkWidget* makeEditable(GtkWidget* surface, int tag, bool multiline) {
  GtkWidget* widget = nullptr;
  if (multiline) {
    widget = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(widget), GTK_WRAP_WORD_CHAR);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
    // A text view's "changed" signal comes from its buffer, not the view, so the buffer needs the
    // tag that tagOf reads.
    g_object_set_data(G_OBJECT(buffer), kTagKey, GINT_TO_POINTER(tag));
    g_signal_connect_object(buffer, "changed", G_CALLBACK(onBufferChanged), surface, GConnectFlags(0));
  } else {
    widget = gtk_text_new();
    g_signal_connect_object(widget, "changed", G_CALLBACK(onEditableChanged), surface, GConnectFlags(0));
    g_signal_connect_object(widget, "activate", G_CALLBACK(onActivate), surface, GConnectFlags(0));
  }
  g_object_set_data(G_OBJECT(widget), kTagKey, GINT_TO_POINTER(tag));
  GtkEventController* focus = gtk_event_controller_focus_new();
  g_signal_connect_object(focus, "enter", G_CALLBACK(onFocusEnter), surface, GConnectFlags(0));
  g_signal_connect_object(focus, "leave", G_CALLBACK(onFocusLeave), surface, GConnectFlags(0));
  gtk_widget_add_controller(widget, focus);
  gtk_widget_add_css_class(widget, "vexari-text-input");
  // The editable becomes a child of the surface widget. allocate sizes it, and syncInputs
  // unparents it once its node leaves the tree.
  gtk_widget_set_parent(widget, surface);
  return widget;
}

// The walk is depth-first, children before overlays. f is called only for TextInput nodes that
// carry input data.
void forEachTextInput(const DisplayNode& n, const std::function<void(const DisplayNode&)>& f) {
  if (n.kind == DisplayNode::Kind::TextInput && n.input) f(n);
  for (const auto& c : n.children) forEachTextInput(*c, f);
  for (const auto& c : n.overlays) forEachTextInput(*c, f);
}

}  // namespace

// try_emplace makes the editable only the first time a tag is seen. The widget kind is fixed then,
// so a later node with the same tag but a different multiline keeps the first kind.
InputWidget& GtkViewSurface::State::inputFor(const DisplayNode& n) {
  auto [it, fresh] = inputs.try_emplace(n.tag);
  InputWidget& in = it->second;
  if (fresh) {
    in.multiline = n.input->multiline;
    in.widget = makeEditable(widget, n.tag, in.multiline);
  }
  return in;
}

void GtkViewSurface::State::applyInput(InputWidget& in, const DisplayNode::Input& want) {
  // What the tree says the field holds, unless the person typed since the tree was made.
  if (want.eventCount >= in.sent && editableText(in) != want.text) {
    in.updating = true;
    if (in.multiline) {
      gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(in.widget)), want.text.c_str(), -1);
    } else {
      gtk_editable_set_text(GTK_EDITABLE(in.widget), want.text.c_str());
    }
    in.updating = false;
  }
  // Multi-line fields take only the editable flag; font size, colour, placeholder and secure apply
  // to single-line fields alone.
  if (in.multiline) {
    gtk_text_view_set_editable(GTK_TEXT_VIEW(in.widget), want.editable);
    return;
  }
  g_autoptr(PangoAttrList) attrs = pango_attr_list_new();
  // The size is absolute, in Pango units: a fontSize of 14 becomes 14 × 1024 = 14336.
  pango_attr_list_insert(attrs, pango_attr_size_new_absolute(int(want.fontSize * PANGO_SCALE)));
  if (want.textColor) {
    const Color& c = *want.textColor;
    // Channels in 0..1 are scaled to 16 bits, so 0.5 becomes 32767. Alpha is not passed on.
    pango_attr_list_insert(
        attrs, pango_attr_foreground_new(guint16(c.red * 65535), guint16(c.green * 65535), guint16(c.blue * 65535)));
  }
  gtk_text_set_attributes(GTK_TEXT(in.widget), attrs);
  gtk_text_set_placeholder_text(GTK_TEXT(in.widget), want.placeholder.c_str());
  gtk_text_set_visibility(GTK_TEXT(in.widget), !want.secure);
  gtk_editable_set_editable(GTK_EDITABLE(in.widget), want.editable);
}

// The first pass creates or updates an editable for each text input in the tree. The second
// unparents and erases every editable whose tag was not seen, so a null root removes them all.
void GtkViewSurface::State::syncInputs() {
  std::unordered_set<int> seen;
  if (root) {
    forEachTextInput(*root, [&](const DisplayNode& n) {
      seen.insert(n.tag);
      applyInput(inputFor(n), *n.input);
    });
  }
  for (auto it = inputs.begin(); it != inputs.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    gtk_widget_unparent(it->second.widget);
    it = inputs.erase(it);
  }
}

// Frame origins add up down the tree. An input's rect is its frame minus padding, indexed top,
// right, bottom, left. For example, a frame at (10,20) of 200×40 with padding 4 on every side
// gives the rect (14,24,192,32).
void GtkViewSurface::State::placeInputs(const DisplayNode& n, double x, double y) {
  x += n.frame.x;
  y += n.frame.y;
  if (n.kind == DisplayNode::Kind::TextInput) {
    if (auto it = inputs.find(n.tag); it != inputs.end()) {
      it->second.rect = grect(x + n.padding[3], y + n.padding[0], n.frame.width - n.padding[1] - n.padding[3],
                              n.frame.height - n.padding[0] - n.padding[2]);
    }
  }
  // The offset is subtracted after the scroll view's own frame is added, so it moves only the
  // children. offsetOf uses the local offset while a scroll is not yet reflected in a snapshot.
  if (n.kind == DisplayNode::Kind::ScrollView) {
    const Point o = offsetOf(n);
    x -= o.x;
    y -= o.y;
  }
  for (const auto& c : n.children) placeInputs(*c, x, y);
}

void GtkViewSurface::State::allocate(int width, int height) {
  const Size now{double(width), double(height)};
  // The delegate hears of a resize only on the first allocation or when the size differs. The
  // inputs are placed and allocated on every call.
  const bool changed = !allocated || now != size;
  allocated = true;
  size = now;
  if (changed) {
    if (auto* d = delegate()) d->surfaceDidResize(now);
  }
  if (root) {
    placeInputs(*root, 0, 0);
    for (const auto& o : root->overlays) placeInputs(*o, 0, 0);
  }
  for (auto& [tag, in] : inputs) {
    // Rects are rounded to whole pixels and kept at least 1×1: a width of 0.4 rounds to 0 and
    // becomes 1.
    const GtkAllocation a = {int(std::lround(in.rect.origin.x)), int(std::lround(in.rect.origin.y)),
                             std::max(1, int(std::lround(in.rect.size.width))),
                             std::max(1, int(std::lround(in.rect.size.height)))};
    // Each editable is measured before size_allocate, with the vertical measure given the width it
    // will be allocated.
    int min = 0, nat = 0;
    gtk_widget_measure(in.widget, GTK_ORIENTATION_HORIZONTAL, -1, &min, &nat, nullptr, nullptr);
    gtk_widget_measure(in.widget, GTK_ORIENTATION_VERTICAL, a.width, &min, &nat, nullptr, nullptr);
    gtk_widget_size_allocate(in.widget, &a, -1);
  }
}

}  // namespace vexari::platform
