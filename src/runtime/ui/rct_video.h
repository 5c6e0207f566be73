// RCTVideo: the native side of react-native-video's <Video> (its legacy-architecture view
// manager and its VideoManager module).
//
// RCTVideoView is one mounted <Video>. The UI room makes it with the view (on the shadow
// queue) and hands it every prop update; it keeps a player of the window system in use
// (WindowSystem::makePlayer: drawn in the window, or the headless reader) on the main thread.
// Its picture is the view's native content, so the surface draws it at the view's frame, in
// the tree's order and clipping: views above it in the tree draw over it.
//
// Props (as react-native-video's JavaScript sends them): `src` {uri, type, isNetwork,
// requestHeaders ([{key, value}] or a map), startPosition (milliseconds, -1 for none)},
// `paused`, `muted`, `volume` (0 to 1), `rate` (0 pauses; other rates play at normal speed),
// `repeat`, `progressUpdateInterval` (milliseconds; the engines report four times a second at
// most), `controls` (the desktop shows no controls of its own: ignored), `fullscreen`.
// `resizeMode` is drawing, so the UI room reads it (props.cpp).
//
// A source: its header fields are stored for the stream (AVPlayerItem::storeRequestHeaders,
// which the media proxy merges into its stored headers) and also set on the asset; the item
// comes from AVPlayerItem::playerItemWithAsset, so the redirection sends every remote stream
// through the proxy. A source without a uri, or whose uri is not an absolute URL, is refused
// with topVideoError and nothing is loaded.
//
// Events (RCTEventEmitter.receiveEvent(tag, name, body), each body with `target`):
//   topVideoLoadStart {isNetwork, type, uri}        when a source is set
//   topVideoLoad {currentTime, duration (0 when live), naturalSize {width, height,
//     orientation}, audioTracks, textTracks, videoTracks}
//   topVideoReadyForDisplay {}                       once the item's first frame is drawn
//     (headless: its first video packet is read, so only once it plays), never before
//     topVideoLoad
//   topVideoProgress {currentTime, playableDuration, seekableDuration}
//   topVideoBuffer {isBuffering}
//   topVideoSeek {currentTime, seekTime}             once a seek was handed to the player
//   topVideoEnd {}                                   (with `repeat` it then plays from 0)
//   topVideoError {error {code, domain, localizedDescription, localizedFailureReason,
//     errorString}}
//   topVideoPlaybackStateChanged {isPlaying, isSeeking}
//
// Unmounting stops the player at once (its reading thread or pipeline ends, and with it every
// upstream request of the stream); a live stream plays until paused or unmounted.
//
// Threads: made and updated from the shadow queue, which only hands work to the main queue;
// everything else (the player, events, the registry the VideoManager module looks views up
// in) is main-thread work. Debug and sanitizer builds check both.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/app/native_view.h"
#include "platform/media/av_player.h"
#include "platform/threads/thread_checks.h"
#include "script_bridge/native_module.h"

namespace vexari::runtime::ui {

class UITree;

class RCTVideoView : public std::enable_shared_from_this<RCTVideoView> {
 public:
  // Any thread. REQUIRES: `tree` calls scripts on behalf of the view's runtime.
  RCTVideoView(int tag, std::weak_ptr<UITree> tree);
  ~RCTVideoView();

  // The picture, for the view's display node (its paintable is read on the main thread).
  std::shared_ptr<platform::NativeContent> content() const;

  // Shadow queue: hands the props set on the view to the main thread.
  void setProps(const script_bridge::Value& props);
  // Shadow queue (or any thread): the view is gone; stops its player on the main thread.
  void unmount();

  // Main thread: the VideoManager's commands.
  static std::shared_ptr<RCTVideoView> find(int tag);
  void seek(double seconds);
  void setPaused(bool paused);
  void setVolume(double volume);
  void setSource(const script_bridge::Value& src);
  void setFullscreen(bool fullscreen);
  double currentTime() const { return currentTime_; }

 private:
  struct Content;
  void apply(const script_bridge::Value& props);
  void ensurePlayer();
  void updatePlayback();
  void onPlayerEvent(const platform::AVPlayerEvent& e);
  void fail(int code, const std::string& message, const std::string& reason);
  void send(const char* event, script_bridge::Value body);

  const int tag_;
  const std::weak_ptr<UITree> tree_;
  std::shared_ptr<Content> content_;
  platform::SequenceChecker shadowSequence_;  // setProps: the shadow queue

  // Main thread only.
  std::shared_ptr<platform::AVPlayer> player_;
  bool mounted_ = true;
  bool paused_ = false;
  double rate_ = 1;
  bool repeat_ = false;
  bool muted_ = false;
  double volume_ = 1;
  double progressIntervalMs_ = 250;
  std::chrono::steady_clock::time_point lastProgress_{};
  std::optional<double> startPosition_;  // seconds, applied once the item is ready
  std::optional<double> duration_;
  bool ready_ = false;
  bool frameShown_ = false;  // the item's first frame is drawn (or, headless, read)
  bool playing_ = false;     // as last reported in topVideoPlaybackStateChanged
  bool fullscreen_ = false;
  double currentTime_ = 0;
  std::string sourceKey_;  // the source last loaded (uri and headers), to load it once
};

// VideoManager: react-native-video's commands, promise methods that take the view's tag:
// seekCmd(tag, seconds, tolerance), setPlayerPauseStateCmd(tag, paused),
// setVolumeCmd(tag, volume), setSourceCmd(tag, src), setFullScreenCmd(tag, fullscreen),
// getCurrentPosition(tag) -> seconds. A tag with no mounted <Video> rejects with
// "error-ios-video". Runs on the main queue.
class VideoManager : public script_bridge::NativeModule {
 public:
  static constexpr const char* kErrorCode = "error-ios-video";

  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return true; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();
  std::shared_ptr<platform::DispatchQueue> methodQueue() override { return platform::DispatchQueue::main(); }

  void seekCmd(std::optional<double> tag, std::optional<double> time, std::optional<double> tolerance,
               script_bridge::Resolve resolve, script_bridge::Reject reject);
  void setPlayerPauseStateCmd(std::optional<double> tag, std::optional<bool> paused, script_bridge::Resolve resolve,
                              script_bridge::Reject reject);
  void setVolumeCmd(std::optional<double> tag, std::optional<double> volume, script_bridge::Resolve resolve,
                    script_bridge::Reject reject);
  void setSourceCmd(std::optional<double> tag, script_bridge::Value source, script_bridge::Resolve resolve,
                    script_bridge::Reject reject);
  void setFullScreenCmd(std::optional<double> tag, std::optional<bool> fullscreen, script_bridge::Resolve resolve,
                        script_bridge::Reject reject);
  void getCurrentPosition(std::optional<double> tag, script_bridge::Resolve resolve, script_bridge::Reject reject);

 private:
  std::shared_ptr<RCTVideoView> view(std::optional<double> tag, const script_bridge::Reject& reject);
};

}  // namespace vexari::runtime::ui
