// PlatformConstants: what React Native's Platform module reads about the device. The bundle
// believes it runs on iOS (Platform.OS is "ios"); these say what it really runs on: the
// kernel's name and release as systemName and osVersion, a desktop counted as a "pad"-sized
// idiom, and the React Native version this host is built and tested against.
//
// Threads: constants only, read once.
#pragma once

#include "script_bridge/native_module.h"

namespace vexari::runtime {

class PlatformConstants : public script_bridge::NativeModule {
 public:
  // The React Native release the project's apps pin (bundle/package.json).
  static constexpr int kReactNativeMajor = 0;
  static constexpr int kReactNativeMinor = 76;
  static constexpr int kReactNativePatch = 9;

  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods() { return {}; }
  script_bridge::Value constantsToExport() override;
};

}  // namespace vexari::runtime
