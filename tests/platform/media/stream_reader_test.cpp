// Media items and the headless player: the replaceable item factory, and reading real streams
// made by ffmpeg, counted against ffprobe.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/media/av_player_item.h"
#include "platform/media/stream_reader.h"
#include "platform/net/url_text.h"
#include "support/test_support.h"

namespace vexari::platform {
namespace {

using testing::runCommand;
using testing::TempDir;

// The replacement factory sees the asset first and can return an item for a different address;
// restoring the previous factory afterwards makes later calls in this test go through the platform
// factory again, so `plain` keeps the very asset it was given.
TEST(AVPlayerItem, FactoryGoesThroughOneReplaceableImplementation) {
  auto asset = AVURLAsset::URLAssetWithURL(*URL::URLWithString("https://cdn.example.com/a.m3u8"), {{"cookie", "x"}});
  std::vector<std::string> seen;
  auto previous = AVPlayerItem::exchangePlayerItemFactory([&](std::shared_ptr<AVAsset> a) {
    seen.push_back(a->URL()->absoluteString());
    return AVPlayerItem::platformPlayerItemWithAsset(
        AVURLAsset::URLAssetWithURL(*URL::URLWithString("https://elsewhere.example/b.m3u8")));
  });
  auto item = AVPlayerItem::playerItemWithAsset(asset);
  AVPlayerItem::exchangePlayerItemFactory(previous);  // the hook handed back what it replaced
  auto plain = AVPlayerItem::playerItemWithAsset(asset);

  EXPECT_EQ(seen, std::vector<std::string>{"https://cdn.example.com/a.m3u8"});
  EXPECT_EQ(item->URLString(), "https://elsewhere.example/b.m3u8");
  EXPECT_EQ(plain->asset(), asset);
  // A null asset gives no item, and an asset made without an address gives an item whose URLString
  // is empty rather than a failure.
  EXPECT_FALSE(AVPlayerItem::playerItemWithAsset(nullptr));
  EXPECT_EQ(AVPlayerItem::playerItemWithAsset(std::make_shared<AVAsset>())->URLString(), std::nullopt);
}

// A short MPEG-TS file with a video and an audio stream, and ffprobe's packet counts of it.
class StreamReaderTest : public ::testing::Test {
 protected:
  // The clip and its probe are made once for the whole suite, so each test reads the same bytes;
  // ffmpeg and ffprobe must be on the PATH of the shell that runCommand starts.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    int status = -1;
    runCommand(
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x64:rate=10:duration=2 "
        "-f lavfi -i sine=duration=2 -c:v mpeg2video -c:a mp2 '" +
            (*dir_ / "clip.ts").string() + "'",
        {}, &status);
    ASSERT_EQ(status, 0);
    // With -count_packets, ffprobe reports nb_read_packets as a JSON string, which is why it is
    // read with get<std::string> and concatenated as text.
    const auto probe = nlohmann::json::parse(
        runCommand("ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of json '" +
                   (*dir_ / "clip.ts").string() + "'"));
    for (const auto& s : probe.at("streams")) {
      // Each line is "type,count" in ffprobe's stream order, the same format describe() writes, so
      // the comparison also requires the reader to list streams in that order with the same type
      // names.
      probed_ += s.at("codec_type").get<std::string>() + "," + s.at("nb_read_packets").get<std::string>() + "\n";
    }
    ASSERT_EQ(probe.at("streams").size(), 2u);
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string describe(const MediaPlaybackReport& r) {
    std::string out;
    for (const auto& s : r.streams) out += s.mediaType + "," + std::to_string(s.packets) + "\n";
    return out;
  }

  static TempDir* dir_;
  static std::string probed_;
};
TempDir* StreamReaderTest::dir_ = nullptr;
std::string StreamReaderTest::probed_;

TEST_F(StreamReaderTest, ReadsEveryPacketOfAFileAndOfTheSameBytesOverHTTP) {
  const std::string bytes = testing::readFile(*dir_ / "clip.ts");
  httplib::Server server;
  server.Get("/clip.ts",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(bytes, "video/mp2t"); });
  // One request per connection lets server.stop() return without waiting for an idle kept-alive
  // connection.
  server.set_keep_alive_max_count(1);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  // The server is stopped only after both reads return, so readToEnd must finish the whole stream
  // before it returns.
  auto fromFile = StreamReader::readToEnd(fileURLForPath((*dir_ / "clip.ts").string()));
  auto fromHTTP = StreamReader::readToEnd("http://127.0.0.1:" + std::to_string(port) + "/clip.ts");
  server.stop();
  serving.join();

  for (const auto* r : {&fromFile, &fromHTTP}) {
    ASSERT_TRUE(r->ok()) << r->status().message();
    EXPECT_EQ(describe(**r), probed_);
    // At 10 frames per second for 2 seconds the video alone gives about 20 packets, so more than
    // 20 also requires the audio stream to be read.
    EXPECT_GT((*r)->packets, 20);
    EXPECT_NEAR((*r)->durationSeconds, 2.0, 0.2);
  }
}

TEST_F(StreamReaderTest, FailuresAnswerThePlayersOwnTextAndNeverHang) {
  // An origin that refuses, and one that accepts and then says nothing until the test ends.
  std::mutex mu;
  std::condition_variable cv;
  bool ending = false;
  httplib::Server server;
  server.Get("/forbidden.m3u8", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content("no", "text/plain");
  });
  // This handler holds its connection open without answering until `ending` is set, so every stall
  // case must end through the reader's own limits.
  server.Get("/stalls.ts", [&](const httplib::Request&, httplib::Response&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ending; });
  });
  server.set_keep_alive_max_count(1);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  // A FIFO exists but is not a regular file; opening it for reading would block without a writer,
  // so the reader must refuse it by its type.
  ASSERT_EQ(::mkfifo((*dir_ / "fifo.ts").c_str(), 0600), 0);
  testing::writeFile(*dir_ / "garbage.ts", std::string(4096, 'x'));

  MediaPlaybackLimits quick;
  quick.stallTimeout = std::chrono::milliseconds(300);
  // The stop flag is already set before the read starts, so that case must end at once with the
  // stopped text.
  std::atomic<bool> stop{true};
  MediaPlaybackLimits stopped;
  stopped.stop = &stop;
  MediaPlaybackLimits shortDeadline;
  // Only the overall deadline is shortened here; the stall timeout keeps its default, so the
  // deadline message is the one expected.
  shortDeadline.deadline = std::chrono::milliseconds(300);

  struct Case {
    std::string url;
    MediaPlaybackLimits limits;
    std::string error;
  } cases[] = {
      {origin + "/forbidden.m3u8", {}, "Server returned 403 Forbidden (access denied)"},
      {origin + "/stalls.ts", quick, "Connection timed out"},
      {origin + "/stalls.ts", shortDeadline,
       "playback of \"" + origin + "/stalls.ts\" did not reach its end within 300 ms"},
      {origin + "/stalls.ts", stopped, "playback stopped before the end of \"" + origin + "/stalls.ts\""},
      {"http://127.0.0.1:1/nobody.m3u8", {}, "Connection refused"},
      {fileURLForPath((*dir_ / "fifo.ts").string()), {}, "not a regular local file"},
      {fileURLForPath((*dir_ / "missing.ts").string()), {}, "not a regular local file"},
      {fileURLForPath((*dir_ / "garbage.ts").string()), {}, "Invalid data found when processing input"},
      {"ftp://127.0.0.1/a.ts", {}, "only http, https and file addresses can be played"},
      {"/etc/passwd", {}, "only http, https and file addresses can be played"},
  };
  // Each case checks only that the expected text appears somewhere in the message, so extra
  // context around it is allowed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = StreamReader::readToEnd(c.url, c.limits);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.status().message().find(c.error), std::string::npos) << r.status().message();
  }
  {
    // The stalled handlers have to be released before server.stop(), or stop and join would wait
    // on handlers blocked in cv.wait.
    std::lock_guard lock(mu);
    ending = true;
  }
  cv.notify_all();
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace vexari::platform
