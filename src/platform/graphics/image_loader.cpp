/*
 * Fetches encoded image bytes by address, decodes them with gdk-pixbuf into tightly packed RGBA
 * bitmaps, and caches the results by address in an LRU list bounded by decoded bytes. load()
 * either answers from the cache or records the callback in pending_. For the first waiter of an
 * address only, it schedules fetch and decodeImage on a queue picked round-robin. finish() inserts
 * successes into lru_ and index_, then hands the result to every waiter outside mu_. mu_ guards
 * pending_, the cache, bytes_ and next_.
 */
#include "platform/graphics/image_loader.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "platform/base/no_destructor.h"
#include "platform/files/regular_file.h"
#include "platform/net/url_loading.h"

namespace vexari::platform {
namespace {

// The number of queues the constructor creates; next_ rotates through them.
constexpr std::size_t kLoaderQueues = 3;

// Written by the size-prepared handler. It lives on decodeImage's stack, and the handler fires
// only inside the write and close calls made before decodeImage returns.
struct Guard {
  bool refused = false;
  int width = 0, height = 0;
};

// The value of one hex digit, or -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' not followed by two hex digits is copied as is. For example, "a%2Fb" becomes "a/b", while
// "100%" stays unchanged.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Rejects empty input and anything over kMaxEncodedBytes before a loader exists. It then feeds the
// bytes, lets the size handler refuse early, and copies the pixbuf into RGBA.
Result<std::shared_ptr<const Bitmap>> decodeImage(std::string_view bytes) {
  if (bytes.empty()) return Status::invalidArgument("the image is empty");
  if (bytes.size() > kMaxEncodedBytes) return Status::tooLarge("the image file is larger than 32 MiB");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  Guard guard;
  // The unary plus turns the captureless lambda into the plain function pointer G_CALLBACK needs.
  // For example, 5000x4000 = 20,000,000 pixels exceeds kMaxPixels (16,777,216) and is refused,
  // even though both sides are under kMaxSide.
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer data) {
                     auto* g = static_cast<Guard*>(data);
                     g->width = w;
                     g->height = h;
                     if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || std::int64_t(w) * h > kMaxPixels) {
                       g->refused = true;
                       // A size of zero makes the format's decoder stop before it makes the
                       // pixels (the way gdk-pixbuf reads an image's size alone); any other
                       // size would still be decoded at full size first and scaled after.
                       gdk_pixbuf_loader_set_size(l, 0, 0);
                     }
                   }),
                   &guard);
  GError* error = nullptr;
  bool ok = true;
  // Fed in pieces, so a refusal stops the decoder before it reads the rest.
  constexpr std::size_t kPiece = 64 << 10;
  // Stops at the first failed write or once refused. For example, 100 KiB goes in as 65536 bytes,
  // then 36864.
  for (std::size_t at = 0; at < bytes.size() && ok && !guard.refused; at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n, &error);
  }
  GError* closeError = nullptr;
  // A close error is asked for only when writing succeeded. Otherwise null is passed, so the write
  // error stays the reason.
  const bool closed = gdk_pixbuf_loader_close(loader, ok && !error ? &closeError : nullptr);
  std::string why;
  if (error)
    why = error->message;
  else if (closeError)
    why = closeError->message;
  if (error) g_error_free(error);
  if (closeError) g_error_free(closeError);
  // Checked before the decode result, so an oversized image is always reported as too large,
  // whatever the write or close returned.
  if (guard.refused) {
    g_object_unref(loader);
    return Status::tooLarge("the image is " + std::to_string(guard.width) + "x" + std::to_string(guard.height) +
                            " pixels, more than this app decodes (" + std::to_string(kMaxPixels) + " pixels)");
  }
  // The loader owns this pixbuf and no reference is taken, so the pixels are copied before the
  // loader is unreferenced.
  GdkPixbuf* pixbuf = ok && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    g_object_unref(loader);
    return Status::invalidArgument("the image cannot be decoded" + (why.empty() ? std::string() : ": " + why));
  }
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int n = gdk_pixbuf_get_n_channels(pixbuf), rs = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
  // Rows are read by rowstride because gdk-pixbuf may pad them, and output rows are exactly w*4
  // bytes, matching PixelBitmap::stride. With 3 channels, alpha is set to 255.
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    const guchar* row = src + std::size_t(y) * rs;
    std::uint8_t* out = rgba.data() + std::size_t(y) * w * 4;
    for (int x = 0; x < w; ++x) {
      out[x * 4 + 0] = row[x * n + 0];
      out[x * 4 + 1] = row[x * n + 1];
      out[x * 4 + 2] = row[x * n + 2];
      out[x * 4 + 3] = alpha ? row[x * n + 3] : 255;
    }
  }
  g_object_unref(loader);
  return std::shared_ptr<const Bitmap>(std::make_shared<PixelBitmap>(w, h, std::move(rgba)));
}

ImageLoader& ImageLoader::shared() {
  static NoDestructor<ImageLoader> loader;
  return *loader;
}

// All queues carry the same label.
ImageLoader::ImageLoader() {
  for (std::size_t i = 0; i < kLoaderQueues; ++i) queues_.push_back(DispatchQueue::create("com.vexari.image-loader"));
}

Result<std::string> ImageLoader::fetch(const std::string& uri) {
  if (uri.rfind("file://", 0) == 0) {
    std::string path = percentDecode(uri.substr(7));
    if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    if (path.empty() || path[0] != '/') return Status::invalidArgument("not an absolute file address: " + uri);
    auto bytes = readRegularFile(AT_FDCWD, path.c_str(), kMaxEncodedBytes);
    if (!bytes.ok()) return bytes.status().withContext("cannot read the image " + path);
    return std::move(bytes.value());
  }
  // The body is capped at kMaxEncodedBytes. Any status outside 200..299 becomes an unavailable
  // error that names the code.
  if (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0) {
    URLRequest request;
    request.url = uri;
    request.maxBodyBytes = kMaxEncodedBytes;
    auto response = sendSynchronousRequest(request);
    if (!response.ok()) return response.status().withContext("cannot load the image " + uri);
    if (response.value().statusCode < 200 || response.value().statusCode >= 300) {
      return Status::unavailable("cannot load the image " + uri + ": the server answered " +
                                 std::to_string(response.value().statusCode));
    }
    return std::move(response.value().body);
  }
  // head is the text between "data:" and the first comma, such as "image/png;base64". Without
  // ";base64", the data is percent-decoded instead.
  if (uri.rfind("data:", 0) == 0) {
    const auto comma = uri.find(',');
    if (comma == std::string::npos) return Status::invalidArgument("a data address without data");
    const std::string_view head(uri.data() + 5, comma - 5);
    if (head.size() < 7 || head.substr(head.size() - 7) != ";base64") return percentDecode(uri.substr(comma + 1));
    // Base64 text of n bytes decodes to about 3n/4 bytes, so the limit is 33554432*4/3+4 =
    // 44739246 characters, counted from the comma.
    if (uri.size() - comma > kMaxEncodedBytes * 4 / 3 + 4) return Status::tooLarge("the image is larger than 32 MiB");
    gsize n = 0;
    // The copy gives g_base64_decode a NUL-terminated string.
    std::string text = uri.substr(comma + 1);
    guchar* raw = g_base64_decode(text.c_str(), &n);
    std::string out(reinterpret_cast<const char*>(raw), n);
    g_free(raw);
    return out;
  }
  return Status::invalidArgument("an image address must be file://, http(s):// or data: (" + uri.substr(0, 64) + ")");
}

// A hit is spliced to the front of lru_. Splicing keeps the iterators stored in index_ valid.
std::shared_ptr<const Bitmap> ImageLoader::cached(const std::string& uri) {
  std::lock_guard lock(mu_);
  auto it = index_.find(uri);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

// A cache hit is still answered on a loader queue, never inline. A miss appends done to
// pending_[uri], and only the first waiter starts a fetch.
void ImageLoader::load(const std::string& uri, Done done) {
  std::shared_ptr<DispatchQueue> queue;
  {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(uri); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      auto image = it->second->second;
      queues_[next_++ % queues_.size()]->async([done = std::move(done), image] { done(image); });
      return;
    }
    auto& waiting = pending_[uri];
    waiting.push_back(std::move(done));
    if (waiting.size() > 1) return;  // already being fetched
    queue = queues_[next_++ % queues_.size()];
  }
  queue->async([this, uri] {
    auto bytes = fetch(uri);
    if (!bytes.ok()) return finish(uri, bytes.status());
    finish(uri, decodeImage(bytes.value()));
  });
}

// Waiters are moved out under the lock and called after it is released, so a callback may call
// load or cached on this non-recursive mutex. Failures are not cached, so the next load retries.
void ImageLoader::finish(const std::string& uri, const Result<std::shared_ptr<const Bitmap>>& result) {
  std::vector<Done> waiting;
  {
    std::lock_guard lock(mu_);
    waiting = std::move(pending_[uri]);
    pending_.erase(uri);
    if (result.ok()) {
      const auto& image = result.value();
      lru_.emplace_front(uri, image);
      index_[uri] = lru_.begin();
      bytes_ += std::size_t(image->stride()) * image->height();
      // Evicts from the back but always keeps the newest entry. For example, at 120 MiB, adding a
      // 2048x2048 image (16 MiB) reaches 136 MiB, and old entries go until the total is at most
      // 128 MiB.
      while (bytes_ > kCacheBytes && lru_.size() > 1) {
        auto& [oldUri, old] = lru_.back();
        bytes_ -= std::size_t(old->stride()) * old->height();
        index_.erase(oldUri);
        lru_.pop_back();
      }
    }
  }
  for (auto& done : waiting) done(result);
}

}  // namespace vexari::platform
