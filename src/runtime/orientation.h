// Orientation: the orientation-lock module that scripts drive. Its mask is the set of
// interface orientations the app allows (portrait 2, landscape left 16, landscape right 8);
// it starts at 26, every orientation but upside-down.
//
// Threads: the script methods run on the main queue; the class-level query is safe anywhere.
#pragma once

#include <atomic>

#include "script_bridge/native_module.h"

namespace vexari::runtime {

class Orientation : public script_bridge::NativeModule {
 public:
  static constexpr int kPortrait = 2;
  static constexpr int kLandscapeLeft = 16;
  static constexpr int kLandscapeRight = 8;
  static constexpr int kLandscape = kLandscapeLeft | kLandscapeRight;
  static constexpr int kAllButUpsideDown = kPortrait | kLandscape;

  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return true; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();

  std::shared_ptr<platform::DispatchQueue> methodQueue() override { return platform::DispatchQueue::main(); }

  // The current mask.
  static int getOrientation() { return mask_.load(); }

  void lockToPortrait() { mask_ = kPortrait; }
  void lockToLandscape() { mask_ = kLandscape; }
  void lockToLandscapeLeft() { mask_ = kLandscapeLeft; }
  void lockToLandscapeRight() { mask_ = kLandscapeRight; }
  void unlockAllOrientations() { mask_ = kAllButUpsideDown; }

 private:
  static std::atomic<int> mask_;
};

}  // namespace vexari::runtime
