// Images for views: fetched from file://, http(s):// and data: addresses off the main thread,
// decoded with gdk-pixbuf within fixed bounds, and kept in a cache by address.
//
// Bounds: at most kMaxEncodedBytes are read, and an image whose width times height exceeds
// kMaxPixels (or either side kMaxSide) is refused before its pixels are made, so a hostile or
// broken file costs an error, never gigabytes. A file:// address must name a regular file;
// it is opened without blocking and without following a link in its last part.
//
// Threads: load() from any thread; its completion runs on one of the loader's own queues,
// never the caller's; the caller hops to where it needs the result. The cache is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/app/native_view.h"
#include "platform/base/no_destructor.h"
#include "platform/base/status.h"
#include "platform/threads/dispatch_queue.h"

namespace vexari::platform {

class PixelBitmap : public Bitmap {
 public:
  PixelBitmap(int width, int height, std::vector<std::uint8_t> rgba)
      : width_(width), height_(height), pixels_(std::move(rgba)) {}
  int width() const override { return width_; }
  int height() const override { return height_; }
  int stride() const override { return width_ * 4; }
  const std::uint8_t* pixels() const override { return pixels_.data(); }

 private:
  int width_, height_;
  std::vector<std::uint8_t> pixels_;
};

inline constexpr std::size_t kMaxEncodedBytes = 32u << 20;
inline constexpr std::int64_t kMaxPixels = 4096LL * 4096;
inline constexpr int kMaxSide = 16384;

// Decodes PNG, JPEG, GIF (first frame), WebP where a loader is installed, and the rest
// gdk-pixbuf knows; refuses images beyond the bounds above.
Result<std::shared_ptr<const Bitmap>> decodeImage(std::string_view bytes);

class ImageLoader {
 public:
  using Done = std::function<void(const Result<std::shared_ptr<const Bitmap>>&)>;
  static ImageLoader& shared();

  // Loads `uri` (cached: a second load of the same address answers from memory; concurrent
  // loads of one address share one fetch).
  void load(const std::string& uri, Done done);
  // The cached image of `uri`, if any.
  std::shared_ptr<const Bitmap> cached(const std::string& uri);
  // Fetches the encoded bytes of `uri` (the fetching part of load, uncached).
  static Result<std::string> fetch(const std::string& uri);

  // Decoded bytes the cache keeps at most before dropping the least recently used.
  static constexpr std::size_t kCacheBytes = 128u << 20;

 private:
  friend class NoDestructor<ImageLoader>;
  ImageLoader();
  void finish(const std::string& uri, const Result<std::shared_ptr<const Bitmap>>& result);

  std::mutex mu_;
  std::vector<std::shared_ptr<DispatchQueue>> queues_;
  std::size_t next_ = 0;
  std::unordered_map<std::string, std::vector<Done>> pending_;
  std::list<std::pair<std::string, std::shared_ptr<const Bitmap>>> lru_;  // front: most recent
  std::unordered_map<std::string, decltype(lru_)::iterator> index_;
  std::size_t bytes_ = 0;
};

}  // namespace vexari::platform
