// VideoView: the video component's native side, as scripts use it.
//
//   NativeModules.VideoView.create() -> Promise of a view tag (a number)
//   setSource(tag, {uri, headers?}) -> Promise of {itemURL}      play(tag)  pause(tag)
//   seek(tag, seconds)  stop(tag)  setMuted(tag, muted)  remove(tag)
//
// create() makes a UIVideoView and puts it in the key window's root view (with a display it
// is drawn there, filling the window with any other video view; headless it only plays).
// setSource makes an address asset (the headers, when given, are the header fields of its
// requests) and asks the platform's player-item factory for an item, on the main thread, as
// the app's design has the video view do, so the player-item redirection sends every remote
// stream through the proxy; it resolves with the address the player was given, or rejects
// ("error-ios-setSource") for a source without an absolute address. A live stream (a
// playlist without an end) plays until stopped.
//
// Events, on the runtime's event channel (DeviceEventEmitter.addListener(name, fn)), every
// body with the view's `tag`, in the order they happened:
//   videoReady      {tag, duration (seconds, null when live), width, height}
//   videoProgress   {tag, currentTime, duration}
//   videoBuffering  {tag, isBuffering, percent}
//   videoEnded      {tag}
//   videoError      {tag, reason, itemURL}
//
// Threads: the module's queue is the main queue (the factory and the views are main-thread
// work); events are sent from there.
#pragma once

#include <map>
#include <memory>

#include "platform/app/ui_video_view.h"
#include "script_bridge/native_module.h"

namespace vexari::runtime {

class VideoView : public script_bridge::NativeModule {
 public:
  static constexpr const char* kSourceErrorCode = "error-ios-setSource";
  static constexpr const char* kErrorDomain = "VideoView";

  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return true; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();

  ~VideoView() override;
  std::shared_ptr<platform::DispatchQueue> methodQueue() override { return platform::DispatchQueue::main(); }

  void create(script_bridge::Resolve resolve, script_bridge::Reject reject);
  void setSource(std::optional<double> tag, script_bridge::Value source, script_bridge::Resolve resolve,
                 script_bridge::Reject reject);
  void play(std::optional<double> tag);
  void pause(std::optional<double> tag);
  void seek(std::optional<double> tag, std::optional<double> seconds);
  void stop(std::optional<double> tag);
  void setMuted(std::optional<double> tag, std::optional<bool> muted);
  void remove(std::optional<double> tag);

 private:
  platform::UIVideoView* view(std::optional<double> tag);
  void sendPlayerEvent(int tag, const platform::AVPlayerEvent& event);

  int nextTag_ = 1;
  std::map<int, std::shared_ptr<platform::UIVideoView>> views_;  // main thread only
};

}  // namespace vexari::runtime
