// Text layouts on Pango: a run of styled spans laid out for a width, measured and drawn from
// the same PangoLayout, so that what was measured is what is drawn.
//
// Sizes are in the view tree's units (CSS pixels): a font size of 16 is a 16-unit em, at any
// screen resolution. Fonts come from fontconfig, with its fallback for characters a family
// lacks (Chinese text draws with whatever font has them).
//
// Threads: layout() may be called from any thread. Pango's font map is not safe for
// concurrent use, so every use of it, the drawing of a layout included, holds lock().
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/native_view.h"
#include "platform/base/no_destructor.h"

typedef struct _PangoLayout PangoLayout;
typedef struct _PangoFontMap PangoFontMap;
typedef struct _PangoContext PangoContext;

namespace vexari::platform {

struct TextStyle {
  double fontSize = 14;
  std::string fontFamily;  // "" : the system's sans-serif
  int fontWeight = 400;    // 100 ... 900
  bool italic = false;
  std::optional<Color> color;  // none: black
  std::optional<Color> backgroundColor;
  double lineHeight = 0;     // 0: the font's own
  double letterSpacing = 0;  // extra space after each character
  bool underline = false;
  bool strikethrough = false;
  std::optional<Color> decorationColor;
  bool operator==(const TextStyle&) const = default;
};

struct TextRun {
  std::string text;
  TextStyle style;
  bool operator==(const TextRun&) const = default;
};

struct AttributedText {
  enum class Align { Natural, Left, Center, Right, Justify };
  enum class Ellipsize { Tail, Head, Middle, Clip };
  std::vector<TextRun> runs;
  Align align = Align::Natural;
  int numberOfLines = 0;  // 0: as many as it takes
  Ellipsize ellipsize = Ellipsize::Tail;
  bool operator==(const AttributedText&) const = default;
  std::string plainText() const;
};

class PangoTextLayout : public TextLayout {
 public:
  ~PangoTextLayout() override;
  Size size() const override { return size_; }
  double width() const override { return width_; }
  // The layout to draw. REQUIRES: the caller holds TextLayoutEngine::shared().lock() while it
  // uses it.
  PangoLayout* pangoLayout() const { return layout_; }

 private:
  friend class TextLayoutEngine;
  PangoLayout* layout_ = nullptr;
  Size size_;
  double width_ = 0;
};

class TextLayoutEngine {
 public:
  static TextLayoutEngine& shared();

  // `text` laid out in at most `maxWidth` units (infinity: one paragraph line per line), and
  // at most `maxHeight` (infinity: no limit; ellipsized when numberOfLines asks for it). The
  // layout's size is rounded up to whole units.
  std::shared_ptr<const PangoTextLayout> layout(const AttributedText& text, double maxWidth);

  std::mutex& lock() { return mu_; }

 private:
  friend class NoDestructor<TextLayoutEngine>;
  TextLayoutEngine();
  std::mutex mu_;
  PangoFontMap* fontMap_ = nullptr;
  PangoContext* context_ = nullptr;
};

}  // namespace vexari::platform
