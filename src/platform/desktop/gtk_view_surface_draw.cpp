// GtkViewSurface's drawing: a display node and its children as GtkSnapshot nodes.
#include <cmath>
#include <mutex>

#include "platform/desktop/gtk_view_surface_state.h"
#include "platform/foundation/system_log.h"
#include "platform/graphics/text_layout.h"

namespace vexari::platform {

// Radii are ordered top-left, top-right, bottom-right, bottom-left; insets are top, right, bottom,
// left. An inset moves the rectangle inward and shrinks each radius by the insets beside it, which
// gives the inner edge of a border. Example: a 100x40 box with all radii 30 and no inset has each
// vertical pair summing to 60 > 40, so f = 40/60 and every radius becomes 20.
GskRoundedRect rounded(double w, double h, const std::array<double, 4>& radii, double inset,
                       const std::array<double, 4>* insets) {
  // Radii larger than the box are scaled down together, as CSS does.
  double top = insets ? (*insets)[0] : inset, right = insets ? (*insets)[1] : inset;
  double bottom = insets ? (*insets)[2] : inset, left = insets ? (*insets)[3] : inset;
  // The box is clamped at zero size when the insets are wider than it.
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

namespace {

// Only PangoTextLayout text is drawn; any other layout type draws nothing. The layout starts at
// the left and top padding.
void drawText(GtkSnapshot* s, const DisplayNode& n) {
  auto* layout = dynamic_cast<const PangoTextLayout*>(n.text.get());
  if (layout == nullptr) return;
  gtk_snapshot_save(s);
  graphene_point_t at = GRAPHENE_POINT_INIT(float(n.padding[3]), float(n.padding[0]));
  gtk_snapshot_translate(s, &at);
  const GdkRGBA black = {0, 0, 0, 1};
  // The text engine's shared lock is held while the Pango layout is read into the snapshot.
  std::lock_guard lock(TextLayoutEngine::shared().lock());
  gtk_snapshot_append_layout(s, layout->pangoLayout(), &black);
  gtk_snapshot_restore(s);
}

// The track is a pill with radius h/2. The thumb has diameter h−4 and is inset 2 px, at the right
// edge when on. Example: a 51x31 switch gives d = 27 and an on-thumb at x = 51 − 27 − 2 = 22.
void drawSwitch(GtkSnapshot* s, const DisplayNode& n) {
  const double w = n.frame.width, h = n.frame.height;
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
  // The shadow is offset 1 px down with a 2 px blur and no spread.
  gtk_snapshot_append_outset_shadow(s, &thumb, &shade, 0, 1, 0, 2);
  const GdkRGBA thumbColor = rgba(n.style->thumbTintColor.value_or(Color::white()));
  gtk_snapshot_push_rounded_clip(s, &thumb);
  gtk_snapshot_append_color(s, &thumbColor, &thumb.bounds);
  gtk_snapshot_pop(s);
}

// Twelve spokes; the bright one goes round once a second.
void drawActivityIndicator(GtkSnapshot* s, const DisplayNode& n) {
  // The diameter is 37 for large and 20 otherwise. phase is the millisecond within the current
  // second scaled to 0–11: at 500 ms it is 6.
  const double size = n.style->large ? 37 : 20;
  const double cxm = n.frame.width / 2, cym = n.frame.height / 2;
  const int phase = int((g_get_monotonic_time() / 1000 % 1000) * 12 / 1000);
  const Color c = n.style->color.value_or(Color{0.6, 0.6, 0.6, 1});
  for (int i = 0; i < 12; ++i) {
    gtk_snapshot_save(s);
    graphene_point_t centre = GRAPHENE_POINT_INIT(float(cxm), float(cym));
    gtk_snapshot_translate(s, &centre);
    gtk_snapshot_rotate(s, float(i * 30));
    const double len = size * 0.28, thick = std::max(2.0, size * 0.09);
    GskRoundedRect spoke = rounded(thick, len, {thick / 2, thick / 2, thick / 2, thick / 2});
    // The spoke hangs from the circle's edge toward the centre. For size 20 that is y from −10 to
    // −4.4, with a thickness of 2.
    gsk_rounded_rect_offset(&spoke, float(-thick / 2), float(-size / 2));
    Color sc = c;
    // The spoke one step before phase gets (11)/11, which is full alpha. The spoke at phase gets
    // 0.25, and the rest fade in between going round.
    sc.alpha *= 0.25 + 0.75 * (((i - phase + 12) % 12) / 11.0);
    const GdkRGBA spokeColor = rgba(sc);
    gtk_snapshot_push_rounded_clip(s, &spoke);
    gtk_snapshot_append_color(s, &spokeColor, &spoke.bounds);
    gtk_snapshot_pop(s);
    gtk_snapshot_restore(s);
  }
}

// Where an image of iw x ih goes in the content box (cx, cy, cw, ch) by its resize mode
// (Repeat tiles from the box's corner, drawn by the caller).
graphene_rect_t imageRect(ResizeMode mode, double cx, double cy, double cw, double ch, double iw, double ih) {
  // Contain fits the whole image, Cover fills the box, and Center fits like Contain but never
  // enlarges. Example: a 200x100 box with a 400x400 image gives k = 0.25 (100x100 at x+50) for
  // Contain and Center, and k = 0.5 (200x200 at y−50) for Cover. Repeat returns an empty rectangle
  // here.
  switch (mode) {
    case ResizeMode::Stretch:
      return grect(cx, cy, cw, ch);
    case ResizeMode::Contain:
    case ResizeMode::Center:
    case ResizeMode::Cover: {
      double k = mode == ResizeMode::Cover ? std::max(cw / iw, ch / ih) : std::min(cw / iw, ch / ih);
      if (mode == ResizeMode::Center) k = std::min(1.0, k);
      return grect(cx + (cw - iw * k) / 2, cy + (ch - ih * k) / 2, iw * k, ih * k);
    }
    case ResizeMode::Repeat:
      break;
  }
  return grect(0, 0, 0, 0);
}

// Every pixel takes the tint's colour and keeps its own alpha.
void pushTint(GtkSnapshot* s, const Color& tint) {
  graphene_matrix_t m;
  // Zeros put no source colour into red, green or blue, and the final 1 copies alpha to alpha. The
  // offset below then supplies the tint's colour.
  const float v[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  graphene_matrix_init_from_float(&m, v);
  graphene_vec4_t off;
  graphene_vec4_init(&off, float(tint.red), float(tint.green), float(tint.blue), 0);
  gtk_snapshot_push_color_matrix(s, &m, &off);
}

// The node's transform, about its centre.
void applyTransform(GtkSnapshot* s, const DisplayNode& n) {
  // Moving to the centre before the matrix and back after makes its rotation and scale turn about
  // the node's centre rather than its top-left corner.
  const double w = n.frame.width, h = n.frame.height;
  graphene_point_t centre = GRAPHENE_POINT_INIT(float(w / 2), float(h / 2));
  gtk_snapshot_translate(s, &centre);
  graphene_matrix_t m;
  graphene_matrix_init_from_2d(&m, n.style->transform.a, n.style->transform.b, n.style->transform.c,
                               n.style->transform.d, n.style->transform.tx, n.style->transform.ty);
  g_autoptr(GskTransform) t = gsk_transform_matrix(nullptr, &m);
  gtk_snapshot_transform(s, t);
  graphene_point_t back = GRAPHENE_POINT_INIT(float(-w / 2), float(-h / 2));
  gtk_snapshot_translate(s, &back);
}

// A paintable's invalidate-* handler, connected swapped: its data, the surface widget, comes first.
void queueRedraw(GtkWidget* widget, GdkPaintable*) {
  gtk_widget_queue_draw(widget);
}

// While something animates, the widget draws again at every frame.
gboolean redrawEveryFrame(GtkWidget* widget, GdkFrameClock*, gpointer) {
  gtk_widget_queue_draw(widget);
  return G_SOURCE_CONTINUE;
}

void drawBorder(GtkSnapshot* s, const DisplayNode& n, const GskRoundedRect& outline) {
  const auto& bw = n.borderWidths;
  // With every width zero the node has no border, and nothing is appended.
  if (bw[0] <= 0 && bw[1] <= 0 && bw[2] <= 0 && bw[3] <= 0) return;
  const float widths[4] = {float(bw[0]), float(bw[1]), float(bw[2]), float(bw[3])};
  const GdkRGBA colors[4] = {rgba(n.style->borderColors[0]), rgba(n.style->borderColors[1]),
                             rgba(n.style->borderColors[2]), rgba(n.style->borderColors[3])};
  gtk_snapshot_append_border(s, &outline, widths, colors);
}

}  // namespace

// The cache is keyed by the bitmap's address. The weak_ptr tells a live entry from one whose
// bitmap died and whose address may have been reused; such an entry is released and rebuilt.
GdkTexture* GtkViewSurface::State::texture(const std::shared_ptr<const Bitmap>& b) {
  auto it = textures.find(b.get());
  if (it != textures.end() && !it->second.first.expired()) return it->second.second;
  if (it != textures.end()) {
    g_object_unref(it->second.second);
    textures.erase(it);
  }
  // The texture keeps the bitmap alive for as long as it holds its pixels.
  auto* keep = new std::shared_ptr<const Bitmap>(b);
  // The free function deletes the heap copy of the shared_ptr, so the bitmap's pixels live until
  // the texture's bytes are dropped.
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
      b->pixels(), gsize(b->stride()) * gsize(b->height()),
      [](gpointer p) { delete static_cast<std::shared_ptr<const Bitmap>*>(p); }, keep);
  // The pixels are read as 8-bit RGBA, with b->stride() bytes per row and stride × height bytes in
  // all.
  GdkTexture* t = gdk_memory_texture_new(b->width(), b->height(), GDK_MEMORY_R8G8B8A8, bytes, gsize(b->stride()));
  // The cache owns this texture's reference. present() or the destructor unrefs it, and the caller
  // must not.
  textures[b.get()] = {b, t};
  return t;
}

void GtkViewSurface::State::drawImage(GtkSnapshot* s, const DisplayNode& n) {
  if (!n.image) return;
  const double w = n.frame.width, h = n.frame.height;
  GdkTexture* t = texture(n.image);
  const double iw = n.image->width(), ih = n.image->height();
  const double cx = n.borderWidths[3], cy = n.borderWidths[0];
  // The content box is the frame inside the four border widths.
  const double cw = w - n.borderWidths[1] - n.borderWidths[3], ch = h - n.borderWidths[0] - n.borderWidths[2];
  // It returns before any push so the snapshot stack stays balanced. A zero-sized image or content
  // box draws nothing.
  if (cw <= 0 || ch <= 0 || iw <= 0 || ih <= 0) return;
  // The clip is the border's inner edge: the radii are inset by the border widths.
  GskRoundedRect clip = rounded(w, h, n.style->borderRadii, 0, &n.borderWidths);
  gtk_snapshot_push_rounded_clip(s, &clip);
  if (n.style->tintColor) pushTint(s, *n.style->tintColor);
  if (n.style->resizeMode == ResizeMode::Repeat) {
    graphene_rect_t bounds = grect(cx, cy, cw, ch), tile = grect(cx, cy, iw, ih);
    // One tile of the image's own size sits at the content box's corner and repeats over the box.
    gtk_snapshot_push_repeat(s, &bounds, &tile);
    gtk_snapshot_append_texture(s, t, &tile);
    gtk_snapshot_pop(s);
  } else {
    const graphene_rect_t r = imageRect(n.style->resizeMode, cx, cy, cw, ch, iw, ih);
    gtk_snapshot_append_texture(s, t, &r);
  }
  // The pops mirror the pushes: the tint, if any, comes off first, then the rounded clip.
  if (n.style->tintColor) gtk_snapshot_pop(s);
  gtk_snapshot_pop(s);
}

// Nothing is drawn until the native object has a paintable. Stretch and any other unmatched mode
// fill the view; Center uses the picture's own size, which may be larger than the view and is cut
// by the clip.
void GtkViewSurface::State::drawNative(GtkSnapshot* s, const DisplayNode& n) {
  auto* p = n.native ? static_cast<GdkPaintable*>(n.native->paintable()) : nullptr;
  if (p == nullptr) return;
  const double w = n.frame.width, h = n.frame.height;
  // A player's picture changes without a new snapshot: its paintable says when, and the
  // surface draws again then (one connection per paintable and widget, gone with either).
  if (g_signal_handler_find(p, GSignalMatchType(G_SIGNAL_MATCH_FUNC | G_SIGNAL_MATCH_DATA), 0, 0, nullptr,
                            reinterpret_cast<gpointer>(queueRedraw), widget) == 0) {
    g_signal_connect_object(p, "invalidate-contents", G_CALLBACK(queueRedraw), widget, G_CONNECT_SWAPPED);
    g_signal_connect_object(p, "invalidate-size", G_CALLBACK(queueRedraw), widget, G_CONNECT_SWAPPED);
  }
  const double iw = gdk_paintable_get_intrinsic_width(p), ih = gdk_paintable_get_intrinsic_height(p);
  if (iw <= 0 || ih <= 0 || w <= 0 || h <= 0) return;
  // The picture in the view as its resize mode says, clipped to the view.
  double dw = w, dh = h;
  switch (n.style->resizeMode) {
    case ResizeMode::Contain:
    case ResizeMode::Cover: {
      const double k = n.style->resizeMode == ResizeMode::Cover ? std::max(w / iw, h / ih) : std::min(w / iw, h / ih);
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
  // The picture is centred. Example: a 320x240 view with 1920x1080 video in Contain gives k = 1/6,
  // drawn 320x180 at y = 30.
  graphene_point_t at = GRAPHENE_POINT_INIT(float((w - dw) / 2), float((h - dh) / 2));
  gtk_snapshot_translate(s, &at);
  gdk_paintable_snapshot(p, s, dw, dh);
  const int scale = gtk_widget_get_scale_factor(widget);
  // The drawn size is reported in device pixels, rounded up: 320.4 points at scale 2 becomes 641.
  n.native->drawnAt(int(std::ceil(dw * scale)), int(std::ceil(dh * scale)));
  gtk_snapshot_restore(s);
  gtk_snapshot_pop(s);
}

void GtkViewSurface::State::drawContent(GtkSnapshot* s, const DisplayNode& n, bool& animating) {
  switch (n.kind) {
    case DisplayNode::Kind::Text:
      drawText(s, n);
      break;
    case DisplayNode::Kind::Image:
      drawImage(s, n);
      break;
    case DisplayNode::Kind::Switch:
      drawSwitch(s, n);
      break;
    case DisplayNode::Kind::ActivityIndicator:
      // A stopped indicator draws nothing and does not set animating, so it costs no frame clock
      // ticks.
      if (!n.style->animating) break;
      animating = true;
      drawActivityIndicator(s, n);
      break;
    case DisplayNode::Kind::Native:
      drawNative(s, n);
      break;
    default:
      break;
  }
}

// The shadow is appended before the background so it lies beneath it. An outset shadow shows only
// outside the outline. A background with zero alpha is skipped.
void GtkViewSurface::State::drawBackground(GtkSnapshot* s, const DisplayNode& n, const GskRoundedRect& outline) {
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
}

void GtkViewSurface::State::drawChildren(GtkSnapshot* s, const DisplayNode& n, bool& animating) {
  if (n.children.empty()) return;
  const bool isScroll = n.kind == DisplayNode::Kind::ScrollView;
  // Scroll views always clip their children; other nodes clip only when clipsToBounds is set. The
  // clip is the inner edge of the border.
  const bool clip = n.style->clipsToBounds || isScroll;
  if (clip) {
    GskRoundedRect inner = rounded(n.frame.width, n.frame.height, n.style->borderRadii, 0, &n.borderWidths);
    if (anyRadius(n.style->borderRadii))
      gtk_snapshot_push_rounded_clip(s, &inner);
    else
      gtk_snapshot_push_clip(s, &inner.bounds);
  }
  gtk_snapshot_save(s);
  // Children of a scroll view move up and left by its content offset.
  if (isScroll) {
    const Point o = offsetOf(n);
    graphene_point_t by = GRAPHENE_POINT_INIT(float(-o.x), float(-o.y));
    gtk_snapshot_translate(s, &by);
  }
  // Children are drawn in the order drawOrder gives, each through draw(), so the animating flag
  // gathers from the whole subtree.
  for (const DisplayNode* c : drawOrder(n)) draw(s, *c, animating);
  // The translation is restored before the clip is popped, matching the order in which they were
  // pushed.
  gtk_snapshot_restore(s);
  if (clip) gtk_snapshot_pop(s);
}

void GtkViewSurface::State::draw(GtkSnapshot* s, const DisplayNode& n, bool& animating) {
  // A node below 1% opacity is skipped together with all its children.
  if (n.style->opacity < 0.01) return;
  gtk_snapshot_save(s);
  graphene_point_t origin = GRAPHENE_POINT_INIT(float(n.frame.x), float(n.frame.y));
  gtk_snapshot_translate(s, &origin);
  if (!n.style->transform.isIdentity()) applyTransform(s, n);
  const bool fade = n.style->opacity < 1;
  if (fade) gtk_snapshot_push_opacity(s, n.style->opacity);
  const GskRoundedRect outline = rounded(n.frame.width, n.frame.height, n.style->borderRadii);
  drawBackground(s, n, outline);
  drawContent(s, n, animating);
  drawChildren(s, n, animating);
  // The border comes after the children, so content never covers it.
  drawBorder(s, n, outline);
  if (fade) gtk_snapshot_pop(s);
  gtk_snapshot_restore(s);
}

// The root comes first, then its overlays on top of it, then the GTK child widgets (the text
// inputs) above everything drawn.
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
  // Whether this frame drew an animating indicator decides whether the per-frame tick stays.
  animate(animating);
}

// At most one tick callback exists. It is removed at the first frame that drew nothing animating.
void GtkViewSurface::State::animate(bool animating) {
  if (animating && !tick) {
    tick = gtk_widget_add_tick_callback(widget, redrawEveryFrame, nullptr, nullptr);
  } else if (!animating && tick) {
    gtk_widget_remove_tick_callback(widget, tick);
    tick = 0;
  }
}

}  // namespace vexari::platform
