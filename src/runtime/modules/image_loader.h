// ImageLoader: what React Native's Image asks of the platform besides drawing: getSize(uri)
// answers [width, height], getSizeWithHeaders(uri, headers) {width, height}, prefetchImage(uri)
// true once the image was fetched and decoded; queryCache answers {} (no cache is kept). A
// source is a file:// URL or path (regular files only) or an http(s) address; its bytes are
// decoded with gdk-pixbuf, which is opened on the first image (a start that shows none never
// loads it). Failures reject with code "E_GET_SIZE_FAILURE" / "E_PREFETCH_FAILURE" and the
// reason.
//
// Threads: the methods run on the module's own queue, one image at a time.
#pragma once

#include "script_bridge/native_module.h"

namespace vexari::runtime {

class ImageLoader : public script_bridge::NativeModule {
 public:
  // Image files larger than this are not read.
  static constexpr std::size_t kMaxImageBytes = std::size_t{64} << 20;

  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();

  void getSize(std::optional<std::string> uri, script_bridge::Resolve resolve, script_bridge::Reject reject);
  void getSizeWithHeaders(std::optional<std::string> uri, script_bridge::Value headers, script_bridge::Resolve resolve,
                          script_bridge::Reject reject);
  void prefetchImage(std::optional<std::string> uri, script_bridge::Resolve resolve, script_bridge::Reject reject);
  void prefetchImageWithMetadata(std::optional<std::string> uri, std::optional<std::string> queryRootName,
                                 std::optional<double> rootTag, script_bridge::Resolve resolve,
                                 script_bridge::Reject reject);
  void queryCache(script_bridge::Value uris, script_bridge::Resolve resolve, script_bridge::Reject reject);
};

}  // namespace vexari::runtime
