/*
 * Answers image size and prefetch requests. It fetches an image's bytes from a web address or a
 * file, capped at kMaxImageBytes, and decodes them with gdk-pixbuf, which is loaded at run time
 * through dlopen. fetch and imageSize do the work synchronously on the calling queue. The exported
 * methods turn the result into a resolved value or a rejection with a fixed error object.
 * queryCache always answers an empty map.
 */
#include "runtime/modules/image_loader.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <mutex>

#include "platform/files/regular_file.h"
#include "platform/net/url_loading.h"
#include "platform/net/url_text.h"

namespace vexari::runtime {

VEXARI_EXPORT_MODULE(ImageLoader)

using script_bridge::Value;

namespace {

// gdk-pixbuf's loader, opened once.
struct Pixbuf {
  // Entry points looked up by name in the three libraries; they may be called only when ok is
  // true.
  void* (*loaderNew)();
  int (*write)(void*, const unsigned char*, std::size_t, void**);
  int (*close)(void*, void**);
  void* (*getPixbuf)(void*);
  int (*width)(const void*);
  int (*height)(const void*);
  void (*unref)(void*);
  void (*freeError)(void*);
  bool ok = false;
};

const Pixbuf& pixbuf() {
  static Pixbuf p;
  static std::once_flag once;
  // call_once makes concurrent first callers wait for a single lookup, and a failed lookup is not
  // tried again.
  std::call_once(once, [] {
    void* lib = dlopen("libgdk_pixbuf-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    void* gobject = dlopen("libgobject-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    void* glib = dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    // If any library is missing, ok stays false and every decode fails with "cannot decode images:
    // gdk-pixbuf is not installed".
    if (!lib || !gobject || !glib) return;
    p.loaderNew = reinterpret_cast<void* (*)()>(dlsym(lib, "gdk_pixbuf_loader_new"));
    p.write = reinterpret_cast<int (*)(void*, const unsigned char*, std::size_t, void**)>(
        dlsym(lib, "gdk_pixbuf_loader_write"));
    p.close = reinterpret_cast<int (*)(void*, void**)>(dlsym(lib, "gdk_pixbuf_loader_close"));
    p.getPixbuf = reinterpret_cast<void* (*)(void*)>(dlsym(lib, "gdk_pixbuf_loader_get_pixbuf"));
    p.width = reinterpret_cast<int (*)(const void*)>(dlsym(lib, "gdk_pixbuf_get_width"));
    p.height = reinterpret_cast<int (*)(const void*)>(dlsym(lib, "gdk_pixbuf_get_height"));
    p.unref = reinterpret_cast<void (*)(void*)>(dlsym(gobject, "g_object_unref"));
    p.freeError = reinterpret_cast<void (*)(void*)>(dlsym(glib, "g_error_free"));
    p.ok = p.loaderNew && p.write && p.close && p.getPixbuf && p.width && p.height && p.unref && p.freeError;
  });
  return p;
}

// The image's bytes from a file or an address.
platform::Result<std::string> fetch(const std::string& uri, const Value& headers) {
  // rfind from position 0 tests for a prefix, so only addresses that start with these schemes go
  // to the network.
  if (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0) {
    platform::URLRequest request;
    request.url = uri;
    request.maxBodyBytes = ImageLoader::kMaxImageBytes;
    if (headers.is_object()) {
      for (auto it = headers.begin(); it != headers.end(); ++it) {
        // Header values that are not strings are dropped.
        if (it.value().is_string()) request.headers.add(it.key(), it.value().get<std::string>());
      }
    }
    auto response = platform::sendSynchronousRequest(request);
    if (!response) return response.status();
    // Any status outside 200–299 fails; a 404 gives "HTTP status 404 for " followed by the
    // address.
    if (response->statusCode < 200 || response->statusCode >= 300) {
      return platform::Status::unavailable("HTTP status " + std::to_string(response->statusCode) + " for " + uri);
    }
    return std::move(response->body);
  }
  std::string path = uri;
  // A file URL becomes its path, and anything else is taken as a path as it stands. Either way it
  // must be absolute, so an empty address fails here.
  if (auto p = platform::pathForFileURL(uri)) path = *p;
  if (path.empty() || path[0] != '/') return platform::Status::invalidArgument("not an image address: " + uri);
  return platform::readRegularFile(AT_FDCWD, path.c_str(), ImageLoader::kMaxImageBytes);
}

// [width, height] of the image at `uri`.
platform::Result<std::pair<int, int>> imageSize(const std::string& uri, const Value& headers) {
  // The fetch comes before the decoder check, so a fetch error is reported even where gdk-pixbuf
  // is missing.
  auto bytes = fetch(uri, headers);
  if (!bytes) return bytes.status();
  const Pixbuf& p = pixbuf();
  if (!p.ok) return platform::Status::unavailable("cannot decode images: gdk-pixbuf is not installed");
  void* loader = p.loaderNew();
  void* error = nullptr;
  const bool wrote = p.write(loader, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), &error);
  if (error) p.freeError(error), error = nullptr;
  // close is called even after a failed write so that the loader finishes. Each call's error is
  // freed on its own, and an image is taken only when both calls succeeded.
  const bool closed = p.close(loader, &error);
  if (error) p.freeError(error);
  void* image = wrote && closed ? p.getPixbuf(loader) : nullptr;
  // The sizes are read before the loader is released, since the image was obtained from the loader
  // and no reference to it is taken here.
  std::pair<int, int> size{image ? p.width(image) : 0, image ? p.height(image) : 0};
  p.unref(loader);
  if (!image) return platform::Status::invalidArgument("not an image this app can decode: " + uri);
  return size;
}

// Every rejection carries this same error object, and its message says what failed.
script_bridge::ErrorObject errorObject() {
  return script_bridge::ErrorObject{"ImageLoader", 1, Value::object()};
}

}  // namespace

std::vector<script_bridge::MethodDescriptor> ImageLoader::exportedMethods() {
  using script_bridge::exportMethod;
  return {
      exportMethod("", "getSize:(string)uri resolve:(resolve)resolve reject:(reject)reject", &ImageLoader::getSize),
      exportMethod("",
                   "getSizeWithHeaders:(string)uri headers:(map)headers resolve:(resolve)resolve "
                   "reject:(reject)reject",
                   &ImageLoader::getSizeWithHeaders),
      exportMethod("", "prefetchImage:(string)uri resolve:(resolve)resolve reject:(reject)reject",
                   &ImageLoader::prefetchImage),
      exportMethod("",
                   "prefetchImageWithMetadata:(string)uri queryRootName:(string)name rootTag:(number)rootTag "
                   "resolve:(resolve)resolve reject:(reject)reject",
                   &ImageLoader::prefetchImageWithMetadata),
      exportMethod("", "queryCache:(array)uris resolve:(resolve)resolve reject:(reject)reject",
                   &ImageLoader::queryCache),
  };
}

void ImageLoader::getSize(std::optional<std::string> uri, script_bridge::Resolve resolve,
                          script_bridge::Reject reject) {
  auto size = imageSize(uri.value_or(""), Value::object());
  if (!size) return reject("E_GET_SIZE_FAILURE", size.status().message(), errorObject());
  // getSize resolves [width, height], while getSizeWithHeaders resolves {width, height}.
  resolve(Value::array({size->first, size->second}));
}

void ImageLoader::getSizeWithHeaders(std::optional<std::string> uri, Value headers, script_bridge::Resolve resolve,
                                     script_bridge::Reject reject) {
  auto size = imageSize(uri.value_or(""), headers);
  if (!size) return reject("E_GET_SIZE_FAILURE", size.status().message(), errorObject());
  resolve(Value{{"width", size->first}, {"height", size->second}});
}

void ImageLoader::prefetchImage(std::optional<std::string> uri, script_bridge::Resolve resolve,
                                script_bridge::Reject reject) {
  auto size = imageSize(uri.value_or(""), Value::object());
  if (!size) return reject("E_PREFETCH_FAILURE", size.status().message(), errorObject());
  // A prefetch fetches and decodes the whole image only to check it; the size is dropped and the
  // promise resolves with true.
  resolve(true);
}

void ImageLoader::prefetchImageWithMetadata(std::optional<std::string> uri, std::optional<std::string>,
                                            std::optional<double>, script_bridge::Resolve resolve,
                                            script_bridge::Reject reject) {
  // The query root name and the root tag are ignored.
  prefetchImage(std::move(uri), std::move(resolve), std::move(reject));
}

void ImageLoader::queryCache(Value, script_bridge::Resolve resolve, script_bridge::Reject) {
  resolve(Value::object());
}

}  // namespace vexari::runtime
