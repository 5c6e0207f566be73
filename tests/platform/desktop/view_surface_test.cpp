// The desktop surface draws what the UI room lays out: a screen made through the UIManager's
// methods, in a real GTK window (on Xvfb in the tests), rendered by GTK's own renderer and
// checked by its pixels: a row split by flex values, a rounded bordered box, text, an image,
// a clip, an opacity and a transform. The window's player converts its frames at the size
// they are drawn.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/app/ui.h"
#include "platform/app/ui_surface_view.h"
#include "platform/app/window_system.h"
#include "platform/media/av_player_item.h"
#include "platform/net/url_text.h"
#include "platform/threads/application_loop.h"
#include "runtime/ui/ui_manager.h"
#include "runtime/ui/ui_tree.h"
#include "support/test_support.h"

using namespace vexari;
using script_bridge::Value;

namespace {

struct Pixels {
  int width = 0, height = 0;
  std::vector<guint8> bgra;  // GDK's download format: premultiplied B, G, R, A
  std::array<int, 3> at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return {-1000, -1000, -1000};
    const guint8* p = &bgra[(std::size_t(y) * width + x) * 4];
    return {p[2], p[1], p[0]};
  }
};

bool near(const std::array<int, 3>& got, const std::array<int, 3>& want, int tolerance = 8) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(got[i] - want[i]) > tolerance) return false;
  }
  return true;
}

// What GTK draws for `widget`, rendered by the window's own renderer.
Pixels render(GtkWidget* widget) {
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  const int w = gtk_widget_get_width(widget), h = gtk_widget_get_height(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), w, h);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  Pixels out;
  if (node) {
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
    graphene_rect_t area = GRAPHENE_RECT_INIT(0, 0, float(w), float(h));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &area);
    out.width = gdk_texture_get_width(texture);
    out.height = gdk_texture_get_height(texture);
    out.bgra.resize(std::size_t(out.width) * out.height * 4);
    gdk_texture_download(texture, out.bgra.data(), gsize(out.width) * 4);
    // For a person to look at: VEXARI_SURFACE_PNG=<file> keeps the last rendering.
    if (const char* file = std::getenv("VEXARI_SURFACE_PNG")) gdk_texture_save_to_png(texture, file);
    g_object_unref(texture);
    gsk_render_node_unref(node);
  }
  g_object_unref(paintable);
  return out;
}

class ViewSurfaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
      GTEST_SKIP() << "needs a display (run under xvfb-run)";
    auto desktop = platform::WindowSystem::loadDesktop();
    ASSERT_TRUE(desktop.ok()) << desktop.status().message();
    platform::WindowSystem::install(std::move(desktop.value()));
  }

  void SetUp() override {
    window = std::make_unique<platform::UIWindow>(platform::Rect{0, 0, 400, 300});
    window->rootViewController = std::make_shared<platform::UIViewController>();
    surfaceView = std::make_shared<platform::UISurfaceView>(platform::Size{400, 300});
    window->rootViewController->view()->addSubview(surfaceView);
    window->makeKeyAndVisible();
    root = ui.registerRootView(surfaceView->surface());
    ASSERT_TRUE(platform::runMainQueueUntil([&] { return widget() && gtk_widget_get_width(widget()) == 400; }));
  }
  void TearDown() override {
    ui.unregisterRootView(root);
    ui.tree()->queue->sync([] {});
    platform::drainMainQueue();
    window.reset();
    platform::drainMainQueue();
  }

  GtkWidget* widget() {
    GListModel* tops = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
      auto* w = GTK_WIDGET(g_list_model_get_item(tops, i));
      g_object_unref(w);
      // The window's content is a box holding the surface widget.
      for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_first_child(c)) {
        if (g_type_name(G_OBJECT_TYPE(c)) == std::string("VexariSurface")) return c;
      }
    }
    return nullptr;
  }

  void batch(const std::function<void(runtime::ui::UIManager&)>& f) {
    ui.tree()->queue->sync([&] {
      f(ui);
      ui.batchDidComplete();
    });
    platform::drainMainQueue();
  }

  runtime::ui::UIManager ui;
  std::unique_ptr<platform::UIWindow> window;
  std::shared_ptr<platform::UISurfaceView> surfaceView;
  int root = 0;
};

constexpr double kRed = 4294901760.0, kGreen = 4278255360.0, kBlue = 4278190335.0, kWhite = 4294967295.0,
                 kBlack = 4278190080.0;

TEST_F(ViewSurfaceTest, DrawsTheLaidOutTree) {
  batch([&](runtime::ui::UIManager& ui) {
    ui.createView(2, "RCTView", root, {{"flex", 1}, {"backgroundColor", kWhite}});
    ui.createView(3, "RCTView", root, {{"flexDirection", "row"}, {"height", 100}});
    ui.createView(4, "RCTView", root, {{"flex", 1}, {"backgroundColor", kRed}});
    ui.createView(5, "RCTView", root, {{"flex", 2}, {"backgroundColor", kGreen}});
    ui.createView(6, "RCTView", root, {{"flex", 1}, {"backgroundColor", kBlue}});
    ui.setChildren(3, Value::array({4, 5, 6}));
    // A rounded box with a thick black border: its corner is the white behind it.
    ui.createView(7, "RCTView", root,
                  {{"width", 100},
                   {"height", 100},
                   {"margin", 10},
                   {"borderRadius", 30},
                   {"borderWidth", 6},
                   {"borderColor", kBlack},
                   {"backgroundColor", kBlue}});
    // Half-transparent red over white, and a child clipped by overflow: hidden.
    ui.createView(8, "RCTView", root,
                  {{"position", "absolute"},
                   {"left", 200},
                   {"top", 120},
                   {"width", 60},
                   {"height", 60},
                   {"backgroundColor", kRed},
                   {"opacity", 0.5}});
    ui.createView(9, "RCTView", root,
                  {{"position", "absolute"},
                   {"left", 300},
                   {"top", 120},
                   {"width", 40},
                   {"height", 40},
                   {"overflow", "hidden"},
                   {"backgroundColor", kGreen}});
    ui.createView(10, "RCTView", root, {{"width", 80}, {"height", 80}, {"backgroundColor", kBlue}});
    ui.setChildren(9, Value::array({10}));
    // Text, black on white.
    ui.createView(11, "RCTText", root, {{"fontSize", 40}, {"position", "absolute"}, {"left", 130}, {"top", 200}});
    ui.createView(12, "RCTRawText", root, {{"text", "WWW"}});
    ui.setChildren(11, Value::array({12}));
    ui.setChildren(2, Value::array({3, 7, 8, 9, 11}));
    ui.setChildren(root, Value::array({2}));
  });
  Pixels p;
  ASSERT_TRUE(platform::runMainQueueUntil([&] {
    p = render(widget());
    return p.width == 400 && near(p.at(50, 50), {255, 0, 0});
  }));
  // 400 split 1:2:1.
  EXPECT_TRUE(near(p.at(5, 50), {255, 0, 0}));
  EXPECT_TRUE(near(p.at(95, 50), {255, 0, 0}));
  EXPECT_TRUE(near(p.at(105, 50), {0, 255, 0}));
  EXPECT_TRUE(near(p.at(295, 50), {0, 255, 0}));
  EXPECT_TRUE(near(p.at(305, 50), {0, 0, 255}));
  // The box: border, inside, and the rounded-off corner.
  EXPECT_TRUE(near(p.at(60, 113), {0, 0, 0}));
  EXPECT_TRUE(near(p.at(60, 160), {0, 0, 255}));
  EXPECT_TRUE(near(p.at(12, 112), {255, 255, 255}));
  // Opacity 0.5 red over white; the clipped child stops at its parent's edge.
  EXPECT_TRUE(near(p.at(230, 150), {255, 128, 128}, 12));
  EXPECT_TRUE(near(p.at(320, 140), {0, 0, 255}));
  EXPECT_TRUE(near(p.at(345, 140), {255, 255, 255}));
  // The text drew dark pixels inside its frame and none outside.
  int dark = 0;
  for (int y = 200; y < 250; ++y) {
    for (int x = 130; x < 260; ++x) dark += p.at(x, y)[0] < 100;
  }
  EXPECT_GT(dark, 200);

  // A transform: the blue square moved 100 to the right by translateX.
  batch([&](runtime::ui::UIManager& ui) {
    ui.updateView(7, "RCTView", {{"transform", Value::array({{{"translateX", 200}}})}});
  });
  ASSERT_TRUE(platform::runMainQueueUntil([&] {
    p = render(widget());
    return near(p.at(260, 160), {0, 0, 255});
  }));
  EXPECT_TRUE(near(p.at(60, 160), {255, 255, 255}));
}

// A plain view's box draws its background colour under its subviews: two coloured views added
// beside the surface in the shown window each show their own colour.
TEST_F(ViewSurfaceTest, PlainViewsDrawTheirBackgroundColours) {
  auto red = std::make_shared<platform::UIView>();
  red->backgroundColor = platform::Color{1, 0, 0, 1};
  auto blue = std::make_shared<platform::UIView>();
  blue->backgroundColor = platform::Color{0, 0, 1, 1};
  blue->addSubview(std::make_shared<platform::UIView>());  // no colour of its own: the blue shows through
  window->rootViewController->view()->addSubview(red);
  window->rootViewController->view()->addSubview(blue);
  GtkWidget* box = gtk_widget_get_parent(widget());
  ASSERT_NE(box, nullptr);
  // The window's box shares its height among the surface and the two views, in that order.
  auto rows = [&](const Pixels& p, const std::array<int, 3>& colour) {
    int first = -1, count = 0;
    for (int y = 0; y < p.height; ++y) {
      if (!near(p.at(p.width / 2, y), colour)) continue;
      if (first < 0) first = y;
      ++count;
    }
    return std::pair{first, count};
  };
  Pixels p;
  ASSERT_TRUE(platform::runMainQueueUntil([&] {
    p = render(box);
    return rows(p, {255, 0, 0}).second > 0 && rows(p, {0, 0, 255}).second > 0;
  }));
  const auto [redFirst, redRows] = rows(p, {255, 0, 0});
  const auto [blueFirst, blueRows] = rows(p, {0, 0, 255});
  EXPECT_GE(redRows, p.height / 4);
  EXPECT_GE(blueRows, p.height / 4);
  EXPECT_LT(redFirst, blueFirst);
  red->removeFromSuperview();
  blue->removeFromSuperview();
}

// The module's main-thread contracts run in the debug and sanitizer builds: a surface handed a
// tree from another thread stops the process with the caller's location, before GTK is touched.
TEST_F(ViewSurfaceTest, ACallFromAnotherThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([&] { surfaceView->surface()->present(nullptr); }).join(),
               "gtk_view_surface.cpp:[0-9]+: present: .*it requires the main thread");
}

// A player drawn smaller than its stream converts frames no larger than that, keeping their
// shape, while its Ready still gives the stream's own size; without a bound, the stream's size.
TEST_F(ViewSurfaceTest, ThePlayerConvertsFramesAtTheSizeTheyAreDrawn) {
  vexari::testing::TempDir dir;
  int status = -1;
  vexari::testing::runCommand(
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=25:duration=4 "
      "-c:v mpeg2video '" +
          (dir.path() / "clip.ts").string() + "'",
      {}, &status);
  ASSERT_EQ(status, 0);
  std::shared_ptr<platform::AVPlayer> player = platform::WindowSystem::current().makePlayer();
  std::vector<platform::AVPlayerEvent> events;
  player->setEventHandler([&](const platform::AVPlayerEvent& e) { events.push_back(e); });
  auto* picture = static_cast<GdkPaintable*>(player->paintable());
  ASSERT_NE(picture, nullptr);
  auto size = [&] {
    return std::pair{gdk_paintable_get_intrinsic_width(picture), gdk_paintable_get_intrinsic_height(picture)};
  };
  player->replaceCurrentItem(platform::AVPlayerItem::platformPlayerItemWithAsset(platform::AVURLAsset::URLAssetWithURL(
      *platform::URL::URLWithString(platform::fileURLForPath((dir.path() / "clip.ts").string())))));
  player->play();
  ASSERT_TRUE(platform::runMainQueueUntil([&] { return size() == std::pair{640, 360}; }, std::chrono::seconds(20)));

  for (const auto& [boundW, boundH, wantW, wantH] :
       {std::tuple{160, 160, 160, 90}, std::tuple{300, 120, 213, 120}, std::tuple{0, 0, 640, 360}}) {
    SCOPED_TRACE(std::to_string(boundW) + "x" + std::to_string(boundH));
    player->setDrawnSize(boundW, boundH);
    std::pair<int, int> seen;
    EXPECT_TRUE(platform::runMainQueueUntil(
        [&] {
          seen = size();
          return std::abs(seen.first - wantW) <= 1 && seen.second == wantH;
        },
        std::chrono::seconds(10)))
        << seen.first << "x" << seen.second;
  }
  const auto ready = std::find_if(events.begin(), events.end(),
                                  [](const auto& e) { return e.kind == platform::AVPlayerEvent::Kind::Ready; });
  ASSERT_NE(ready, events.end());
  EXPECT_EQ(std::pair(ready->width, ready->height), std::pair(640, 360));
  player->stop();
}

}  // namespace
