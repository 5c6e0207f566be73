// VideoPlayer: the player behind the scripts' video view.
//
//   NativeModules.VideoPlayer.play(uri) -> Promise of {itemURL, packets, durationSeconds, streams}
//
// play makes an asset from the address and asks the platform's player-item factory for an
// item, exactly as the video view does when a script sets a video source (so any hook on
// that factory applies: the item's address may differ from `uri`). It then reads the item's
// stream to its end with the headless player, demuxing every stream of every variant, and
// resolves with the item's address, the packet count, the duration in seconds and the
// packets of each stream. A failure rejects with code "error-ios-play" and the player's own
// error text as the message.
//
// Threads: the method runs on the main queue (the factory is main-thread work); the read
// runs on a queue of its own per call, never on the main thread, so several plays can run
// at once and the application stays responsive.
#pragma once

#include "script_bridge/native_module.h"

namespace vexari::runtime {

class VideoPlayer : public script_bridge::NativeModule {
 public:
  static constexpr const char* kErrorCode = "error-ios-play";
  static constexpr const char* kErrorDomain = "VideoPlayer";

  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return true; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();

  std::shared_ptr<platform::DispatchQueue> methodQueue() override { return platform::DispatchQueue::main(); }

  void play(std::optional<std::string> uri, script_bridge::Resolve resolve, script_bridge::Reject reject);
};

}  // namespace vexari::runtime
