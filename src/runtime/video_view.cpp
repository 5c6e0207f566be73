/*
 * Keeps a table of video views keyed by integer tags and lets scripts drive each view's player
 * through them. create is the only way a tag comes to exist, and every other method looks the tag
 * up through view(). A tag that is missing, not finite or already removed makes the call do
 * nothing, except in setSource, which rejects. Each player reports to sendPlayerEvent with its
 * view's tag, and sendPlayerEvent turns the platform's events into named bodies for scripts. The
 * table owns the views; removing a tag or destroying the module takes them out of their superview.
 */
#include "runtime/video_view.h"

#include <cmath>

#include "platform/app/ui.h"
#include "platform/media/av_player_item.h"

namespace vexari::runtime {

VEXARI_EXPORT_MODULE(VideoView)

using script_bridge::Value;

std::vector<script_bridge::MethodDescriptor> VideoView::exportedMethods() {
  using script_bridge::exportMethod;
  return {
      exportMethod("", "create:(resolve)resolve reject:(reject)reject", &VideoView::create),
      exportMethod("", "setSource:(number)tag source:(map)source resolve:(resolve)resolve reject:(reject)reject",
                   &VideoView::setSource),
      exportMethod("", "play:(number)tag", &VideoView::play),
      exportMethod("", "pause:(number)tag", &VideoView::pause),
      exportMethod("", "seek:(number)tag to:(number)seconds", &VideoView::seek),
      exportMethod("", "stop:(number)tag", &VideoView::stop),
      exportMethod("", "setMuted:(number)tag muted:(boolean)muted", &VideoView::setMuted),
      exportMethod("", "remove:(number)tag", &VideoView::remove),
  };
}

VideoView::~VideoView() {
  // The module goes with its runtime, on the main thread: so do its views and their players.
  for (auto& [tag, view] : views_) view->removeFromSuperview();
}

void VideoView::create(script_bridge::Resolve resolve, script_bridge::Reject) {
  // Tags start at 1 and only grow, so a removed tag is never handed out again.
  const int tag = nextTag_++;
  auto view = std::make_shared<platform::UIVideoView>();
  // The handler captures the tag by value, so each event names the view it came from.
  view->player().setEventHandler([this, tag](const platform::AVPlayerEvent& e) { sendPlayerEvent(tag, e); });
  platform::UIWindow* window = platform::UIApplication::shared().keyWindow();
  // Without a key window or a root controller, the view is still kept and its tag resolved; it
  // then plays without being drawn.
  if (window != nullptr && window->rootViewController) {
    auto root = window->rootViewController->view();
    view->frame = root->frame;
    root->addSubview(view);
  }
  views_[tag] = std::move(view);
  resolve(tag);
}

platform::UIVideoView* VideoView::view(std::optional<double> tag) {
  // NaN and infinities are refused before the cast. A finite fraction is truncated, so 2.9 looks
  // up tag 2.
  if (!tag || !std::isfinite(*tag)) return nullptr;
  auto it = views_.find(static_cast<int>(*tag));
  return it == views_.end() ? nullptr : it->second.get();
}

void VideoView::setSource(std::optional<double> tag, Value source, script_bridge::Resolve resolve,
                          script_bridge::Reject reject) {
  // Every rejection carries the source the script passed, whatever shape it had.
  auto fail = [&](const std::string& message) {
    reject(kSourceErrorCode, message, script_bridge::ErrorObject{kErrorDomain, 1, Value{{"source", source}}});
  };
  platform::UIVideoView* v = view(tag);
  if (v == nullptr) return fail("no video view with this tag (make one with VideoView.create())");
  // find is only called on a map; for anything else, uri is the end iterator, so the check below
  // rejects it.
  const auto uri = source.is_object() ? source.find("uri") : source.end();
  if (!source.is_object() || uri == source.end() || !uri->is_string()) {
    return fail("a video source is a map with the stream's address as its \"uri\"");
  }
  std::optional<platform::URL> url = platform::URL::URLWithString(uri->get<std::string>());
  if (!url) return fail("cannot play \"" + uri->get<std::string>() + "\": it is not an absolute address");
  platform::AVURLAsset::Options headers;
  // Only string header values are kept: {"X-A": "1", "X-B": 2} sends only X-A. A headers entry
  // that is not a map is ignored.
  if (auto h = source.find("headers"); h != source.end() && h->is_object()) {
    for (const auto& [name, value] : h->items()) {
      if (value.is_string()) headers[name] = value.get<std::string>();
    }
  }
  std::shared_ptr<platform::AVPlayerItem> item =
      platform::AVPlayerItem::playerItemWithAsset(platform::AVURLAsset::URLAssetWithURL(std::move(*url), headers));
  // The address resolved is the item's, which the factory may change, not the uri the script gave.
  if (!item || !item->URLString()) return fail("no player item was made for \"" + uri->get<std::string>() + "\"");
  v->player().replaceCurrentItem(item);
  resolve(Value{{"itemURL", *item->URLString()}});
}

void VideoView::play(std::optional<double> tag) {
  if (auto* v = view(tag)) v->player().play();
}

void VideoView::pause(std::optional<double> tag) {
  if (auto* v = view(tag)) v->player().pause();
}

void VideoView::seek(std::optional<double> tag, std::optional<double> seconds) {
  // A missing or non-finite position is dropped without a word.
  if (auto* v = view(tag); v && seconds && std::isfinite(*seconds)) v->player().seek(*seconds);
}

void VideoView::stop(std::optional<double> tag) {
  if (auto* v = view(tag)) v->player().stop();
}

void VideoView::setMuted(std::optional<double> tag, std::optional<bool> muted) {
  // A missing flag unmutes.
  if (auto* v = view(tag)) v->player().setMuted(muted.value_or(false));
}

void VideoView::remove(std::optional<double> tag) {
  platform::UIVideoView* v = view(tag);
  if (v == nullptr) return;
  v->removeFromSuperview();
  // Erasing drops the table's reference to the view; *tag has a value here because view() found
  // it.
  views_.erase(static_cast<int>(*tag));
}

void VideoView::sendPlayerEvent(int tag, const platform::AVPlayerEvent& e) {
  using Kind = platform::AVPlayerEvent::Kind;
  // An event without a duration sends null, so the key is still in the body.
  auto duration = [&] { return e.duration ? Value(*e.duration) : Value(nullptr); };
  switch (e.kind) {
    case Kind::Ready:
      sendEventWithName("videoReady",
                        Value{{"tag", tag}, {"duration", duration()}, {"width", e.width}, {"height", e.height}});
      break;
    case Kind::Progress:
      sendEventWithName("videoProgress", Value{{"tag", tag}, {"currentTime", e.currentTime}, {"duration", duration()}});
      break;
    case Kind::Buffering:
      sendEventWithName("videoBuffering", Value{{"tag", tag}, {"isBuffering", e.buffering}, {"percent", e.percent}});
      break;
    case Kind::Ended:
      sendEventWithName("videoEnded", Value{{"tag", tag}});
      break;
    case Kind::FirstFrame:
      break;  // the module has no event for it
    case Kind::Error: {
      // The item is looked up when the error is sent, so itemURL is null if the view was removed
      // or has no current item.
      platform::UIVideoView* v = view(tag);
      const auto& item = v ? v->player().currentItem() : nullptr;
      const std::optional<std::string> itemURL = item ? item->URLString() : std::nullopt;
      sendEventWithName("videoError",
                        Value{{"tag", tag}, {"reason", e.reason}, {"itemURL", itemURL ? Value(*itemURL) : Value()}});
      break;
    }
  }
}

}  // namespace vexari::runtime
