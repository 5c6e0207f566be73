// UIVideoView: a view that shows a player. The window system in use makes the player
// (WindowSystem::makePlayer): with a display it draws the item's picture, with buffering and
// errors as text, into the view's place in the window; headless it reads the stream without
// drawing. Whoever sets a video source asks AVPlayerItem::playerItemWithAsset for the item.
//
// Threads: main thread only.
#pragma once

#include <memory>

#include "platform/app/ui_view.h"
#include "platform/app/window_system.h"
#include "platform/media/av_player.h"

namespace vexari::platform {

class UIVideoView : public UIView {
 public:
  UIVideoView() : player_(WindowSystem::current().makePlayer()) {}
  ~UIVideoView() override { player_->stop(); }

  AVPlayer& player() const { return *player_; }

 private:
  std::shared_ptr<AVPlayer> player_;
};

}  // namespace vexari::platform
