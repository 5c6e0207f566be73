// HeadlessPlayer: the AVPlayer of the headless model. It opens the item's address with
// libavformat exactly as StreamReader does (so through the proxy when the factory redirected
// the item), and reads its packets at normal speed, paced by the timestamps of the item's
// main stream (video, else audio), without decoding or drawing anything. It reports Ready
// once the streams are known (duration: nothing for a live stream, which is read until
// stopped), FirstFrame when the first packet of the video stream is read (it decodes nothing;
// so only once it plays), Progress four times a second while it reads, Buffering while one read waits
// longer than half a second, Ended at the end of the item and Error with libavformat's text
// ("Server returned 403 Forbidden (access denied)"). A seek that libavformat refuses (HLS
// streams may, once read to their end) opens the item again and reads from there; one that
// cannot be done either way is an Error, never an instant end. Muting changes nothing: it
// plays no sound.
//
// Threads: the AVPlayer contract (main thread); each loaded item is read on a thread of its
// own, which stop() (and replacing the item, and the destructor) ends and joins promptly:
// libavformat's interrupt callback sees the stop.
#pragma once

#include <memory>

#include "platform/media/av_player.h"

namespace vexari::platform {

class HeadlessPlayer : public AVPlayer {
 public:
  HeadlessPlayer() = default;
  ~HeadlessPlayer() override;

  void replaceCurrentItem(std::shared_ptr<AVPlayerItem> item) override;
  void play() override { setPlaying(true); }
  void pause() override { setPlaying(false); }
  void seek(double seconds) override;
  void stop() override;
  void setMuted(bool) override {}

  struct Session;  // one item's reading; in the source file

 private:
  void setPlaying(bool playing);
  void deliverFrom(const Session& session, const AVPlayerEvent& event);
  std::shared_ptr<Session> session_;
};

}  // namespace vexari::platform
