// The shadow tree without a display: props to frames through Yoga, onLayout events, the
// measuring methods, children management, text measured by Pango, and the snapshots a
// surface is handed.
#include <gtest/gtest.h>

#include <cmath>

#include "runtime/ui/ui_test_harness.h"

using namespace vexari;
using platform::Rect;
using script_bridge::Value;

namespace {

Value style(Value s) {
  s["onLayout"] = true;
  return s;
}

// One child in a root-sized container, and the frame it gets.
struct LayoutCase {
  const char* what;
  Value container;
  Value child;
  Rect expected;
};

TEST(UILayout, StylesBecomeFramesReportedThroughOnLayout) {
  const LayoutCase cases[] = {
      {"percent width and height",
       {{"width", 200}, {"height", 100}},
       {{"width", "50%"}, {"height", "25%"}},
       {0, 0, 100, 25}},
      {"aspectRatio from width",
       {{"width", 200}, {"height", 300}},
       {{"width", 120}, {"aspectRatio", 1.5}},
       {0, 0, 120, 80}},
      {"absolute from right and bottom",
       {{"width", 200}, {"height", 100}},
       {{"position", "absolute"}, {"right", 10}, {"bottom", 5}, {"width", 20}, {"height", 30}},
       {170, 65, 20, 30}},
      {"padding and margin",
       {{"width", 200}, {"height", 100}, {"padding", 10}},
       {{"marginLeft", 5}, {"marginTop", "10%"}, {"height", 10}},
       {15, 28, 175, 10}},  // % of the inner width
      {"centred both ways",
       {{"width", 200}, {"height", 100}, {"justifyContent", "center"}, {"alignItems", "center"}},
       {{"width", 40}, {"height", 20}},
       {80, 40, 40, 20}},
      {"min and max",
       {{"width", 200}, {"height", 100}, {"flexDirection", "row"}},
       {{"flexGrow", 1}, {"maxWidth", 150}, {"minHeight", 30}, {"alignSelf", "flex-start"}},
       {0, 0, 150, 30}},
      {"start and end insets",
       {{"width", 200}, {"height", 100}},
       {{"position", "absolute"}, {"start", 10}, {"end", 20}, {"top", 0}, {"height", 5}},
       {10, 0, 170, 5}},
      {"border widths take room",
       {{"width", 200}, {"height", 100}, {"borderWidth", 4}, {"borderLeftWidth", 10}},
       {{"height", 10}},
       {10, 4, 186, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vexari::testing::UIHarness h;
    h.batch([&](runtime::ui::UIManager& ui) {
      ui.createView(3, "RCTView", h.root, style(c.child));
      ui.createView(2, "RCTView", h.root, style(c.container));
      ui.setChildren(2, Value::array({3}));
      ui.setChildren(h.root, Value::array({2}));
    });
    auto layouts = h.layouts();
    ASSERT_TRUE(layouts.count(3));
    EXPECT_EQ(layouts[3], c.expected);
  }
}

TEST(UILayout, RowSplitByFlexValuesAndDisplayNoneTakesNoRoom) {
  vexari::testing::UIHarness h({400, 800});
  h.batch([&](runtime::ui::UIManager& ui) {
    ui.createView(2, "RCTView", h.root, style({{"flexDirection", "row"}, {"height", 50}, {"gap", 0}}));
    ui.createView(3, "RCTView", h.root, style({{"flex", 1}, {"backgroundColor", 4294901760.0}}));
    ui.createView(4, "RCTView", h.root, style({{"flex", 2}}));
    ui.createView(5, "RCTView", h.root, style({{"flex", 1}}));
    ui.createView(6, "RCTView", h.root, style({{"flex", 5}, {"display", "none"}}));
    ui.setChildren(2, Value::array({3, 4, 6, 5}));
    ui.setChildren(h.root, Value::array({2}));
  });
  auto l = h.layouts();
  EXPECT_EQ(l[3], (Rect{0, 0, 100, 50}));
  EXPECT_EQ(l[4], (Rect{100, 0, 200, 50}));
  EXPECT_EQ(l[5], (Rect{300, 0, 100, 50}));
  EXPECT_EQ(l[6].width, 0);

  // The surface got a snapshot with the same frames; the hidden view is not drawn.
  auto snap = h.surface->presented();
  ASSERT_TRUE(snap);
  const auto* row = platform::findNode(*snap, 2);
  ASSERT_TRUE(row);
  ASSERT_EQ(row->children.size(), 3u);
  EXPECT_EQ(row->children[0]->frame, (Rect{0, 0, 100, 50}));
  ASSERT_TRUE(row->children[0]->style->backgroundColor);
  EXPECT_EQ(*row->children[0]->style->backgroundColor, (platform::Color{1, 0, 0, 1}));
  EXPECT_EQ(platform::findNode(*snap, 6), nullptr);

  // Nothing changed: no onLayout again. One flex value changed: the three visible views
  // move, and the unchanged subtree is the same object in the next snapshot.
  h.batch([&](runtime::ui::UIManager& ui) { ui.updateView(3, "RCTView", {{"opacity", 0.5}}); });
  EXPECT_TRUE(h.layouts().empty());
  h.batch([&](runtime::ui::UIManager& ui) { ui.updateView(5, "RCTView", {{"flex", 5}}); });
  l = h.layouts();
  EXPECT_EQ(l.size(), 3u);
  EXPECT_EQ(l[5], (Rect{150, 0, 250, 50}));
}

// Numbers no screen has (from a faulty or hostile bundle) are cut to what layout can carry: a
// width past the 32-bit range, or a double past a float's range, would be undefined behaviour
// in the layout engine (the sanitizer builds abort on it).
TEST(UILayout, HugeNumbersAreBoundedNotUndefined) {
  const Value huge[] = {4278190335.0, -4278190335.0, 1e300, -1e300};
  for (const Value& n : huge) {
    SCOPED_TRACE(n.dump());
    vexari::testing::UIHarness h({400, 800});
    h.batch([&](runtime::ui::UIManager& ui) {
      ui.createView(2, "RCTView", h.root,
                    style({{"width", n},
                           {"height", n},
                           {"margin", n},
                           {"padding", n},
                           {"top", n},
                           {"flex", n},
                           {"flexBasis", n},
                           {"aspectRatio", n},
                           {"backgroundColor", n}}));
      ui.createView(3, "RCTText", h.root, {{"fontWeight", n}, {"fontSize", 12}});
      ui.setChildren(h.root, Value::array({2, 3}));
    });
    auto l = h.layouts();
    ASSERT_TRUE(l.count(2));
    EXPECT_TRUE(std::isfinite(l[2].width) && std::isfinite(l[2].height)) << l[2].width << " " << l[2].height;
  }
}

TEST(UILayout, ResizedRootIsLaidOutAgain) {
  vexari::testing::UIHarness h({400, 800});
  h.batch([&](runtime::ui::UIManager& ui) {
    ui.createView(2, "RCTView", h.root, style({{"flex", 1}}));
    ui.setChildren(h.root, Value::array({2}));
  });
  EXPECT_EQ(h.layouts()[2], (Rect{0, 0, 400, 800}));
  h.surface->resize({640, 480});
  EXPECT_EQ(h.layouts()[2], (Rect{0, 0, 640, 480}));
  ASSERT_TRUE(platform::runMainQueueUntil(
      [&] { return h.surface->presented() && h.surface->presented()->frame.width == 640; }));
}

TEST(UILayout, MeasureAnswersFramesInParentRootAndAncestor) {
  vexari::testing::UIHarness h({400, 800});
  h.batch([&](runtime::ui::UIManager& ui) {
    ui.createView(2, "RCTView", h.root, {{"padding", 20}, {"flex", 1}});
    ui.createView(3, "RCTScrollView", h.root, {{"height", 300}, {"overflow", "scroll"}});
    ui.createView(4, "RCTScrollContentView", h.root, Value::object());
    ui.createView(5, "RCTView", h.root, {{"height", 1000}});
    ui.createView(6, "RCTView", h.root, {{"height", 40}, {"marginLeft", 7}});
    ui.setChildren(4, Value::array({5, 6}));
    ui.setChildren(3, Value::array({4}));
    ui.setChildren(2, Value::array({3}));
    ui.setChildren(h.root, Value::array({2}));
  });
  EXPECT_EQ(h.callback([](auto& ui, auto cb) { ui.measure(6, cb); }), Value::array({7, 1000, 353, 40, 27, 1020}));
  EXPECT_EQ(h.callback([](auto& ui, auto cb) { ui.measureLayout(6, 2, nullptr, cb); }),
            Value::array({27, 1020, 353, 40}));

  // Scrolled by 600: the page position follows the content; the frame in the parent does not.
  h.sync([&] { h.ui->tree()->scrollTo(3, {0, 600}); });
  EXPECT_EQ(h.callback([](auto& ui, auto cb) { ui.measureInWindow(6, cb); }), Value::array({27, 420, 353, 40}));
  EXPECT_EQ(h.callback([](auto& ui, auto cb) { ui.measure(6, cb); })[1], 1000);
  // Past the end, the offset stops at the content's end (1040 - 300).
  h.sync([&] { h.ui->tree()->scrollTo(3, {0, 5000}); });
  EXPECT_EQ(h.callback([](auto& ui, auto cb) { ui.measureInWindow(5, cb); })[1], 20 - 740);

  // Not an ancestor: an error in the log, no answer.
  bool answered = false;
  h.sync([&] { h.ui->measureLayout(2, 6, nullptr, script_bridge::Callback::make([&](Value) { answered = true; })); });
  EXPECT_FALSE(answered);
}

TEST(UILayout, ManageChildrenMovesAddsAndRemoves) {
  vexari::testing::UIHarness h;
  h.batch([&](runtime::ui::UIManager& ui) {
    ui.createView(2, "RCTView", h.root, Value::object());
    for (int t : {10, 12, 14, 16}) ui.createView(t, "RCTView", h.root, style({{"height", t}}));
    ui.setChildren(2, Value::array({10, 12, 14}));
    ui.setChildren(h.root, Value::array({2}));
  });
  h.takeCalls();
  // Move 10 to the end, remove 12, add 16 at the front: 16, 14, 10.
  h.batch([&](runtime::ui::UIManager& ui) {
    ui.manageChildren(2, Value::array({0}), Value::array({2}), Value::array({16}), Value::array({0}),
                      Value::array({1}));
  });
  auto l = h.layouts();
  EXPECT_EQ(l[16].y, 0);
  EXPECT_EQ(l[14].y, 16);
  EXPECT_EQ(l[10].y, 30);
  const auto* parent = platform::findNode(*h.surface->presented(), 2);
  ASSERT_EQ(parent->children.size(), 3u);
  EXPECT_EQ(parent->children[0]->tag, 16);
  EXPECT_EQ(parent->children[2]->tag, 10);
  h.sync([&] { EXPECT_EQ(h.ui->tree()->view(12), nullptr); });

  // A view put under its own child would make the tree a loop: refused.
  h.batch([&](runtime::ui::UIManager& ui) { ui.setChildren(16, Value::array({2})); });
  EXPECT_EQ(platform::findNode(*h.surface->presented(), 2)->children.size(), 3u);

  // Indices that do not fit change nothing.
  h.batch([&](runtime::ui::UIManager& ui) {
    ui.manageChildren(2, Value::array(), Value::array(), Value::array(), Value::array(), Value::array({7}));
  });
  EXPECT_EQ(platform::findNode(*h.surface->presented(), 2)->children.size(), 3u);
  h.batch([&](runtime::ui::UIManager& ui) { ui.removeSubviewsFromContainerWithID(2); });
  EXPECT_TRUE(platform::findNode(*h.surface->presented(), 2)->children.empty());
}

// Text with its pieces: the string is assembled from raw texts under nested spans.
void makeText(runtime::ui::UIManager& ui, int root, Value textStyle,
              const std::vector<std::pair<std::string, Value>>& spans) {
  ui.createView(100, "RCTText", root, style(std::move(textStyle)));
  Value kids = Value::array();
  int tag = 102;
  for (const auto& [text, spanStyle] : spans) {
    ui.createView(tag + 1, "RCTRawText", root, {{"text", text}});
    if (spanStyle.is_null()) {
      kids.push_back(tag + 1);
    } else {
      ui.createView(tag, "RCTVirtualText", root, spanStyle);
      ui.setChildren(tag, Value::array({tag + 1}));
      kids.push_back(tag);
    }
    tag += 2;
  }
  ui.setChildren(100, kids);
}

double textHeight(Value textStyle, const std::vector<std::pair<std::string, Value>>& spans, double width = 400) {
  vexari::testing::UIHarness h({width, 800});
  h.batch([&](runtime::ui::UIManager& ui) {
    ui.createView(2, "RCTView", h.root, {{"alignItems", "flex-start"}});
    makeText(ui, h.root, textStyle, spans);
    ui.setChildren(2, Value::array({100}));
    ui.setChildren(h.root, Value::array({2}));
  });
  auto l = h.layouts();
  EXPECT_TRUE(l.count(100));
  return l[100].height;
}

TEST(UILayout, TextIsMeasuredByItsSpansAndWraps) {
  const std::string words = "The quick brown fox jumps over the lazy dog, again and again and again.";
  const double one = textHeight({{"fontSize", 16}}, {{"Hello", nullptr}});
  EXPECT_GT(one, 14);
  EXPECT_LT(one, 30);
  // A larger span makes the line taller; a narrower frame wraps into more lines.
  EXPECT_GT(textHeight({{"fontSize", 16}}, {{"Hello ", nullptr}, {"world", {{"fontSize", 40}}}}), one * 1.8);
  const double wrapped = textHeight({{"fontSize", 16}}, {{words, nullptr}}, 120);
  EXPECT_GT(wrapped, one * 3);
  // numberOfLines keeps that many lines (ellipsized); lineHeight sets each line's height.
  EXPECT_EQ(textHeight({{"fontSize", 16}, {"numberOfLines", 1}}, {{words, nullptr}}, 120), one);
  EXPECT_EQ(textHeight({{"fontSize", 16}, {"numberOfLines", 2}, {"lineHeight", 30}}, {{words, nullptr}}, 120), 60);
  // Chinese text is measured with a font that has it: wider than a replacement box would be.
  vexari::testing::UIHarness h;
  h.batch([&](runtime::ui::UIManager& ui) {
    ui.createView(2, "RCTView", h.root, {{"alignItems", "flex-start"}});
    makeText(ui, h.root, {{"fontSize", 20}}, {{"不支持app图片更换", nullptr}});
    ui.setChildren(2, Value::array({100}));
    ui.setChildren(h.root, Value::array({2}));
  });
  auto l = h.layouts();
  EXPECT_GT(l[100].width, 9 * 15);
  const auto* node = platform::findNode(*h.surface->presented(), 100);
  ASSERT_TRUE(node && node->text);
  EXPECT_EQ(node->text->size().width, l[100].width);  // what was measured is what is drawn
}

TEST(UILayout, TextChangesRelayoutTheText) {
  vexari::testing::UIHarness h({400, 800});
  h.batch([&](runtime::ui::UIManager& ui) {
    ui.createView(2, "RCTView", h.root, {{"alignItems", "flex-start"}});
    makeText(ui, h.root, {{"fontSize", 16}}, {{"Hi", nullptr}});
    ui.setChildren(2, Value::array({100}));
    ui.setChildren(h.root, Value::array({2}));
  });
  const double narrow = h.layouts()[100].width;
  h.batch([&](runtime::ui::UIManager& ui) { ui.updateView(103, "RCTRawText", {{"text", "Hi there, a longer text"}}); });
  EXPECT_GT(h.layouts()[100].width, narrow * 4);
}

}  // namespace
