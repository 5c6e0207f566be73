/*
 * Builds PangoLayouts from styled runs on one shared Pango context whose font options turn off
 * metric hinting and glyph-position rounding. layout() joins the run texts, turns each run's style
 * into attributes over its byte range, and sets width, wrapping, alignment and the line limit. It
 * then measures the layout and rounds the size up to whole units. Every Pango call here runs under
 * the engine's mutex, including the release in ~PangoTextLayout.
 */
#include "platform/graphics/text_layout.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/base/no_destructor.h"

namespace vexari::platform {
namespace {

// Maps 0..1, clamped, to Pango's 16-bit channel. For example, 0.5 gives lround(32767.5) = 32768.
guint16 channel(double v) {
  return guint16(std::lround(std::clamp(v, 0.0, 1.0) * 65535));
}

// Sets the attribute's byte range before inserting it; the list then holds the attribute.
void insert(PangoAttrList* list, PangoAttribute* a, guint start, guint end) {
  a->start_index = start;
  a->end_index = end;
  pango_attr_list_insert(list, a);
}

}  // namespace

// Joins the texts in run order, the same string that layout() builds.
std::string AttributedText::plainText() const {
  std::string s;
  for (const auto& r : runs) s += r.text;
  return s;
}

// A layout that was never given a PangoLayout skips the lock. Otherwise the unreference runs under
// the engine's mutex, like every other Pango call in this file.
PangoTextLayout::~PangoTextLayout() {
  if (!layout_) return;
  std::lock_guard lock(TextLayoutEngine::shared().lock());
  g_object_unref(layout_);
}

TextLayoutEngine& TextLayoutEngine::shared() {
  static NoDestructor<TextLayoutEngine> engine;
  return *engine;
}

TextLayoutEngine::TextLayoutEngine() {
  // A font map of our own (not the thread's default), used only under mu_. Metrics are not
  // hinted, so a text's width does not depend on where it is drawn, and sizes are absolute
  // (the tree's units), independent of the resolution.
  fontMap_ = pango_cairo_font_map_new();
  context_ = pango_font_map_create_context(fontMap_);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(context_, options);
  cairo_font_options_destroy(options);
  pango_context_set_round_glyph_positions(context_, FALSE);
}

namespace {

// The attributes of one run of text, over bytes [start, end) of the whole.
void addRunAttributes(PangoAttrList* attrs, const TextStyle& s, guint start, guint end) {
  // pango_attr_font_desc_new copies the description, so it is freed right after. A size below 1
  // becomes 1, and sizes are in Pango units: 16 gives 16*PANGO_SCALE. Weight is clamped to
  // 100..1000.
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, s.fontFamily.empty() ? "sans-serif" : s.fontFamily.c_str());
  pango_font_description_set_absolute_size(font, std::max(1.0, s.fontSize) * PANGO_SCALE);
  pango_font_description_set_weight(font, PangoWeight(std::clamp(s.fontWeight, 100, 1000)));
  pango_font_description_set_style(font, s.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  insert(attrs, pango_attr_font_desc_new(font), start, end);
  pango_font_description_free(font);
  // The alpha attribute is added only when alpha is below 1. A fully transparent background adds
  // nothing.
  const Color c = s.color.value_or(Color{0, 0, 0, 1});
  insert(attrs, pango_attr_foreground_new(channel(c.red), channel(c.green), channel(c.blue)), start, end);
  if (c.alpha < 1) insert(attrs, pango_attr_foreground_alpha_new(channel(c.alpha)), start, end);
  if (s.backgroundColor && s.backgroundColor->alpha > 0) {
    const Color& b = *s.backgroundColor;
    insert(attrs, pango_attr_background_new(channel(b.red), channel(b.green), channel(b.blue)), start, end);
    if (b.alpha < 1) insert(attrs, pango_attr_background_alpha_new(channel(b.alpha)), start, end);
  }
  // Spacing is converted to Pango units and truncated toward zero.
  if (s.letterSpacing != 0)
    insert(attrs, pango_attr_letter_spacing_new(int(s.letterSpacing * PANGO_SCALE)), start, end);
  if (s.underline) insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), start, end);
  if (s.strikethrough) insert(attrs, pango_attr_strikethrough_new(TRUE), start, end);
  if (s.decorationColor) {
    const Color& d = *s.decorationColor;
    if (s.underline)
      insert(attrs, pango_attr_underline_color_new(channel(d.red), channel(d.green), channel(d.blue)), start, end);
    if (s.strikethrough)
      insert(attrs, pango_attr_strikethrough_color_new(channel(d.red), channel(d.green), channel(d.blue)), start, end);
  }
  // A positive lineHeight sets an absolute line height in Pango units; zero keeps the font's own.
  if (s.lineHeight > 0) insert(attrs, pango_attr_line_height_new_absolute(int(s.lineHeight * PANGO_SCALE)), start, end);
}

// Alignment, and the line limit with its ellipsis (which needs a width).
void setParagraph(PangoLayout* layout, const AttributedText& text, bool bounded) {
  // Wraps at words, and falls back to characters when a word alone is wider than the line.
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  switch (text.align) {
    case AttributedText::Align::Center:
      pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
      break;
    case AttributedText::Align::Right:
      pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
      break;
    case AttributedText::Align::Justify:
      pango_layout_set_justify(layout, TRUE);
      break;
    // Natural and Left both take this branch and follow the text's own direction.
    default:
      pango_layout_set_auto_dir(layout, TRUE);
      break;
  }
  if (text.numberOfLines <= 0) return;
  // A negative height caps each paragraph at that many lines, so -3 means three lines. Pango
  // applies the cap only while ellipsizing.
  pango_layout_set_height(layout, -text.numberOfLines);
  PangoEllipsizeMode mode = PANGO_ELLIPSIZE_END;
  if (text.ellipsize == AttributedText::Ellipsize::Head) mode = PANGO_ELLIPSIZE_START;
  if (text.ellipsize == AttributedText::Ellipsize::Middle) mode = PANGO_ELLIPSIZE_MIDDLE;
  if (text.ellipsize == AttributedText::Ellipsize::Clip) mode = PANGO_ELLIPSIZE_NONE;
  // Without a width Pango cannot ellipsize; one line is then as wide as it is.
  if (bounded) pango_layout_set_ellipsize(layout, mode);
}

// The height of the layout's first `lines` lines.
double heightOfLines(PangoLayout* layout, int lines) {
  // The do-while always counts the first line. bottom ends as the y1 of the last line visited, so
  // lines=2 gives the bottom of the second line.
  PangoLayoutIter* it = pango_layout_get_iter(layout);
  int counted = 0;
  int bottom = 0;
  do {
    int y0 = 0, y1 = 0;
    pango_layout_iter_get_line_yrange(it, &y0, &y1);
    bottom = y1;
  } while (++counted < lines && pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
  return double(bottom) / PANGO_SCALE;
}

}  // namespace

// Runs entirely under mu_. start and end are byte offsets because Pango indexes bytes, and runs
// with empty text get no attributes.
std::shared_ptr<const PangoTextLayout> TextLayoutEngine::layout(const AttributedText& text, double maxWidth) {
  std::lock_guard lock(mu_);
  PangoLayout* layout = pango_layout_new(context_);
  std::string all;
  PangoAttrList* attrs = pango_attr_list_new();
  for (const auto& run : text.runs) {
    const guint start = guint(all.size());
    all += run.text;
    const guint end = guint(all.size());
    if (start != end) addRunAttributes(attrs, run.style, start, end);
  }
  pango_layout_set_text(layout, all.c_str(), int(all.size()));
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);
  // NaN, infinity and negative widths mean unbounded. No width is set, so there is no wrapping and
  // no ellipsis.
  const bool bounded = std::isfinite(maxWidth) && maxWidth >= 0;
  if (bounded) pango_layout_set_width(layout, int(std::floor(maxWidth * PANGO_SCALE)));
  setParagraph(layout, text, bounded);

  int w = 0, h = 0;
  pango_layout_get_size(layout, &w, &h);
  double height = double(h) / PANGO_SCALE;
  // Clipped (or unbounded) text: the height of its first numberOfLines lines.
  if (text.numberOfLines > 0 && pango_layout_get_line_count(layout) > text.numberOfLines) {
    height = heightOfLines(layout, text.numberOfLines);
  }
  if (all.empty()) w = 0, height = 0;  // nothing to show takes no room
  auto out = std::shared_ptr<PangoTextLayout>(new PangoTextLayout());
  out->layout_ = layout;
  // The 1e-6 slack stops float noise from adding a unit: 20.0000001 gives 20, while 20.4 gives 21.
  out->size_ = {std::ceil(double(w) / PANGO_SCALE - 1e-6), std::ceil(height - 1e-6)};
  // When bounded this is maxWidth, not the measured width; otherwise it is the rounded measured
  // width.
  out->width_ = bounded ? maxWidth : out->size_.width;
  return out;
}

}  // namespace vexari::platform
