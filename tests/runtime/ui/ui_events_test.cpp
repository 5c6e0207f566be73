// Input that comes back from a surface, as the scripts receive it: touches with the responder
// protocol's shape, scroll events with their throttle, typed text with its event count, and
// images that load or fail.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/graphics/image_loader.h"
#include "runtime/ui/ui_test_harness.h"

using namespace vexari;
using script_bridge::Value;

namespace {

// Builds the shared screen. The root holds view 2, which has padding 10. View 2 holds view 3
// (height 100), then scroll view 4 (height 200), then text input 7 (height 30). Inside the scroll
// view, content view 5 holds view 6, whose height of 1000 makes the content taller than the
// 200-high viewport.
void screen(vexari::testing::UIHarness& h) {
  h.batch([&](runtime::ui::UIManager& ui) {
    ui.createView(2, "RCTView", h.root, {{"flex", 1}, {"padding", 10}});
    ui.createView(3, "RCTView", h.root, {{"height", 100}, {"backgroundColor", 4278190335.0}});
    ui.createView(4, "RCTScrollView", h.root,
                  {{"height", 200}, {"overflow", "scroll"}, {"onScroll", true}, {"scrollEventThrottle", 0}});
    ui.createView(5, "RCTScrollContentView", h.root, Value::object());
    ui.createView(6, "RCTView", h.root, {{"height", 1000}});
    ui.createView(7, "RCTSinglelineTextInputView", h.root, {{"height", 30}, {"placeholder", "name"}});
    ui.setChildren(5, Value::array({6}));
    ui.setChildren(4, Value::array({5}));
    ui.setChildren(2, Value::array({3, 4, 7}));
    ui.setChildren(h.root, Value::array({2}));
  });
  // Discards the calls produced while building the screen, so each test sees only the calls its
  // own input causes.
  h.takeCalls();
}

TEST(UIEvents, TouchesReachTheScriptsWithTargetsFromTheDrawnTree) {
  vexari::testing::UIHarness h;
  screen(h);
  auto snap = h.surface->presented();
  ASSERT_TRUE(snap);
  // The surface hit-tests what it drew; the point lands on view 3 at (15, 20) in its frame.
  auto hit = platform::hitTest(*snap, {25, 30});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->tag, 3);
  EXPECT_EQ(hit->local, (platform::Point{15, 20}));
  // Scrolled content is hit where it is drawn.
  h.sync([&] { h.ui->tree()->scrollTo(4, {0, 300}); });
  // Drains the main queue so the presented snapshot shows the new scroll offset before it is
  // hit-tested.
  platform::drainMainQueue();
  // Scroll view 4 starts at y 110, after the 10 padding and view 3's height of 100. So y 150 is 40
  // into it, and with the 300 offset that is 340 into the content, which falls inside view 6.
  EXPECT_EQ(platform::hitTest(*h.surface->presented(), {50, 150})->tag, 6);
  EXPECT_EQ(platform::scrollViewsAt(*h.surface->presented(), {50, 150}), std::vector<int>{4});
  // Drops the calls caused by the scroll, so the two checked below are only the touches.
  h.takeCalls();

  // The target, page point and location point in this touch come back as target 3, pageX 25 and
  // locationY 20. The trailing {0} comes back unchanged as the third argument.
  h.surface->delegate()->surfaceTouches(platform::TouchPhase::Start, {{0, 3, {25, 30}, {15, 20}, 1000}}, {0});
  h.surface->delegate()->surfaceTouches(platform::TouchPhase::End, {{0, 3, {26, 31}, {16, 21}, 1100}}, {0});
  auto calls = h.takeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].module, "RCTEventEmitter");
  EXPECT_EQ(calls[0].method, "receiveTouches");
  EXPECT_EQ(calls[0].args[0], "topTouchStart");
  EXPECT_EQ(calls[0].args[1][0]["target"], 3);
  EXPECT_EQ(calls[0].args[1][0]["pageX"], 25);
  EXPECT_EQ(calls[0].args[1][0]["locationY"], 20);
  EXPECT_EQ(calls[0].args[2], Value::array({0}));
  EXPECT_EQ(calls[1].args[0], "topTouchEnd");

  // The script's responder asks that no scroll take its touch, then lets it go.
  h.sync([&] { h.ui->setJSResponder(3, true); });
  // The surface picks up the responder flag through its main queue, so the test polls rather than
  // reading it once.
  ASSERT_TRUE(platform::runMainQueueUntil([&] { return h.surface->responderBlocksNative(); }));
  h.sync([&] { h.ui->clearJSResponder(); });
  ASSERT_TRUE(platform::runMainQueueUntil([&] { return !h.surface->responderBlocksNative(); }));
}

TEST(UIEvents, ScrollEventsCarryOffsetsAndKeepToTheThrottle) {
  vexari::testing::UIHarness h;
  screen(h);
  auto* d = h.surface->delegate().get();
  d->surfaceScrolled(4, {0, 50}, platform::ScrollPhase::Scroll);
  d->surfaceScrolled(4, {0, 5000}, platform::ScrollPhase::Scroll);  // clamped to the end
  d->surfaceScrolled(4, {0, 800}, platform::ScrollPhase::MomentumEnd);
  // With a throttle of 0 every Scroll phase passes. The second offset, 800, is content height 1000
  // less viewport 200, the end that the 5000 request clamps to.
  auto scrolls = h.events("topScroll");
  ASSERT_EQ(scrolls.size(), 2u);
  EXPECT_EQ(scrolls[0][2]["contentOffset"]["y"], 50);
  EXPECT_EQ(scrolls[1][2]["contentOffset"]["y"], 800);
  EXPECT_EQ(scrolls[1][2]["contentSize"]["height"], 1000);
  EXPECT_EQ(scrolls[1][2]["layoutMeasurement"]["height"], 200);
  // The drawn node's own offset must also settle at 800, not only the offset in the event.
  ASSERT_TRUE(platform::runMainQueueUntil(
      [&] { return platform::findNode(*h.surface->presented(), 4)->contentOffset.y == 800; }));

  // A throttle of 10 s lets the first of many events through (in a new screen: the last event
  // above was just now).
  vexari::testing::UIHarness t;
  screen(t);
  t.batch([&](runtime::ui::UIManager& ui) { ui.updateView(4, "RCTScrollView", {{"scrollEventThrottle", 10000}}); });
  t.takeCalls();
  // Sends offsets 10, 20, …, 100 in quick succession. All but the first arrive inside the 10 s
  // window, so only y 10 is reported.
  for (int y = 1; y <= 10; ++y)
    t.surface->delegate()->surfaceScrolled(4, {0, double(y * 10)}, platform::ScrollPhase::Scroll);
  auto throttled = t.events("topScroll");
  ASSERT_EQ(throttled.size(), 1u);
  EXPECT_EQ(throttled[0][2]["contentOffset"]["y"], 10);
}

TEST(UIEvents, TypedTextCountsEventsAndAStaleScriptTextIsIgnored) {
  vexari::testing::UIHarness h;
  screen(h);
  auto* d = h.surface->delegate().get();
  // Focus is asked for by the script, and the surface applies it on the main queue, hence the wait
  // on focusedTag.
  h.sync([&] { h.ui->focus(7); });
  ASSERT_TRUE(platform::runMainQueueUntil([&] { return h.surface->focusedTag() == 7; }));
  // Each native change raises the field's event count, so "a" is sent with count 1 and "ab" with
  // count 2.
  d->surfaceTextChanged(7, "a");
  d->surfaceTextChanged(7, "ab");
  d->surfaceSubmitted(7);
  auto calls = h.takeCalls();
  std::vector<Value> changes;
  bool focused = false, submitted = false;
  // For these calls args[1] is the event name and args[2] its payload. Calls are matched by name
  // because focus, change and submit events share one list.
  for (auto& c : calls) {
    if (c.args[1] == "topChange") changes.push_back(c.args[2]);
    if (c.args[1] == "topFocus") focused = true;
    if (c.args[1] == "topSubmitEditing") submitted = c.args[2]["text"] == "ab";
  }
  EXPECT_TRUE(focused);
  EXPECT_TRUE(submitted);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], (Value{{"text", "a"}, {"eventCount", 1}, {"target", 7}}));
  EXPECT_EQ(changes[1]["eventCount"], 2);

  // The script answers the first change late: its text is older than the field's.
  h.batch([&](runtime::ui::UIManager& ui) { ui.updateView(7, "X", {{"text", "A"}, {"mostRecentEventCount", 1}}); });
  // The script's count of 1 is below the field's 2, so its "A" would overwrite newer typing and
  // the field keeps "ab".
  auto input = platform::findNode(*h.surface->presented(), 7)->input;
  EXPECT_EQ(input->text, "ab");
  // Once the script's count reaches the field's latest, 2, its text "AB" is applied.
  h.batch([&](runtime::ui::UIManager& ui) { ui.updateView(7, "X", {{"text", "AB"}, {"mostRecentEventCount", 2}}); });
  EXPECT_EQ(platform::findNode(*h.surface->presented(), 7)->input->text, "AB");
}

// Computes the CRC-32 that PNG chunks carry, bit by bit and without a table. The mask 0 - (crc &
// 1) is all ones when the low bit is set, so the polynomial is XORed in only then.
unsigned long crc32_of(const char* data, std::size_t n) {
  unsigned long crc = 0xffffffffUL;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= static_cast<unsigned char>(data[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320UL & (0UL - (crc & 1)));
  }
  return crc ^ 0xffffffffUL;
}

std::string writePng(const std::filesystem::path& path, int w, int h) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  gdk_pixbuf_fill(p, 0x00ff00ff);
  EXPECT_TRUE(gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(p);
  return "file://" + path.string();
}

TEST(UIEvents, ImagesLoadOrFailWithinBounds) {
  // The process id in the name keeps parallel runs from sharing or deleting each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("vexari-ui-images-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string good = writePng(dir / "good.png", 30, 20);
  { std::ofstream(dir / "broken.png") << "\x89PNG\r\n\x1a\n not really"; }
  // A PNG header that claims 100000 x 100000 pixels: 40 GB if decoded.
  {
    std::string png = "\x89PNG\r\n\x1a\n";
    const unsigned char ihdr[] = {0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 1, 0x86, 0xa0, 0, 1, 0x86, 0xa0, 8, 6, 0, 0, 0};
    png.append(reinterpret_cast<const char*>(ihdr), sizeof ihdr);
    // The CRC covers the chunk type and its 13 data bytes, 17 bytes in all. It starts at offset
    // 12, after the 8-byte signature and the 4-byte length.
    const unsigned long crc = crc32_of(png.data() + 12, 17);
    // Appends the CRC most significant byte first (shifts 24, 16, 8, 0), the byte order PNG uses.
    for (int s = 24; s >= 0; s -= 8) png += char((crc >> s) & 0xff);
    // The start of the pixel data, where a decoder learns the size and makes its buffer.
    png += std::string("\0\0\0\x02IDAT\x78\x9c\0\0\0\0", 14);
    std::ofstream(dir / "huge.png", std::ios::binary) << png;
  }
  // The size is refused before pixels are made, whatever the rest of the file holds.
  std::ifstream in(dir / "huge.png", std::ios::binary);
  const std::string huge((std::istreambuf_iterator<char>(in)), {});
  // Decodes the file directly, so the refusal is checked apart from any view or event path.
  auto decoded = platform::decodeImage(huge);
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.status().message().find("100000x100000 pixels"), std::string::npos) << decoded.status().message();

  // Pairs each source URI with the event it must raise. A good file, a truncated one, the
  // oversized one, a directory and an unsupported scheme each appear once.
  struct Case {
    std::string uri;
    const char* event;
  } cases[] = {{good, "topLoad"},
               {"file://" + (dir / "broken.png").string(), "topError"},
               {"file://" + (dir / "huge.png").string(), "topError"},
               {"file://" + dir.string(), "topError"},  // a directory
               {"ftp://example.invalid/x.png", "topError"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // A fresh harness per case keeps one image's events from mixing into the next.
    vexari::testing::UIHarness h;
    h.batch([&](runtime::ui::UIManager& ui) {
      ui.createView(2, "RCTImageView", h.root,
                    {{"width", 60},
                     {"height", 40},
                     {"source", Value::array({{{"uri", c.uri}}})},
                     {"onLoad", true},
                     {"onError", true},
                     {"onLoadEnd", true}});
      ui.setChildren(h.root, Value::array({2}));
    });
    std::vector<vexari::testing::ScriptCall> calls;
    // topLoadEnd is awaited because it closes both the load and the error outcomes. Calls are
    // gathered across polls, since takeCalls empties the list on each pass.
    ASSERT_TRUE(platform::runMainQueueUntil([&] {
      for (auto& call : h.takeCalls()) calls.push_back(call);
      return std::any_of(calls.begin(), calls.end(), [](auto& x) { return x.args[1] == "topLoadEnd"; });
    }));
    bool seen = false;
    for (auto& call : calls) seen |= call.args[1] == c.event;
    EXPECT_TRUE(seen);
    if (std::string(c.event) == "topLoad") {
      for (auto& call : calls) {
        if (call.args[1] == "topLoad") {
          // The reported width is the file's 30, not the view's 60.
          EXPECT_EQ(call.args[2]["source"]["width"], 30);
        }
      }
      // Also waits for the decoded 20-pixel-high image to reach the drawn tree.
      ASSERT_TRUE(platform::runMainQueueUntil([&] {
        auto n = platform::findNode(*h.surface->presented(), 2);
        return n && n->image && n->image->height() == 20;
      }));
    }
  }
  // Removes the temporary directory and every file written into it.
  std::filesystem::remove_all(dir);
}

}  // namespace
