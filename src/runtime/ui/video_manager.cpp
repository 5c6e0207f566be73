/*
 * Exposes video commands to scripts as promise methods. Each resolves a numeric tag to a mounted
 * RCTVideoView through view(), which rejects the promise when none is found; otherwise the command
 * is forwarded and the promise resolves. Every command checks that it runs on the main thread.
 * Missing arguments fall back to defaults: not paused, volume 1, not fullscreen and an empty
 * source.
 */
#include <cmath>
#include <string>

#include "platform/threads/thread_checks.h"
#include "runtime/ui/rct_video.h"

namespace vexari::runtime::ui {

using script_bridge::Value;

VEXARI_EXPORT_MODULE(VideoManager)

std::vector<script_bridge::MethodDescriptor> VideoManager::exportedMethods() {
  using script_bridge::exportMethod;
  return {
      exportMethod("",
                   "seekCmd:(number)reactTag time:(number)time tolerance:(number)tolerance resolve:(resolve)resolve "
                   "reject:(reject)reject",
                   &VideoManager::seekCmd),
      exportMethod("",
                   "setPlayerPauseStateCmd:(number)reactTag paused:(boolean)paused resolve:(resolve)resolve "
                   "reject:(reject)reject",
                   &VideoManager::setPlayerPauseStateCmd),
      exportMethod("",
                   "setVolumeCmd:(number)reactTag volume:(number)volume resolve:(resolve)resolve reject:(reject)reject",
                   &VideoManager::setVolumeCmd),
      exportMethod("",
                   "setSourceCmd:(number)reactTag source:(any)source resolve:(resolve)resolve reject:(reject)reject",
                   &VideoManager::setSourceCmd),
      exportMethod("",
                   "setFullScreenCmd:(number)reactTag fullscreen:(boolean)fullscreen resolve:(resolve)resolve "
                   "reject:(reject)reject",
                   &VideoManager::setFullScreenCmd),
      exportMethod("", "getCurrentPosition:(number)reactTag resolve:(resolve)resolve reject:(reject)reject",
                   &VideoManager::getCurrentPosition),
  };
}

std::shared_ptr<RCTVideoView> VideoManager::view(std::optional<double> tag, const script_bridge::Reject& reject) {
  // The tag must be finite and under 1e9 in magnitude before the cast to int, because converting
  // an out-of-range double is undefined.
  std::shared_ptr<RCTVideoView> v =
      tag && std::isfinite(*tag) && std::abs(*tag) < 1e9 ? RCTVideoView::find(static_cast<int>(*tag)) : nullptr;
  if (!v) {
    // A missing tag 12.7 prints "12", a NaN tag prints "0" and an absent tag prints "none".
    const std::string t = tag ? std::to_string(static_cast<long long>(std::isfinite(*tag) ? *tag : 0)) : "none";
    // Rejects with code 1 and returns null, so callers only need to return.
    reject(kErrorCode, "no mounted Video with the tag " + t, script_bridge::ErrorObject{"VideoManager", 1, Value()});
  }
  return v;
}

void VideoManager::seekCmd(std::optional<double> tag, std::optional<double> time, std::optional<double>,
                           script_bridge::Resolve resolve, script_bridge::Reject reject) {
  VEXARI_CHECK_MAIN_THREAD();
  auto v = view(tag, reject);
  if (!v) return;
  // Checked after the view, so an unknown tag reports code 1 first; a missing or non-finite time
  // rejects with code 2.
  if (!time || !std::isfinite(*time)) {
    return reject(kErrorCode, "a seek needs a time in seconds", script_bridge::ErrorObject{"VideoManager", 2, Value()});
  }
  v->seek(*time);
  resolve(Value());
}

void VideoManager::setPlayerPauseStateCmd(std::optional<double> tag, std::optional<bool> paused,
                                          script_bridge::Resolve resolve, script_bridge::Reject reject) {
  VEXARI_CHECK_MAIN_THREAD();
  if (auto v = view(tag, reject)) {
    v->setPaused(paused.value_or(false));
    resolve(Value());
  }
}

void VideoManager::setVolumeCmd(std::optional<double> tag, std::optional<double> volume, script_bridge::Resolve resolve,
                                script_bridge::Reject reject) {
  VEXARI_CHECK_MAIN_THREAD();
  if (auto v = view(tag, reject)) {
    v->setVolume(volume.value_or(1));
    resolve(Value());
  }
}

void VideoManager::setSourceCmd(std::optional<double> tag, Value source, script_bridge::Resolve resolve,
                                script_bridge::Reject reject) {
  VEXARI_CHECK_MAIN_THREAD();
  if (auto v = view(tag, reject)) {
    // A source that is not an object is replaced by an empty object.
    v->setSource(source.is_object() ? source : Value::object());
    resolve(Value());
  }
}

void VideoManager::setFullScreenCmd(std::optional<double> tag, std::optional<bool> fullscreen,
                                    script_bridge::Resolve resolve, script_bridge::Reject reject) {
  VEXARI_CHECK_MAIN_THREAD();
  if (auto v = view(tag, reject)) {
    v->setFullscreen(fullscreen.value_or(false));
    resolve(Value());
  }
}

void VideoManager::getCurrentPosition(std::optional<double> tag, script_bridge::Resolve resolve,
                                      script_bridge::Reject reject) {
  VEXARI_CHECK_MAIN_THREAD();
  // Resolves with the value of currentTime.
  if (auto v = view(tag, reject)) resolve(v->currentTime());
}

}  // namespace vexari::runtime::ui
