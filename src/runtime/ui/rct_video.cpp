/*
 * Drives one native player per mounted video view from react-native-video style props, and sends
 * the player's state back to the scripts as top* events. setProps posts the props to the main
 * thread, where apply reads the flags first and the source last. setSource resets the per-item
 * state and gives the player a new item. onPlayerEvent turns player events into load, progress,
 * buffer, end and error events. A tag registry, filled when the player is made, lets find reach
 * the view; unmount empties it, stops the player and silences send.
 */
#include "runtime/ui/rct_video.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/app/window_system.h"
#include "platform/foundation/system_log.h"
#include "platform/media/av_asset.h"
#include "platform/media/av_player_item.h"
#include "platform/threads/thread_checks.h"
#include "runtime/ui/ui_tree.h"

namespace vexari::runtime::ui {
namespace {

using script_bridge::Value;

// The mounted views by tag, for the VideoManager's commands. Tags are the running app's; a
// tag is registered from mount to unmount. Main thread only.
std::map<int, std::weak_ptr<RCTVideoView>>& registry() {
  VEXARI_CHECK_MAIN_THREAD();
  // Allocated once and never freed, so the map is never destroyed during static teardown at exit.
  static auto* views = new std::map<int, std::weak_ptr<RCTVideoView>>();
  return *views;
}

bool flag(const Value& v, bool otherwise) {
  return v.is_boolean() ? v.get<bool>() : otherwise;
}

std::optional<double> number(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// requestHeaders as react-native-video sends them ([{key, value}]), or a plain map.
platform::AVURLAsset::Options headersOf(const Value& src) {
  platform::AVURLAsset::Options out;
  auto it = src.find("requestHeaders");
  if (it == src.end()) return out;
  if (it->is_array()) {
    for (const Value& h : *it) {
      if (!h.is_object()) continue;
      auto k = h.find("key"), v = h.find("value");
      // Only entries with a non-empty string key and a string value count, and a later duplicate
      // key overwrites an earlier one. The map form below keeps the same rules.
      if (k != h.end() && v != h.end() && k->is_string() && v->is_string() &&
          !k->get_ref<const std::string&>().empty()) {
        out[k->get<std::string>()] = v->get<std::string>();
      }
    }
  } else if (it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (!k.empty() && v.is_string()) out[k] = v.get<std::string>();
    }
  }
  return out;
}

}  // namespace

struct RCTVideoView::Content : platform::NativeContent {
  std::shared_ptr<platform::AVPlayer> player;  // main thread only
  void* paintable() const override { return player ? player->paintable() : nullptr; }
  void drawnAt(int widthPx, int heightPx) override {
    if (player) player->setDrawnSize(widthPx, heightPx);
  }
};

RCTVideoView::RCTVideoView(int tag, std::weak_ptr<UITree> tree)
    : tag_(tag), tree_(std::move(tree)), content_(std::make_shared<Content>()) {}

RCTVideoView::~RCTVideoView() = default;

std::shared_ptr<platform::NativeContent> RCTVideoView::content() const {
  return content_;
}

void RCTVideoView::setProps(const Value& props) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  // The props are copied into the task, and self keeps the view alive until apply runs on the main
  // thread.
  platform::DispatchQueue::main()->async([self = shared_from_this(), props] { self->apply(props); });
}

void RCTVideoView::unmount() {
  platform::DispatchQueue::main()->async([self = shared_from_this()] {
    if (!self->mounted_) return;
    self->mounted_ = false;
    // Erased only while the entry still points to this view, so a newer view registered under the
    // same tag stays.
    if (auto it = registry().find(self->tag_); it != registry().end() && it->second.lock() == self) {
      registry().erase(it);
    }
    if (self->player_) {
      self->player_->setEventHandler(nullptr);
      self->player_->stop();
    }
    self->player_.reset();
    self->content_->player.reset();
  });
}

std::shared_ptr<RCTVideoView> RCTVideoView::find(int tag) {
  VEXARI_CHECK_MAIN_THREAD();
  auto it = registry().find(tag);
  return it == registry().end() ? nullptr : it->second.lock();
}

void RCTVideoView::ensurePlayer() {
  // The player is made at most once, on first use, and never after unmount. The view is registered
  // here rather than at mount.
  if (player_ || !mounted_) return;
  registry()[tag_] = weak_from_this();
  player_ = platform::WindowSystem::current().makePlayer();
  content_->player = player_;
  std::weak_ptr<RCTVideoView> weak = weak_from_this();
  // The handler holds the view only weakly, so the player's handler does not keep the view alive.
  player_->setEventHandler([weak](const platform::AVPlayerEvent& e) {
    if (auto self = weak.lock()) self->onPlayerEvent(e);
  });
  player_->setMuted(muted_);
  player_->setVolume(volume_);
}

void RCTVideoView::apply(const Value& props) {
  VEXARI_CHECK_MAIN_THREAD();
  if (!mounted_ || !props.is_object()) return;
  ensurePlayer();
  bool playback = false;
  for (const auto& [key, value] : props.items()) {
    if (key == "paused") {
      paused_ = flag(value, false);
      playback = true;
    } else if (key == "rate") {
      const double r = number(value).value_or(1);
      // The rate is kept, but playback only distinguishes 0 (paused) from anything else (normal
      // speed). The log line is written only when the rate changes to a value other than 0 or 1.
      if (r != 0 && r != 1 && r != rate_) {
        platform::SystemLog::write("RCTVideo: a rate of " + std::to_string(r) + " plays at normal speed here");
      }
      rate_ = r;
      playback = true;
    } else if (key == "muted") {
      muted_ = flag(value, false);
      player_->setMuted(muted_);
    } else if (key == "volume") {
      setVolume(number(value).value_or(1));
    } else if (key == "repeat") {
      repeat_ = flag(value, false);
    } else if (key == "progressUpdateInterval") {
      progressIntervalMs_ = std::clamp(number(value).value_or(250), 0.0, 3.6e6);
    } else if (key == "fullscreen") {
      setFullscreen(flag(value, false));
    }
  }
  // The source last, so that the item starts as the other props say.
  if (auto src = props.find("src"); src != props.end()) setSource(*src);
  // Play or pause is redone only when paused or rate came in this update.
  if (playback) updatePlayback();
}

void RCTVideoView::setSource(const Value& src) {
  VEXARI_CHECK_MAIN_THREAD();
  if (!mounted_) return;
  ensurePlayer();
  const auto uri = src.is_object() ? src.find("uri") : src.end();
  const std::string text = (src.is_object() && uri != src.end() && uri->is_string()) ? uri->get<std::string>() : "";
  const platform::AVURLAsset::Options headers = src.is_object() ? headersOf(src) : platform::AVURLAsset::Options{};
  Value keyParts = {text, headers};
  const std::string key = keyParts.dump();
  // The key holds only the uri and the headers. A new type or startPosition with the same uri and
  // headers therefore changes nothing.
  if (key == sourceKey_) return;  // the same source again (a re-render): keep playing it
  sourceKey_ = key;
  // The old item is dropped and the per-item state is reset before any check, so a bad source
  // leaves nothing playing.
  player_->replaceCurrentItem(nullptr);
  ready_ = false;
  frameShown_ = false;
  duration_.reset();
  currentTime_ = 0;
  startPosition_.reset();
  if (text.empty()) {
    // react-native-video sends a source without uri for no source at all: nothing plays.
    if (src.is_object() && !src.empty()) {
      fail(-1, "The video source has no \"uri\"", "a source needs the address of the stream as its uri");
    }
    return;
  }
  const std::string type =
      src.is_object() && src.contains("type") && src["type"].is_string() ? src["type"].get<std::string>() : "";
  send("topVideoLoadStart", Value{{"isNetwork", text.rfind("http", 0) == 0}, {"type", type}, {"uri", text}});
  std::optional<platform::URL> url = platform::URL::URLWithString(text);
  // A relative path has no scheme, so it is reported as an error after the load-start event has
  // already gone out.
  if (!url || url->scheme().empty()) {
    return fail(-1, "Cannot play \"" + text + "\": it is not a URL", "the source's uri must be an absolute URL");
  }
  // startPosition comes in milliseconds (5000 gives 5 s) and is held until the item is ready.
  if (auto start = number(src.value("startPosition", Value())); start && *start > 0) startPosition_ = *start / 1000;
  platform::AVPlayerItem::storeRequestHeaders(headers);
  std::shared_ptr<platform::AVPlayerItem> item =
      platform::AVPlayerItem::playerItemWithAsset(platform::AVURLAsset::URLAssetWithURL(std::move(*url), headers));
  if (!item) return fail(-1, "Cannot play \"" + text + "\"", "no player item was made for it");
  player_->replaceCurrentItem(item);
  // Marked as not playing, so the Ready handler reports the state the item starts in.
  playing_ = false;
  updatePlayback();
}

void RCTVideoView::updatePlayback() {
  if (!player_ || !player_->currentItem()) return;
  const bool play = !paused_ && rate_ != 0;
  if (play) {
    player_->play();
  } else {
    player_->pause();
  }
  // The state event goes out only on a change and only once the item is ready. Before that point,
  // the Ready handler reports the state.
  if (play != playing_ && ready_) {
    playing_ = play;
    send("topVideoPlaybackStateChanged", Value{{"isPlaying", play}, {"isSeeking", false}});
  }
}

void RCTVideoView::seek(double seconds) {
  VEXARI_CHECK_MAIN_THREAD();
  if (!player_ || !player_->currentItem() || !std::isfinite(seconds)) return;
  // With a duration of 90 s, a seek to 120 goes to 90 and a seek to -5 goes to 0. Without a known
  // duration only the lower bound holds.
  seconds = std::max(0.0, duration_ ? std::min(seconds, *duration_) : seconds);
  player_->seek(seconds);
  currentTime_ = seconds;
  send("topVideoSeek", Value{{"currentTime", seconds}, {"seekTime", seconds}});
}

void RCTVideoView::setPaused(bool paused) {
  VEXARI_CHECK_MAIN_THREAD();
  paused_ = paused;
  updatePlayback();
}

void RCTVideoView::setVolume(double volume) {
  VEXARI_CHECK_MAIN_THREAD();
  // A non-finite volume gives 1. A volume of 1.5 becomes 1 and -0.2 becomes 0.
  volume_ = std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : 1.0;
  if (player_) player_->setVolume(volume_);
}

void RCTVideoView::setFullscreen(bool fullscreen) {
  VEXARI_CHECK_MAIN_THREAD();
  if (fullscreen == fullscreen_) return;
  fullscreen_ = fullscreen;
  platform::WindowSystem::current().setFullscreen(fullscreen);
  // The will and did events go out back to back, once the window has already changed.
  send(fullscreen ? "topVideoFullscreenPlayerWillPresent" : "topVideoFullscreenPlayerWillDismiss", Value::object());
  send(fullscreen ? "topVideoFullscreenPlayerDidPresent" : "topVideoFullscreenPlayerDidDismiss", Value::object());
}

void RCTVideoView::onPlayerEvent(const platform::AVPlayerEvent& e) {
  VEXARI_CHECK_MAIN_THREAD();
  using Kind = platform::AVPlayerEvent::Kind;
  switch (e.kind) {
    case Kind::Ready: {
      ready_ = true;
      duration_ = e.duration;
      const bool portrait = e.height > e.width;
      send("topVideoLoad",
           Value{{"currentTime", currentTime_},
                 {"duration", e.duration.value_or(0)},
                 {"naturalSize",
                  {{"width", e.width}, {"height", e.height}, {"orientation", portrait ? "portrait" : "landscape"}}},
                 {"audioTracks", Value::array()},
                 {"textTracks", Value::array()},
                 {"videoTracks", Value::array()}});
      if (frameShown_) send("topVideoReadyForDisplay", Value::object());  // the frame came first
      // std::exchange clears the start position, so it is applied only once per item.
      if (startPosition_) seek(*std::exchange(startPosition_, std::nullopt));
      // Reset so that a playing item is reported as playing now that it is ready. A paused item
      // sends no state event.
      playing_ = false;
      updatePlayback();
      break;
    }
    case Kind::FirstFrame:
      frameShown_ = true;
      if (ready_) send("topVideoReadyForDisplay", Value::object());
      break;
    case Kind::Progress: {
      currentTime_ = e.currentTime;
      if (e.duration) duration_ = e.duration;
      const auto now = std::chrono::steady_clock::now();
      // The engines report every 250 ms; a longer interval sends fewer (a little early, so a
      // 1 s interval does not become 1.25 s).
      if (now - lastProgress_ < std::chrono::duration<double, std::milli>(progressIntervalMs_ - 125)) break;
      lastProgress_ = now;
      send("topVideoProgress", Value{{"currentTime", e.currentTime},
                                     {"playableDuration", e.currentTime},
                                     {"seekableDuration", duration_.value_or(e.currentTime)}});
      break;
    }
    case Kind::Buffering:
      send("topVideoBuffer", Value{{"isBuffering", e.buffering}});
      break;
    case Kind::Ended:
      send("topVideoEnd", Value::object());
      // On repeat the item restarts from 0 without a state change, and topVideoEnd is still sent
      // for each pass.
      if (repeat_ && player_) {
        player_->seek(0);
        player_->play();
      } else if (playing_) {
        playing_ = false;
        send("topVideoPlaybackStateChanged", Value{{"isPlaying", false}, {"isSeeking", false}});
      }
      break;
    case Kind::Error:
      // An empty reason gets a generic message, and the failure reason stays empty.
      fail(-11800, e.reason.empty() ? "The video could not be played" : e.reason, e.reason);
      break;
  }
}

void RCTVideoView::fail(int code, const std::string& message, const std::string& reason) {
  platform::SystemLog::write("RCTVideo " + std::to_string(tag_) + ": " + message);
  send("topVideoError", Value{{"error",
                               {{"code", code},
                                {"domain", "RCTVideo"},
                                {"localizedDescription", message},
                                {"localizedFailureReason", reason},
                                {"errorString", message}}}});
}

void RCTVideoView::send(const char* event, Value body) {
  // Nothing is sent after unmount or once the UI tree is gone.
  if (!mounted_) return;
  auto tree = tree_.lock();
  if (!tree) return;
  body["target"] = tag_;
  // Each event goes to the scripts' RCTEventEmitter.receiveEvent as [tag, event name, body], with
  // the tag also placed in the body as target.
  tree->callScript("RCTEventEmitter", "receiveEvent", Value::array({tag_, event, std::move(body)}));
}

}  // namespace vexari::runtime::ui
