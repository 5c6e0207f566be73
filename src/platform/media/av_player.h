// AVPlayer: what a video view plays with. It plays one player item at a time, controlled as a
// video component is (play, pause, seek, stop, mute), and reports what happens to the item as
// events: ready (duration and picture size), the first frame, progress, buffering, ended, error
// (with a reason).
//
// Two engines implement it: HeadlessPlayer (libavformat, reads the stream at normal speed and
// draws nothing) here, and the desktop module's player that draws into the window
// (src/platform/desktop). The window system in use makes them (WindowSystem::makePlayer).
// Items come from AVPlayerItem::playerItemWithAsset, so every hook on that factory applies.
//
// Threads: every member is called on the main thread, and events are delivered there, in
// the order they happened. After stop(), replaceCurrentItem() or the player's end, no event
// of the item it had arrives any more.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vexari::platform {

class AVPlayerItem;

struct AVPlayerEvent {
  // FirstFrame: once per item, when its first picture is there (drawn by an engine that draws,
  // read by one that does not); it may come before or after Ready.
  enum class Kind { Ready, FirstFrame, Progress, Buffering, Ended, Error };
  Kind kind = Kind::Ready;
  std::optional<double> duration;  // Ready, Progress: seconds; nothing for a live stream
  int width = 0;                   // Ready: the picture's size (0 x 0 without video)
  int height = 0;
  double currentTime = 0;  // Progress: seconds into the item
  bool buffering = false;  // Buffering: waiting for data (true) or playing on (false)
  int percent = 100;       // Buffering: how full the buffer is, when the engine knows
  std::string reason;      // Error: what went wrong, for a person

  static const char* kindName(Kind kind);  // "ready", "firstFrame", "progress", "buffering", "ended", "error"
};

class AVPlayer {
 public:
  using EventHandler = std::function<void(const AVPlayerEvent&)>;

  virtual ~AVPlayer() = default;

  // Who hears the events (one handler; a new one replaces the old).
  void setEventHandler(EventHandler handler) { handler_ = std::move(handler); }

  // Loads `item` (paused) in place of the current one; Ready follows once its duration and
  // size are known, or Error. A null item unloads.
  virtual void replaceCurrentItem(std::shared_ptr<AVPlayerItem> item) = 0;
  virtual void play() = 0;
  virtual void pause() = 0;
  // Moves to `seconds` into the item (clamped to it); playing or paused as before.
  virtual void seek(double seconds) = 0;
  // Stops and unloads the item.
  virtual void stop() = 0;
  virtual void setMuted(bool muted) = 0;
  // Sound level, 0 (silent) to 1 (full); engines that play no sound ignore it.
  virtual void setVolume(double) {}
  // Where the picture is drawn from: the toolkit's drawable (a GdkPaintable on the desktop,
  // whose contents change with each frame and which says so), or nullptr for an engine that
  // draws nothing. It lives as long as the player.
  virtual void* paintable() const { return nullptr; }
  // The picture is drawn at most `widthPx` x `heightPx` device pixels large: an engine that
  // converts frames for drawing may convert them to that size (keeping their shape) rather
  // than their own. 0 x 0 (the default) is the frames' own size.
  virtual void setDrawnSize(int /*widthPx*/, int /*heightPx*/) {}

  const std::shared_ptr<AVPlayerItem>& currentItem() const { return item_; }

 protected:
  // Delivers one event to the handler. REQUIRES: main thread.
  void deliver(const AVPlayerEvent& event) {
    if (handler_) handler_(event);
  }
  std::shared_ptr<AVPlayerItem> item_;

 private:
  EventHandler handler_;
};

inline const char* AVPlayerEvent::kindName(Kind kind) {
  switch (kind) {
    case Kind::Ready:
      return "ready";
    case Kind::FirstFrame:
      return "firstFrame";
    case Kind::Progress:
      return "progress";
    case Kind::Buffering:
      return "buffering";
    case Kind::Ended:
      return "ended";
    case Kind::Error:
      return "error";
  }
  return "unknown";
}

}  // namespace vexari::platform
