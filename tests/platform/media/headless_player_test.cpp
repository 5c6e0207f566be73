// The headless player: events in order for a short file (ready with size and duration,
// progress at normal speed, ended), playing again after the end, pause and stop, an address
// that fails.
#include "platform/media/headless_player.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/media/av_player_item.h"
#include "platform/net/url_text.h"
#include "platform/threads/application_loop.h"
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
    // An HLS stream of two segments, H.264 and AAC as packagers make them.
    testing::runCommand(
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=96x64:rate=10:duration=1.6 "
        "-f lavfi -i sine=duration=1.6 -c:v libx264 -preset ultrafast -g 8 -c:a aac -shortest "
        "-f hls -hls_time 0.8 -hls_playlist_type vod '" +
            (dir_->path() / "clip.m3u8").string() + "'",
        {}, &status);
    ASSERT_EQ(status, 0);
    // ... and behind a master playlist of two variants, as packagers publish streams.
    std::ofstream((dir_->path() / "master.m3u8").string())
        << "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=96x64\nclip.m3u8\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=100000,RESOLUTION=96x64\nclip.m3u8\n";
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
  ASSERT_GE(k.size(), 5u);
  EXPECT_EQ(k[0], Kind::Ready);
  EXPECT_EQ(k[1], Kind::FirstFrame);  // once it reads, before any progress, and only once
  EXPECT_EQ(k.back(), Kind::Ended);
  double last = -1;
  for (std::size_t i = 2; i + 1 < events_.size(); ++i) {
    EXPECT_EQ(events_[i].kind, Kind::Progress);
    EXPECT_GE(events_[i].currentTime, last);
    last = events_[i].currentTime;
  }
  EXPECT_GT(last, 0.5);
}

// A player asked to play an item again after its end (seek to the start, play) reads it again
// at normal speed, for a file and for an HLS stream, whose demuxer may refuse the seek: never
// an end reported again at once.
TEST_F(HeadlessPlayerTest, PlaysAgainFromTheStartAfterItsEnd) {
  httplib::Server server;
  ASSERT_TRUE(server.set_mount_point("/", dir_->path().string()));
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string http = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string file = fileURLForPath(dir_->path().string()) + "/";
  for (const std::string& address : {file + "clip.ts", file + "master.m3u8", http + "master.m3u8"}) {
    SCOPED_TRACE(address);
    events_.clear();
    HeadlessPlayer player;
    listen(player);
    player.replaceCurrentItem(
        AVPlayerItem::platformPlayerItemWithAsset(AVURLAsset::URLAssetWithURL(*URL::URLWithString(address))));
    player.play();
    ASSERT_TRUE(waitFor(Kind::Ended));
    const std::size_t firstEnd = events_.size();
    const auto again = std::chrono::steady_clock::now();
    player.seek(0);
    player.play();
    ASSERT_TRUE(runMainQueueUntil(
        [&] {
          for (std::size_t i = firstEnd; i < events_.size(); ++i) {
            if (events_[i].kind == Kind::Ended || events_[i].kind == Kind::Error) return true;
          }
          return false;
        },
        20s));
    EXPECT_EQ(events_.back().kind, Kind::Ended) << events_.back().reason;
    EXPECT_GE(std::chrono::steady_clock::now() - again, 1s);  // paced again from the start
    std::vector<double> times;
    for (std::size_t i = firstEnd; i < events_.size(); ++i) {
      if (events_[i].kind == Kind::Progress) times.push_back(events_[i].currentTime);
    }
    ASSERT_GE(times.size(), 2u);
    EXPECT_LT(times.front(), 0.5);  // from the start, not from where it ended
  }
  server.stop();
  serving.join();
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
