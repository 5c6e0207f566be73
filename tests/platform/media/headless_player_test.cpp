// The headless player: events in order for a short file (ready with size and duration,
// progress at normal speed, ended), pause and stop, an address that fails.
#include "platform/media/headless_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/foundation/application_loop.h"
#include "platform/media/av_player_item.h"
#include "platform/net/url_text.h"
#include "support/test_support.h"

namespace vexari::platform {
namespace {

using namespace std::chrono_literals;
using Kind = AVPlayerEvent::Kind;

class HeadlessPlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    int status = -1;
    testing::runCommand(
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=96x64:rate=10:duration=1.5 "
        "-f lavfi -i sine=duration=1.5 -c:v mpeg2video -c:a mp2 '" +
            (dir_->path() / "clip.ts").string() + "'",
        {}, &status);
    ASSERT_EQ(status, 0);
  }
  static void TearDownTestSuite() { delete dir_; }

  std::shared_ptr<AVPlayerItem> item(const std::string& name) {
    return AVPlayerItem::platformPlayerItemWithAsset(
        AVURLAsset::URLAssetWithURL(*URL::URLWithString(fileURLForPath((dir_->path() / name).string()))));
  }
  void listen(AVPlayer& player) {
    player.setEventHandler([this](const AVPlayerEvent& e) { events_.push_back(e); });
  }
  bool waitFor(Kind kind, std::chrono::milliseconds timeout = 20s) {
    return runMainQueueUntil(
        [&] {
          for (const auto& e : events_) {
            if (e.kind == kind) return true;
          }
          return false;
        },
        timeout);
  }
  std::vector<Kind> kinds() const {
    std::vector<Kind> out;
    for (const auto& e : events_) out.push_back(e.kind);
    return out;
  }

  static testing::TempDir* dir_;
  std::vector<AVPlayerEvent> events_;  // main thread
};
testing::TempDir* HeadlessPlayerTest::dir_ = nullptr;

TEST_F(HeadlessPlayerTest, ReportsReadyProgressAndEndedInOrderAtNormalSpeed) {
  HeadlessPlayer player;
  listen(player);
  player.replaceCurrentItem(item("clip.ts"));
  ASSERT_TRUE(waitFor(Kind::Ready));
  runMainQueueUntil([] { return false; }, 300ms);  // paused: it does not read on
  EXPECT_EQ(kinds(), std::vector<Kind>{Kind::Ready});
  EXPECT_EQ(events_[0].width, 96);
  EXPECT_EQ(events_[0].height, 64);
  ASSERT_TRUE(events_[0].duration.has_value());
  EXPECT_NEAR(*events_[0].duration, 1.5, 0.2);

  const auto started = std::chrono::steady_clock::now();
  player.play();
  ASSERT_TRUE(waitFor(Kind::Ended));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);  // paced, not read at once
  const auto k = kinds();
  ASSERT_GE(k.size(), 4u);
  EXPECT_EQ(k.front(), Kind::Ready);
  EXPECT_EQ(k.back(), Kind::Ended);
  double last = -1;
  for (std::size_t i = 1; i + 1 < events_.size(); ++i) {
    EXPECT_EQ(events_[i].kind, Kind::Progress);
    EXPECT_GE(events_[i].currentTime, last);
    last = events_[i].currentTime;
  }
  EXPECT_GT(last, 0.5);
}

TEST_F(HeadlessPlayerTest, StopEndsTheReadAndItsEvents) {
  HeadlessPlayer player;
  listen(player);
  player.replaceCurrentItem(item("clip.ts"));
  player.play();
  ASSERT_TRUE(waitFor(Kind::Progress));
  player.stop();
  const std::size_t seen = events_.size();
  runMainQueueUntil([] { return false; }, 500ms);
  EXPECT_EQ(events_.size(), seen);
  EXPECT_EQ(player.currentItem(), nullptr);
}

TEST_F(HeadlessPlayerTest, AnAddressThatCannotBeReadIsAnError) {
  HeadlessPlayer player;
  listen(player);
  player.replaceCurrentItem(item("missing.ts"));
  ASSERT_TRUE(waitFor(Kind::Error));
  EXPECT_EQ(kinds(), std::vector<Kind>{Kind::Error});
  EXPECT_NE(events_[0].reason.find("not a regular local file"), std::string::npos) << events_[0].reason;
}

}  // namespace
}  // namespace vexari::platform
