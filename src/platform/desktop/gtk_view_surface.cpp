#include "platform/desktop/gtk_view_surface.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/foundation/system_log.h"
#include "platform/graphics/text_layout.h"

namespace vexari::platform {

namespace {

constexpr double kDragSlop = 8;           // pixels a press moves before a scroll takes it over
constexpr double kWheelStep = 48;         // pixels a wheel notch scrolls
constexpr double kKeyStep = 40;           // pixels an arrow key scrolls
constexpr guint kScrollEndDelayMs = 150;  // a pause in wheel scrolling that ends it

GdkRGBA rgba(const Color& c) {
  return {float(c.red), float(c.green), float(c.blue), float(c.alpha)};
}

graphene_rect_t grect(double x, double y, double w, double h) {
  graphene_rect_t r;
  graphene_rect_init(&r, float(x), float(y), float(std::max(0.0, w)), float(std::max(0.0, h)));
  return r;
}

GskRoundedRect rounded(double w, double h, const std::array<double, 4>& radii, double inset = 0,
                       const std::array<double, 4>* insets = nullptr) {
  // Radii larger than the box are scaled down together, as CSS does.
  double top = insets ? (*insets)[0] : inset, right = insets ? (*insets)[1] : inset;
  double bottom = insets ? (*insets)[2] : inset, left = insets ? (*insets)[3] : inset;
  const double bw = std::max(0.0, w - left - right), bh = std::max(0.0, h - top - bottom);
  GskRoundedRect rr;
  graphene_size_t c[4];
  const double rx[4] = {std::max(0.0, radii[0] - left), std::max(0.0, radii[1] - right),
                        std::max(0.0, radii[2] - right), std::max(0.0, radii[3] - left)};
  const double ry[4] = {std::max(0.0, radii[0] - top), std::max(0.0, radii[1] - top), std::max(0.0, radii[2] - bottom),
                        std::max(0.0, radii[3] - bottom)};
  double f = 1;
  if (rx[0] + rx[1] > bw && rx[0] + rx[1] > 0) f = std::min(f, bw / (rx[0] + rx[1]));
  if (rx[3] + rx[2] > bw && rx[3] + rx[2] > 0) f = std::min(f, bw / (rx[3] + rx[2]));
  if (ry[0] + ry[3] > bh && ry[0] + ry[3] > 0) f = std::min(f, bh / (ry[0] + ry[3]));
  if (ry[1] + ry[2] > bh && ry[1] + ry[2] > 0) f = std::min(f, bh / (ry[1] + ry[2]));
  for (int i = 0; i < 4; ++i) graphene_size_init(&c[i], float(rx[i] * f), float(ry[i] * f));
  graphene_rect_t b = grect(left, top, bw, bh);
  gsk_rounded_rect_init(&rr, &b, &c[0], &c[1], &c[2], &c[3]);
  return rr;
}

// A signal handler from a function pointer (a lambda with commas in it cannot go through the
// G_CALLBACK macro).
template <class F>
GCallback gcb(F* f) {
  return reinterpret_cast<GCallback>(f);
}

bool anyRadius(const std::array<double, 4>& r) {
  return r[0] > 0 || r[1] > 0 || r[2] > 0 || r[3] > 0;
}

}  // namespace

struct InputWidget {
  GtkWidget* widget = nullptr;  // GtkText or GtkTextView
  bool multiline = false;
  std::int64_t sent = 0;  // changes reported to the UI room
  bool updating = false;  // the text is being set from the tree, not typed
  graphene_rect_t rect{};
};

struct GtkViewSurface::State {
  GtkViewSurface* owner = nullptr;
  GtkWidget* widget = nullptr;
  Size size;
  bool allocated = false;
  std::shared_ptr<const DisplayNode> root;

  // Scroll offsets moved here and not yet seen back in a snapshot, with when they were set.
  std::unordered_map<int, std::pair<Point, gint64>> localOffsets;
  int lastScrollView = 0;
  std::unordered_map<int, guint> scrollEndTimers;

  // The touch in progress.
  bool touching = false;
  bool scrolling = false;
  bool ignoringDrag = false;
  bool responderBlocksScroll = false;  // the script's responder keeps the touch
  Point touchStart;
  HitResult touchTarget;
  int dragScrollView = 0;
  Point dragStartOffset;
  Point pointer;

  // Textures made from bitmaps, while the bitmaps live.
  std::unordered_map<const Bitmap*, std::pair<std::weak_ptr<const Bitmap>, GdkTexture*>> textures;
  guint tick = 0;
  bool drewFirstFrame = false;

  std::unordered_map<int, InputWidget> inputs;

  Point offsetOf(const DisplayNode& n) const {
    auto it = localOffsets.find(n.tag);
    return it == localOffsets.end() ? n.contentOffset : it->second.first;
  }
  GdkTexture* texture(const std::shared_ptr<const Bitmap>& b);
  void draw(GtkSnapshot* s, const DisplayNode& n, bool& animating);
  void drawContent(GtkSnapshot* s, const DisplayNode& n, bool& animating);
  void snapshot(GtkSnapshot* s);
  void allocate(int width, int height);
  void syncInputs();
  void placeInputs(const DisplayNode& n, double x, double y);
  void scrollBy(int tag, double dx, double dy, ScrollPhase phase);
  void scheduleScrollEnd(int tag);
  std::optional<int> scrollerFor(Point p, double dx, double dy);
  ViewSurfaceDelegate* delegate() const { return owner ? owner->delegate().get() : nullptr; }
};

}  // namespace vexari::platform

// The widget: one per root.
struct VexariSurface {
  GtkWidget parent_instance;
  vexari::platform::GtkViewSurface::State* state;
};
struct VexariSurfaceClass {
  GtkWidgetClass parent_class;
};
G_DEFINE_TYPE(VexariSurface, vexari_surface, GTK_TYPE_WIDGET)

namespace {

vexari::platform::GtkViewSurface::State* stateOf(GtkWidget* w) {
  return reinterpret_cast<VexariSurface*>(w)->state;
}

void surfaceSnapshot(GtkWidget* w, GtkSnapshot* s) {
  if (auto* st = stateOf(w)) st->snapshot(s);
}

void surfaceAllocate(GtkWidget* w, int width, int height, int) {
  if (auto* st = stateOf(w)) st->allocate(width, height);
}

void surfaceMeasure(GtkWidget* w, GtkOrientation o, int, int* min, int* nat, int*, int*) {
  auto* st = stateOf(w);
  *min = 0;
  *nat = st ? int(o == GTK_ORIENTATION_HORIZONTAL ? st->size.width : st->size.height) : 0;
}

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

GdkTexture* GtkViewSurface::State::texture(const std::shared_ptr<const Bitmap>& b) {
  auto it = textures.find(b.get());
  if (it != textures.end() && !it->second.first.expired()) return it->second.second;
  if (it != textures.end()) {
    g_object_unref(it->second.second);
    textures.erase(it);
  }
  // The texture keeps the bitmap alive for as long as it holds its pixels.
  auto* keep = new std::shared_ptr<const Bitmap>(b);
  GBytes* bytes = g_bytes_new_with_free_func(
      b->pixels(), gsize(b->stride()) * gsize(b->height()),
      [](gpointer p) { delete static_cast<std::shared_ptr<const Bitmap>*>(p); }, keep);
  GdkTexture* t = gdk_memory_texture_new(b->width(), b->height(), GDK_MEMORY_R8G8B8A8, bytes, gsize(b->stride()));
  g_bytes_unref(bytes);
  textures[b.get()] = {b, t};
  return t;
}

void GtkViewSurface::State::drawContent(GtkSnapshot* s, const DisplayNode& n, bool& animating) {
  const double w = n.frame.width, h = n.frame.height;
  switch (n.kind) {
    case DisplayNode::Kind::Text:
      if (auto* layout = dynamic_cast<const PangoTextLayout*>(n.text.get())) {
        gtk_snapshot_save(s);
        graphene_point_t at = GRAPHENE_POINT_INIT(float(n.padding[3]), float(n.padding[0]));
        gtk_snapshot_translate(s, &at);
        const GdkRGBA black = {0, 0, 0, 1};
        std::lock_guard lock(TextLayoutEngine::shared().lock());
        gtk_snapshot_append_layout(s, layout->pangoLayout(), &black);
        gtk_snapshot_restore(s);
      }
      break;
    case DisplayNode::Kind::Image: {
      if (!n.image) break;
      GdkTexture* t = texture(n.image);
      const double iw = n.image->width(), ih = n.image->height();
      const double cx = n.borderWidths[3], cy = n.borderWidths[0];
      const double cw = w - n.borderWidths[1] - n.borderWidths[3], ch = h - n.borderWidths[0] - n.borderWidths[2];
      if (cw <= 0 || ch <= 0 || iw <= 0 || ih <= 0) break;
      GskRoundedRect clip = rounded(w, h, n.style->borderRadii, 0, &n.borderWidths);
      gtk_snapshot_push_rounded_clip(s, &clip);
      if (n.style->tintColor) {
        // Every pixel takes the tint's colour and keeps its own alpha.
        graphene_matrix_t m;
        const float v[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        graphene_matrix_init_from_float(&m, v);
        graphene_vec4_t off;
        graphene_vec4_init(&off, float(n.style->tintColor->red), float(n.style->tintColor->green),
                           float(n.style->tintColor->blue), 0);
        gtk_snapshot_push_color_matrix(s, &m, &off);
      }
      graphene_rect_t r;
      switch (n.style->resizeMode) {
        case ResizeMode::Stretch:
          r = grect(cx, cy, cw, ch);
          break;
        case ResizeMode::Contain:
        case ResizeMode::Center:
        case ResizeMode::Cover: {
          double k = n.style->resizeMode == ResizeMode::Cover ? std::max(cw / iw, ch / ih) : std::min(cw / iw, ch / ih);
          if (n.style->resizeMode == ResizeMode::Center) k = std::min(1.0, k);
          r = grect(cx + (cw - iw * k) / 2, cy + (ch - ih * k) / 2, iw * k, ih * k);
          break;
        }
        case ResizeMode::Repeat: {
          graphene_rect_t bounds = grect(cx, cy, cw, ch), tile = grect(cx, cy, iw, ih);
          gtk_snapshot_push_repeat(s, &bounds, &tile);
          gtk_snapshot_append_texture(s, t, &tile);
          gtk_snapshot_pop(s);
          r = grect(0, 0, 0, 0);
          break;
        }
      }
      if (n.style->resizeMode != ResizeMode::Repeat) gtk_snapshot_append_texture(s, t, &r);
      if (n.style->tintColor) gtk_snapshot_pop(s);
      gtk_snapshot_pop(s);
      break;
    }
    case DisplayNode::Kind::Switch: {
      const Color on = n.style->onTintColor.value_or(Color{52 / 255.0, 199 / 255.0, 89 / 255.0, 1});
      const Color off{233 / 255.0, 233 / 255.0, 234 / 255.0, 1};
      const double r = h / 2;
      GskRoundedRect track = rounded(w, h, {r, r, r, r});
      const GdkRGBA trackColor = rgba(n.style->on ? on : off);
      gtk_snapshot_push_rounded_clip(s, &track);
      graphene_rect_t all = grect(0, 0, w, h);
      gtk_snapshot_append_color(s, &trackColor, &all);
      gtk_snapshot_pop(s);
      const double d = std::max(0.0, h - 4);
      const double x = n.style->on ? w - d - 2 : 2;
      GskRoundedRect thumb = rounded(d, d, {d / 2, d / 2, d / 2, d / 2});
      gsk_rounded_rect_offset(&thumb, float(x), 2);
      const GdkRGBA shade = {0, 0, 0, 0.25f};
      gtk_snapshot_append_outset_shadow(s, &thumb, &shade, 0, 1, 0, 2);
      const GdkRGBA thumbColor = rgba(n.style->thumbTintColor.value_or(Color::white()));
      gtk_snapshot_push_rounded_clip(s, &thumb);
      gtk_snapshot_append_color(s, &thumbColor, &thumb.bounds);
      gtk_snapshot_pop(s);
      break;
    }
    case DisplayNode::Kind::ActivityIndicator: {
      if (!n.style->animating) break;
      animating = true;
      // Twelve spokes; the bright one goes round once a second.
      const double size = n.style->large ? 37 : 20;
      const double cxm = w / 2, cym = h / 2;
      const int phase = int((g_get_monotonic_time() / 1000 % 1000) * 12 / 1000);
      const Color c = n.style->color.value_or(Color{0.6, 0.6, 0.6, 1});
      for (int i = 0; i < 12; ++i) {
        gtk_snapshot_save(s);
        graphene_point_t centre = GRAPHENE_POINT_INIT(float(cxm), float(cym));
        gtk_snapshot_translate(s, &centre);
        gtk_snapshot_rotate(s, float(i * 30));
        const double len = size * 0.28, thick = std::max(2.0, size * 0.09);
        GskRoundedRect spoke = rounded(thick, len, {thick / 2, thick / 2, thick / 2, thick / 2});
        gsk_rounded_rect_offset(&spoke, float(-thick / 2), float(-size / 2));
        Color sc = c;
        sc.alpha *= 0.25 + 0.75 * (((i - phase + 12) % 12) / 11.0);
        const GdkRGBA spokeColor = rgba(sc);
        gtk_snapshot_push_rounded_clip(s, &spoke);
        gtk_snapshot_append_color(s, &spokeColor, &spoke.bounds);
        gtk_snapshot_pop(s);
        gtk_snapshot_restore(s);
      }
      break;
    }
    case DisplayNode::Kind::Native: {
      auto* p = n.native ? static_cast<GdkPaintable*>(n.native->paintable()) : nullptr;
      if (p == nullptr) break;
      // A player's picture changes without a new snapshot: its paintable says when, and the
      // surface draws again then (one connection per paintable and widget, gone with either).
      auto redraw = +[](GtkWidget* w) { gtk_widget_queue_draw(w); };
      if (g_signal_handler_find(p, GSignalMatchType(G_SIGNAL_MATCH_FUNC | G_SIGNAL_MATCH_DATA), 0, 0, nullptr,
                                reinterpret_cast<gpointer>(redraw), widget) == 0) {
        g_signal_connect_object(p, "invalidate-contents", G_CALLBACK(redraw), widget, G_CONNECT_SWAPPED);
        g_signal_connect_object(p, "invalidate-size", G_CALLBACK(redraw), widget, G_CONNECT_SWAPPED);
      }
      const double iw = gdk_paintable_get_intrinsic_width(p), ih = gdk_paintable_get_intrinsic_height(p);
      if (iw <= 0 || ih <= 0 || w <= 0 || h <= 0) break;
      // The picture in the view as its resize mode says, clipped to the view.
      double dw = w, dh = h;
      switch (n.style->resizeMode) {
        case ResizeMode::Contain:
        case ResizeMode::Cover: {
          const double k =
              n.style->resizeMode == ResizeMode::Cover ? std::max(w / iw, h / ih) : std::min(w / iw, h / ih);
          dw = iw * k;
          dh = ih * k;
          break;
        }
        case ResizeMode::Center:
          dw = iw;
          dh = ih;
          break;
        default:
          break;
      }
      const graphene_rect_t clip = GRAPHENE_RECT_INIT(0, 0, float(w), float(h));
      gtk_snapshot_push_clip(s, &clip);
      gtk_snapshot_save(s);
      graphene_point_t at = GRAPHENE_POINT_INIT(float((w - dw) / 2), float((h - dh) / 2));
      gtk_snapshot_translate(s, &at);
      gdk_paintable_snapshot(p, s, dw, dh);
      const int scale = gtk_widget_get_scale_factor(widget);
      n.native->drawnAt(int(std::ceil(dw * scale)), int(std::ceil(dh * scale)));
      gtk_snapshot_restore(s);
      gtk_snapshot_pop(s);
      break;
    }
    default:
      break;
  }
}

void GtkViewSurface::State::draw(GtkSnapshot* s, const DisplayNode& n, bool& animating) {
  if (n.style->opacity < 0.01) return;
  const double w = n.frame.width, h = n.frame.height;
  gtk_snapshot_save(s);
  graphene_point_t origin = GRAPHENE_POINT_INIT(float(n.frame.x), float(n.frame.y));
  gtk_snapshot_translate(s, &origin);
  if (!n.style->transform.isIdentity()) {
    graphene_point_t centre = GRAPHENE_POINT_INIT(float(w / 2), float(h / 2));
    gtk_snapshot_translate(s, &centre);
    graphene_matrix_t m;
    graphene_matrix_init_from_2d(&m, n.style->transform.a, n.style->transform.b, n.style->transform.c,
                                 n.style->transform.d, n.style->transform.tx, n.style->transform.ty);
    GskTransform* t = gsk_transform_matrix(nullptr, &m);
    gtk_snapshot_transform(s, t);
    gsk_transform_unref(t);
    graphene_point_t back = GRAPHENE_POINT_INIT(float(-w / 2), float(-h / 2));
    gtk_snapshot_translate(s, &back);
  }
  const bool fade = n.style->opacity < 1;
  if (fade) gtk_snapshot_push_opacity(s, n.style->opacity);

  const GskRoundedRect outline = rounded(w, h, n.style->borderRadii);
  if (n.style->shadow) {
    const GdkRGBA c = rgba(n.style->shadow->color);
    gtk_snapshot_append_outset_shadow(s, &outline, &c, float(n.style->shadow->offset.x),
                                      float(n.style->shadow->offset.y), 0, float(n.style->shadow->radius));
  }
  if (n.style->backgroundColor && n.style->backgroundColor->alpha > 0) {
    const GdkRGBA c = rgba(*n.style->backgroundColor);
    if (anyRadius(n.style->borderRadii)) {
      gtk_snapshot_push_rounded_clip(s, &outline);
      gtk_snapshot_append_color(s, &c, &outline.bounds);
      gtk_snapshot_pop(s);
    } else {
      gtk_snapshot_append_color(s, &c, &outline.bounds);
    }
  }
  drawContent(s, n, animating);

  const bool isScroll = n.kind == DisplayNode::Kind::ScrollView;
  const bool clip = n.style->clipsToBounds || isScroll;
  if (!n.children.empty()) {
    if (clip) {
      GskRoundedRect inner = rounded(w, h, n.style->borderRadii, 0, &n.borderWidths);
      if (anyRadius(n.style->borderRadii))
        gtk_snapshot_push_rounded_clip(s, &inner);
      else
        gtk_snapshot_push_clip(s, &inner.bounds);
    }
    gtk_snapshot_save(s);
    if (isScroll) {
      const Point o = offsetOf(n);
      graphene_point_t by = GRAPHENE_POINT_INIT(float(-o.x), float(-o.y));
      gtk_snapshot_translate(s, &by);
    }
    for (const DisplayNode* c : drawOrder(n)) draw(s, *c, animating);
    gtk_snapshot_restore(s);
    if (clip) gtk_snapshot_pop(s);
  }
  const auto& bw = n.borderWidths;
  if (bw[0] > 0 || bw[1] > 0 || bw[2] > 0 || bw[3] > 0) {
    const float widths[4] = {float(bw[0]), float(bw[1]), float(bw[2]), float(bw[3])};
    const GdkRGBA colors[4] = {rgba(n.style->borderColors[0]), rgba(n.style->borderColors[1]),
                               rgba(n.style->borderColors[2]), rgba(n.style->borderColors[3])};
    gtk_snapshot_append_border(s, &outline, widths, colors);
  }
  if (fade) gtk_snapshot_pop(s);
  gtk_snapshot_restore(s);
}

void GtkViewSurface::State::snapshot(GtkSnapshot* s) {
  bool animating = false;
  if (root) {
    if (!drewFirstFrame) {
      // One line when the app's screen first appears: start-up is measured to it.
      drewFirstFrame = true;
      SystemLog::write("the app's screen is drawn");
    }
    draw(s, *root, animating);
    for (const auto& overlay : root->overlays) draw(s, *overlay, animating);
  }
  for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) {
    gtk_widget_snapshot_child(widget, c, s);
  }
  if (animating && !tick) {
    tick = gtk_widget_add_tick_callback(
        widget,
        [](GtkWidget* w, GdkFrameClock*, gpointer) -> gboolean {
          gtk_widget_queue_draw(w);
          return G_SOURCE_CONTINUE;
        },
        nullptr, nullptr);
  } else if (!animating && tick) {
    gtk_widget_remove_tick_callback(widget, tick);
    tick = 0;
  }
}

void GtkViewSurface::State::placeInputs(const DisplayNode& n, double x, double y) {
  x += n.frame.x;
  y += n.frame.y;
  if (n.kind == DisplayNode::Kind::TextInput) {
    if (auto it = inputs.find(n.tag); it != inputs.end()) {
      it->second.rect = grect(x + n.padding[3], y + n.padding[0], n.frame.width - n.padding[1] - n.padding[3],
                              n.frame.height - n.padding[0] - n.padding[2]);
    }
  }
  if (n.kind == DisplayNode::Kind::ScrollView) {
    const Point o = offsetOf(n);
    x -= o.x;
    y -= o.y;
  }
  for (const auto& c : n.children) placeInputs(*c, x, y);
}

void GtkViewSurface::State::allocate(int width, int height) {
  const Size now{double(width), double(height)};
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
    const GtkAllocation a = {int(std::lround(in.rect.origin.x)), int(std::lround(in.rect.origin.y)),
                             std::max(1, int(std::lround(in.rect.size.width))),
                             std::max(1, int(std::lround(in.rect.size.height)))};
    int min = 0, nat = 0;
    gtk_widget_measure(in.widget, GTK_ORIENTATION_HORIZONTAL, -1, &min, &nat, nullptr, nullptr);
    gtk_widget_measure(in.widget, GTK_ORIENTATION_VERTICAL, a.width, &min, &nat, nullptr, nullptr);
    gtk_widget_size_allocate(in.widget, &a, -1);
  }
}

namespace {

std::string editableText(const InputWidget& in) {
  if (!in.multiline) return gtk_editable_get_text(GTK_EDITABLE(in.widget));
  GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(in.widget));
  GtkTextIter s, e;
  gtk_text_buffer_get_bounds(b, &s, &e);
  gchar* t = gtk_text_buffer_get_text(b, &s, &e, FALSE);
  std::string out(t);
  g_free(t);
  return out;
}

struct InputRef {
  GtkViewSurface::State* state;
  int tag;
};

}  // namespace

void GtkViewSurface::State::syncInputs() {
  std::unordered_set<int> seen;
  std::function<void(const DisplayNode&)> walk = [&](const DisplayNode& n) {
    if (n.kind == DisplayNode::Kind::TextInput && n.input) {
      seen.insert(n.tag);
      auto [it, fresh] = inputs.try_emplace(n.tag);
      InputWidget& in = it->second;
      if (fresh) {
        in.multiline = n.input->multiline;
        auto* ref = new InputRef{this, n.tag};
        auto changed = +[](gpointer, gpointer data) {
          auto* r = static_cast<InputRef*>(data);
          InputWidget& w = r->state->inputs[r->tag];
          if (w.updating) return;
          ++w.sent;
          if (auto* d = r->state->delegate()) d->surfaceTextChanged(r->tag, editableText(w));
        };
        if (in.multiline) {
          in.widget = gtk_text_view_new();
          gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(in.widget), GTK_WRAP_WORD_CHAR);
          g_signal_connect_data(
              gtk_text_view_get_buffer(GTK_TEXT_VIEW(in.widget)), "changed", G_CALLBACK(changed), ref,
              [](gpointer p, GClosure*) { delete static_cast<InputRef*>(p); }, GConnectFlags(0));
        } else {
          in.widget = gtk_text_new();
          g_signal_connect_data(
              in.widget, "changed", G_CALLBACK(changed), ref,
              [](gpointer p, GClosure*) { delete static_cast<InputRef*>(p); }, GConnectFlags(0));
          g_signal_connect(in.widget, "activate", gcb(+[](GtkText*, gpointer data) {
                             auto* r = static_cast<InputRef*>(data);
                             if (auto* d = r->state->delegate()) d->surfaceSubmitted(r->tag);
                           }),
                           ref);
        }
        GtkEventController* focus = gtk_event_controller_focus_new();
        g_signal_connect(focus, "enter", gcb(+[](GtkEventControllerFocus*, gpointer data) {
                           auto* r = static_cast<InputRef*>(data);
                           if (auto* d = r->state->delegate()) d->surfaceFocusChanged(r->tag, true);
                         }),
                         ref);
        g_signal_connect(focus, "leave", gcb(+[](GtkEventControllerFocus*, gpointer data) {
                           auto* r = static_cast<InputRef*>(data);
                           if (auto* d = r->state->delegate()) d->surfaceFocusChanged(r->tag, false);
                         }),
                         ref);
        gtk_widget_add_controller(in.widget, focus);
        gtk_widget_add_css_class(in.widget, "vexari-text-input");
        gtk_widget_set_parent(in.widget, widget);
      }
      // What the tree says the field holds, unless the person typed since the tree was made.
      const DisplayNode::Input& want = *n.input;
      if (want.eventCount >= in.sent && editableText(in) != want.text) {
        in.updating = true;
        if (in.multiline) {
          gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(in.widget)), want.text.c_str(), -1);
        } else {
          gtk_editable_set_text(GTK_EDITABLE(in.widget), want.text.c_str());
        }
        in.updating = false;
      }
      PangoAttrList* attrs = pango_attr_list_new();
      pango_attr_list_insert(attrs, pango_attr_size_new_absolute(int(want.fontSize * PANGO_SCALE)));
      if (want.textColor) {
        const Color& c = *want.textColor;
        pango_attr_list_insert(attrs, pango_attr_foreground_new(guint16(c.red * 65535), guint16(c.green * 65535),
                                                                guint16(c.blue * 65535)));
      }
      if (in.multiline) {
        gtk_text_view_set_editable(GTK_TEXT_VIEW(in.widget), want.editable);
      } else {
        gtk_text_set_attributes(GTK_TEXT(in.widget), attrs);
        gtk_text_set_placeholder_text(GTK_TEXT(in.widget), want.placeholder.c_str());
        gtk_text_set_visibility(GTK_TEXT(in.widget), !want.secure);
        gtk_editable_set_editable(GTK_EDITABLE(in.widget), want.editable);
      }
      pango_attr_list_unref(attrs);
    }
    for (const auto& c : n.children) walk(*c);
    for (const auto& c : n.overlays) walk(*c);
  };
  if (root) walk(*root);
  for (auto it = inputs.begin(); it != inputs.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    gtk_widget_unparent(it->second.widget);
    it = inputs.erase(it);
  }
}

std::optional<int> GtkViewSurface::State::scrollerFor(Point p, double dx, double dy) {
  if (!root) return std::nullopt;
  for (int tag : scrollViewsAt(*root, p)) {
    const DisplayNode* n = findNode(*root, tag);
    if (!n || !n->style->scrollEnabled) continue;
    const Point o = offsetOf(*n);
    const double maxX = std::max(0.0, n->contentSize.width - n->frame.width);
    const double maxY = std::max(0.0, n->contentSize.height - n->frame.height);
    if ((dy > 0 && o.y < maxY) || (dy < 0 && o.y > 0) || (dx > 0 && o.x < maxX) || (dx < 0 && o.x > 0)) return tag;
  }
  return std::nullopt;
}

void GtkViewSurface::State::scrollBy(int tag, double dx, double dy, ScrollPhase phase) {
  const DisplayNode* n = root ? findNode(*root, tag) : nullptr;
  if (!n) return;
  Point o = offsetOf(*n);
  if (n->style->horizontal && dx == 0) std::swap(dx, dy);  // a vertical wheel moves a horizontal list
  o.x = std::clamp(o.x + dx, 0.0, std::max(0.0, n->contentSize.width - n->frame.width));
  o.y = std::clamp(o.y + dy, 0.0, std::max(0.0, n->contentSize.height - n->frame.height));
  if (n->style->pagingEnabled && phase != ScrollPhase::Scroll) {
    if (n->frame.width > 0) o.x = std::round(o.x / n->frame.width) * n->frame.width;
    if (n->frame.height > 0) o.y = std::round(o.y / n->frame.height) * n->frame.height;
  }
  localOffsets[tag] = {o, g_get_monotonic_time()};
  lastScrollView = tag;
  if (auto* d = delegate()) d->surfaceScrolled(tag, o, phase);
  gtk_widget_queue_allocate(widget);
  gtk_widget_queue_draw(widget);
}

void GtkViewSurface::State::scheduleScrollEnd(int tag) {
  if (auto it = scrollEndTimers.find(tag); it != scrollEndTimers.end()) g_source_remove(it->second);
  auto* ref = new InputRef{this, tag};
  scrollEndTimers[tag] = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kScrollEndDelayMs,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<InputRef*>(data);
        r->state->scrollEndTimers.erase(r->tag);
        r->state->scrollBy(r->tag, 0, 0, ScrollPhase::MomentumEnd);
        return G_SOURCE_REMOVE;
      },
      ref, [](gpointer p) { delete static_cast<InputRef*>(p); });
}

GtkViewSurface::GtkViewSurface(Size size) : s_(std::make_unique<State>()) {
  s_->owner = this;
  s_->size = size;
  s_->widget = GTK_WIDGET(g_object_new(vexari_surface_get_type(), nullptr));
  g_object_ref_sink(s_->widget);
  reinterpret_cast<VexariSurface*>(s_->widget)->state = s_.get();
  gtk_widget_set_hexpand(s_->widget, TRUE);
  gtk_widget_set_vexpand(s_->widget, TRUE);
  gtk_widget_set_focusable(s_->widget, TRUE);
  gtk_widget_set_overflow(s_->widget, GTK_OVERFLOW_HIDDEN);
  State* st = s_.get();

  // Presses and touches: touches on the view under them, until a drag turns into a scroll.
  GtkGesture* drag = gtk_gesture_drag_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(drag), GDK_BUTTON_PRIMARY);
  g_signal_connect(drag, "drag-begin", gcb(+[](GtkGestureDrag* g, double x, double y, gpointer data) {
                     auto* st = static_cast<State*>(data);
                     st->ignoringDrag = gtk_widget_pick(st->widget, x, y, GTK_PICK_DEFAULT) != st->widget;
                     if (st->ignoringDrag || !st->root) return;
                     gtk_widget_grab_focus(st->widget);
                     auto hit = hitTest(*st->root, {x, y});
                     if (!hit) return;
                     st->touching = true;
                     st->scrolling = false;
                     st->touchStart = {x, y};
                     st->touchTarget = *hit;
                     const double t = double(gtk_event_controller_get_current_event_time(GTK_EVENT_CONTROLLER(g)));
                     if (auto* d = st->delegate()) {
                       d->surfaceTouches(TouchPhase::Start, {{0, hit->tag, {x, y}, hit->local, t}}, {0});
                     }
                   }),
                   st);
  g_signal_connect(
      drag, "drag-update", gcb(+[](GtkGestureDrag* g, double dx, double dy, gpointer data) {
        auto* st = static_cast<State*>(data);
        if (st->ignoringDrag || !st->root) return;
        const Point at{st->touchStart.x + dx, st->touchStart.y + dy};
        const double t = double(gtk_event_controller_get_current_event_time(GTK_EVENT_CONTROLLER(g)));
        if (!st->scrolling && !st->responderBlocksScroll && std::hypot(dx, dy) > kDragSlop) {
          if (auto tag = st->scrollerFor(st->touchStart, -dx, -dy)) {
            // The scroll takes the touch over: the scripts see it cancelled.
            if (st->touching) {
              if (auto* d = st->delegate()) {
                d->surfaceTouches(TouchPhase::Cancel, {{0, st->touchTarget.tag, at, st->touchTarget.local, t}}, {0});
              }
            }
            st->touching = false;
            st->scrolling = true;
            st->dragScrollView = *tag;
            const DisplayNode* n = findNode(*st->root, *tag);
            st->dragStartOffset = n ? st->offsetOf(*n) : Point{};
            st->scrollBy(*tag, 0, 0, ScrollPhase::BeginDrag);
          }
        }
        if (st->scrolling) {
          const DisplayNode* n = findNode(*st->root, st->dragScrollView);
          if (!n) return;
          const Point now = st->offsetOf(*n);
          st->scrollBy(st->dragScrollView, st->dragStartOffset.x - dx - now.x, st->dragStartOffset.y - dy - now.y,
                       ScrollPhase::Scroll);
        } else if (st->touching) {
          const Point local{st->touchTarget.local.x + dx, st->touchTarget.local.y + dy};
          if (auto* d = st->delegate()) {
            d->surfaceTouches(TouchPhase::Move, {{0, st->touchTarget.tag, at, local, t}}, {0});
          }
        }
      }),
      st);
  g_signal_connect(drag, "drag-end", gcb(+[](GtkGestureDrag* g, double dx, double dy, gpointer data) {
                     auto* st = static_cast<State*>(data);
                     if (st->ignoringDrag) return;
                     const Point at{st->touchStart.x + dx, st->touchStart.y + dy};
                     const double t = double(gtk_event_controller_get_current_event_time(GTK_EVENT_CONTROLLER(g)));
                     if (st->scrolling) {
                       st->scrollBy(st->dragScrollView, 0, 0, ScrollPhase::EndDrag);
                       st->scrollBy(st->dragScrollView, 0, 0, ScrollPhase::MomentumEnd);
                     } else if (st->touching) {
                       const Point local{st->touchTarget.local.x + dx, st->touchTarget.local.y + dy};
                       if (auto* d = st->delegate()) {
                         d->surfaceTouches(TouchPhase::End, {{0, st->touchTarget.tag, at, local, t}}, {0});
                       }
                     }
                     st->touching = st->scrolling = false;
                   }),
                   st);
  g_signal_connect(drag, "cancel", gcb(+[](GtkGesture*, GdkEventSequence*, gpointer data) {
                     auto* st = static_cast<State*>(data);
                     if (st->touching) {
                       if (auto* d = st->delegate()) {
                         d->surfaceTouches(TouchPhase::Cancel,
                                           {{0, st->touchTarget.tag, st->touchStart, st->touchTarget.local, 0}}, {0});
                       }
                     }
                     st->touching = st->scrolling = false;
                   }),
                   st);
  gtk_widget_add_controller(s_->widget, GTK_EVENT_CONTROLLER(drag));

  GtkEventController* motion = gtk_event_controller_motion_new();
  g_signal_connect(motion, "motion", gcb(+[](GtkEventControllerMotion*, double x, double y, gpointer data) {
                     static_cast<State*>(data)->pointer = {x, y};
                   }),
                   st);
  gtk_widget_add_controller(s_->widget, motion);

  // The wheel (and a touchpad's two-finger scroll).
  GtkEventController* wheel = gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_BOTH_AXES);
  g_signal_connect(wheel, "scroll",
                   gcb(+[](GtkEventControllerScroll* c, double dx, double dy, gpointer data) -> gboolean {
                     auto* st = static_cast<State*>(data);
                     if (gtk_event_controller_scroll_get_unit(c) == GDK_SCROLL_UNIT_WHEEL) {
                       dx *= kWheelStep;
                       dy *= kWheelStep;
                     }
                     auto tag = st->scrollerFor(st->pointer, dx, dy);
                     if (!tag) {
                       // A horizontal list under a vertical wheel.
                       tag = st->scrollerFor(st->pointer, dy, 0);
                       if (!tag) return FALSE;
                     }
                     st->scrollBy(*tag, dx, dy, ScrollPhase::Scroll);
                     st->scheduleScrollEnd(*tag);
                     return TRUE;
                   }),
                   st);
  gtk_widget_add_controller(s_->widget, wheel);

  // Keys scroll the scroll view last used (or the first one on the screen).
  GtkEventController* keys = gtk_event_controller_key_new();
  g_signal_connect(keys, "key-pressed",
                   gcb(+[](GtkEventControllerKey*, guint key, guint, GdkModifierType, gpointer data) -> gboolean {
                     auto* st = static_cast<State*>(data);
                     if (!st->root) return FALSE;
                     int tag = st->lastScrollView;
                     const DisplayNode* n = tag ? findNode(*st->root, tag) : nullptr;
                     if (!n) {
                       std::function<const DisplayNode*(const DisplayNode&)> first =
                           [&](const DisplayNode& x) -> const DisplayNode* {
                         if (x.kind == DisplayNode::Kind::ScrollView) return &x;
                         for (const auto& c : x.children) {
                           if (auto* f = first(*c)) return f;
                         }
                         return nullptr;
                       };
                       n = first(*st->root);
                     }
                     if (!n) return FALSE;
                     const double page =
                         std::max(kKeyStep, (n->style->horizontal ? n->frame.width : n->frame.height) - kKeyStep);
                     double d = 0;
                     switch (key) {
                       case GDK_KEY_Down:
                       case GDK_KEY_Right:
                         d = kKeyStep;
                         break;
                       case GDK_KEY_Up:
                       case GDK_KEY_Left:
                         d = -kKeyStep;
                         break;
                       case GDK_KEY_Page_Down:
                       case GDK_KEY_space:
                         d = page;
                         break;
                       case GDK_KEY_Page_Up:
                         d = -page;
                         break;
                       case GDK_KEY_Home:
                         d = -1e12;
                         break;
                       case GDK_KEY_End:
                         d = 1e12;
                         break;
                       default:
                         return FALSE;
                     }
                     if (n->style->horizontal)
                       st->scrollBy(n->tag, d, 0, ScrollPhase::Scroll);
                     else
                       st->scrollBy(n->tag, 0, d, ScrollPhase::Scroll);
                     st->scheduleScrollEnd(n->tag);
                     return TRUE;
                   }),
                   st);
  gtk_widget_add_controller(s_->widget, keys);
}

GtkViewSurface::~GtkViewSurface() {
  for (auto& [tag, id] : s_->scrollEndTimers) g_source_remove(id);
  if (s_->tick) gtk_widget_remove_tick_callback(s_->widget, s_->tick);
  for (auto& [bitmap, entry] : s_->textures) g_object_unref(entry.second);
  reinterpret_cast<VexariSurface*>(s_->widget)->state = nullptr;
  for (auto& [tag, in] : s_->inputs) gtk_widget_unparent(in.widget);
  s_->inputs.clear();
  if (GtkWidget* parent = gtk_widget_get_parent(s_->widget)) {
    if (GTK_IS_BOX(parent)) gtk_box_remove(GTK_BOX(parent), s_->widget);
  }
  g_object_unref(s_->widget);
}

void GtkViewSurface::present(std::shared_ptr<const DisplayNode> root) {
  s_->root = std::move(root);
  // Offsets moved here stay until the tree shows them, or for half a second at most.
  const gint64 now = g_get_monotonic_time();
  for (auto it = s_->localOffsets.begin(); it != s_->localOffsets.end();) {
    const DisplayNode* n = s_->root ? findNode(*s_->root, it->first) : nullptr;
    if (!n || n->contentOffset == it->second.first || now - it->second.second > 500000) {
      it = s_->localOffsets.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = s_->textures.begin(); it != s_->textures.end();) {
    if (it->second.first.expired()) {
      g_object_unref(it->second.second);
      it = s_->textures.erase(it);
    } else {
      ++it;
    }
  }
  s_->syncInputs();
  gtk_widget_queue_allocate(s_->widget);
  gtk_widget_queue_draw(s_->widget);
}

std::shared_ptr<const DisplayNode> GtkViewSurface::presented() const {
  return s_->root;
}

Size GtkViewSurface::size() const {
  return s_->size;
}

void GtkViewSurface::focus(int tag) {
  if (auto it = s_->inputs.find(tag); it != s_->inputs.end()) gtk_widget_grab_focus(it->second.widget);
}

void GtkViewSurface::blur(int tag) {
  auto it = s_->inputs.find(tag);
  if (it != s_->inputs.end() && gtk_widget_has_focus(it->second.widget)) gtk_widget_grab_focus(s_->widget);
}

GtkWidget* GtkViewSurface::widget() const {
  return s_->widget;
}

void GtkViewSurface::setJSResponder(bool blockNativeResponder) {
  s_->responderBlocksScroll = blockNativeResponder;
}

void GtkViewSurface::clearJSResponder() {
  s_->responderBlocksScroll = false;
}

}  // namespace vexari::platform
