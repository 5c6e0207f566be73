// The UI room's thread contracts run: the tree and the module's methods belong to the shadow
// queue, and a root's surface is registered on the main thread. A call from elsewhere aborts
// with the caller's location.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "runtime/ui/ui_test_harness.h"

using namespace vexari;
using script_bridge::Value;

namespace {

#if defined(VEXARI_THREAD_CHECKS) && VEXARI_THREAD_CHECKS

TEST(UIThreadsDeathTest, TheTreeAndTheModuleRefuseCallsOffTheShadowQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vexari::testing::UIHarness h;
  h.batch([&](runtime::ui::UIManager& ui) {
    ui.createView(2, "RCTView", h.root, {{"flex", 1}});
    ui.setChildren(h.root, Value::array({2}));
  });
  // The same calls on the shadow queue pass.
  h.sync([&] { EXPECT_NE(h.ui->tree()->view(2), nullptr); });
  EXPECT_DEATH(h.ui->tree()->view(2),
               "ui_tree.cpp:[0-9]+: .*view.*requires the sequence this object was first used on");
  EXPECT_DEATH(h.ui->updateView(2, "RCTView", {{"opacity", 0.5}}),
               "ui_manager.cpp:[0-9]+: .*updateView.*requires the sequence this object was first used on");
}

TEST(UIThreadsDeathTest, ASurfaceIsRegisteredOnTheMainThreadOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  runtime::ui::UIManager ui;
  auto surface = std::make_shared<platform::HeadlessViewSurface>(platform::Size{100, 100});
  EXPECT_DEATH(std::thread([&] { ui.registerRootView(surface); }).join(),
               "ui_manager.cpp:[0-9]+: .*registerRootView.*requires the main thread");
}

#endif

}  // namespace
