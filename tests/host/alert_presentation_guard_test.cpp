// The alert presentation guard: its decisions against a recording presentation below it,
// and the hook that is in place before main, on the UI model's real presentation.
#include "host/alert_presentation_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

using namespace vexari;
using namespace vexari::host;
using platform::UIAlertController;
using platform::UIViewController;

namespace {

// A controller that is not an alert (a picker, a player).
class PickerController : public UIViewController {};

// PresentCall records what the guard passed down to the recording presentation.
struct PresentCall {
  UIViewController* receiver = nullptr;
  UIViewController* controller = nullptr;
  bool animated = false;
};

// An alert is dropped only when both title and message are absent. An empty title counts as
// present, and style makes no difference. A non-alert passes through without any log.
TEST(AlertPresentationGuard, DecidesByTitleAndMessageAndPassesTheSameArguments) {
  using Style = UIAlertController::Style;
  struct Case {
    const char* name;
    bool isAlert;
    std::optional<std::string> title;
    std::optional<std::string> message;
    Style style;
    bool animated;
    bool presented;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"title only", true, "Update", std::nullopt, Style::Alert, true, true, {"title : Update", "message : (null)"}},
      {"message only",
       true,
       std::nullopt,
       "网络连接失败",
       Style::Alert,
       false,
       true,
       {"title : (null)", "message : 网络连接失败"}},
      {"neither", true, std::nullopt, std::nullopt, Style::Alert, true, false, {"title : (null)", "message : (null)"}},
      {"empty title, no message", true, "", std::nullopt, Style::Alert, true, true, {"title : ", "message : (null)"}},
      {"action sheet with neither",
       true,
       std::nullopt,
       std::nullopt,
       Style::ActionSheet,
       true,
       false,
       {"title : (null)", "message : (null)"}},
      {"action sheet with a message",
       true,
       std::nullopt,
       "Share",
       Style::ActionSheet,
       false,
       true,
       {"title : (null)", "message : Share"}},
      {"not an alert", false, std::nullopt, std::nullopt, Style::Alert, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexari::testing::LogCapture log;
    std::vector<PresentCall> calls;
    // This stands in for the presentation below the guard. It records each call and runs the
    // completion at once, as a finished presentation would.
    auto below = [&](UIViewController& receiver, std::shared_ptr<UIViewController> controller, bool animated,
                     UIViewController::Completion completion) {
      calls.push_back({&receiver, controller.get(), animated});
      if (completion) completion();
    };
    UIViewController receiver;
    std::shared_ptr<UIViewController> controller;
    if (c.isAlert) {
      controller = std::make_shared<UIAlertController>(c.title, c.message, c.style);
    } else {
      controller = std::make_shared<PickerController>();
    }
    int completions = 0;
    Present::guardPresentation(below, receiver, controller, c.animated, [&] { ++completions; });

    // Each alert logs its title and then its message, with "(null)" for an absent one, even when
    // it is dropped.
    EXPECT_EQ(log.texts(), c.log);
    if (c.presented) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].receiver, &receiver);
      EXPECT_EQ(calls[0].controller, controller.get());
      EXPECT_EQ(calls[0].animated, c.animated);
      EXPECT_EQ(completions, 1);
    } else {
      // A dropped alert never reaches below, and its completion is never called.
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(completions, 0);
    }
  }
}

// The hook is already in place when main runs, and the alerts it lets through reach the
// UI model's own presentation; installing again does not wrap it twice.
TEST(AlertPresentationGuard, IsInstalledOnceOverThePlatformPresentation) {
  // install is called again here. A second wrapping layer would double the log lines checked
  // below.
  Present::install();
  vexari::testing::LogCapture log;
  UIViewController root;
  int completions = 0;

  root.presentViewController(
      std::make_shared<UIAlertController>(std::nullopt, std::nullopt, UIAlertController::Style::Alert), true,
      [&] { ++completions; });
  // A blocked alert leaves root with nothing presented and its completion unrun.
  EXPECT_EQ(root.presentedViewController(), nullptr);
  EXPECT_EQ(completions, 0);

  auto shown = std::make_shared<UIAlertController>("Title", std::nullopt, UIAlertController::Style::Alert);
  root.presentViewController(shown, true, [&] { ++completions; });
  EXPECT_EQ(root.presentedViewController(), shown);
  EXPECT_EQ(shown->presentingViewController(), &root);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"title : (null)", "message : (null)", "title : Title", "message : (null)"}));
  // Dismissing the alert frees root before the picker is presented.
  root.dismissViewController(false, nullptr);

  auto picker = std::make_shared<PickerController>();
  // Calling the hook directly with a non-alert presents it and adds no log lines.
  Present::dy_presentViewController(root, picker, false, nullptr);
  EXPECT_EQ(root.presentedViewController(), picker);
  EXPECT_EQ(log.texts().size(), 4u);
}

}  // namespace
