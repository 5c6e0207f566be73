/*
 * Exports one promise method that turns a script's address into a platform player item and reads
 * that item's stream to its end. play checks three things in order: that a text was given, that it
 * parses as an absolute address, and that the factory made an item with an address. It rejects at
 * the first failure. Only after all three checks pass does it hand the item to a queue made for
 * this call, where the reader's report resolves the promise or its status message rejects it.
 */
#include "runtime/video_player.h"

#include "platform/media/av_player_item.h"
#include "platform/media/stream_reader.h"

namespace vexari::runtime {

VEXARI_EXPORT_MODULE(VideoPlayer)

namespace {

// The error's userInfo always has uri, which is empty when no text came. It has itemURL only when
// the failure comes from the queued read, after an item existed.
script_bridge::ErrorObject playError(const std::string& uri, const std::optional<std::string>& itemURL) {
  script_bridge::Value info = {{"uri", uri}};
  if (itemURL) info["itemURL"] = *itemURL;
  return script_bridge::ErrorObject{VideoPlayer::kErrorDomain, 1, std::move(info)};
}

}  // namespace

std::vector<script_bridge::MethodDescriptor> VideoPlayer::exportedMethods() {
  using script_bridge::exportMethod;
  return {
      exportMethod("", "play:(string)uri resolve:(resolve)resolve reject:(reject)reject", &VideoPlayer::play),
  };
}

void VideoPlayer::play(std::optional<std::string> uri, script_bridge::Resolve resolve, script_bridge::Reject reject) {
  if (!uri) {
    reject(kErrorCode, "play needs the address of a stream as a text", playError("", std::nullopt));
    return;
  }
  std::optional<platform::URL> url = platform::URL::URLWithString(*uri);
  if (!url) {
    reject(kErrorCode, "cannot play \"" + *uri + "\": it is not an absolute address", playError(*uri, std::nullopt));
    return;
  }
  std::shared_ptr<platform::AVPlayerItem> item =
      platform::AVPlayerItem::playerItemWithAsset(platform::AVURLAsset::URLAssetWithURL(std::move(*url)));
  const std::optional<std::string> itemURL = item ? item->URLString() : std::nullopt;
  if (!itemURL) {
    reject(kErrorCode, "cannot play \"" + *uri + "\": no player item was made for it", playError(*uri, std::nullopt));
    return;
  }

  auto queue = platform::DispatchQueue::create("com.vexari.VideoPlayer.play");
  // The lambda captures copies, so item keeps the player item alive and resolve and reject keep
  // the promise open until the read finishes.
  queue->async([item, itemURL, uri = *uri, resolve, reject] {
    platform::Result<platform::MediaPlaybackReport> report = platform::StreamReader::readToEnd(*item);
    if (!report) {
      reject(kErrorCode, report.status().message(), playError(uri, itemURL));
      return;
    }
    script_bridge::Value streams = script_bridge::Value::array();
    for (const auto& s : report->streams) {
      streams.push_back({{"index", s.index}, {"mediaType", s.mediaType}, {"packets", s.packets}});
    }
    resolve(script_bridge::Value{{"itemURL", *itemURL},
                                 {"packets", report->packets},
                                 {"durationSeconds", report->durationSeconds},
                                 {"streams", std::move(streams)}});
  });
}

}  // namespace vexari::runtime
