// The libcurl handles behind URL streams, kept between loads so that a connection to an
// origin is reused by later streams on any thread. Internal to platform/net.
//
// DNS answers and TLS sessions are shared by every pooled handle (one CURLSH, locked through
// libcurl's callbacks). Connections are not: libcurl does not support one connection cache
// used by concurrent threads, so each CurlLoader keeps its own, and the pool hands the most
// recently returned loader out first, whose connection is the likeliest to be warm.
//
// Threads: take() and give() are safe from any thread; a loader is used by one thread at a
// time. The pool and the share are never destroyed: server workers may still be loading
// while the process exits.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/no_destructor.h"

namespace vexari::platform {

// A multi handle with its one easy handle. The multi handle owns the connection cache.
struct CurlLoader {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  CurlLoader();
  ~CurlLoader();
  CurlLoader(const CurlLoader&) = delete;
  CurlLoader& operator=(const CurlLoader&) = delete;
};

class CurlLoaderPool {
 public:
  static CurlLoaderPool& instance();

  // The share every pooled easy handle is to use (CURLOPT_SHARE).
  static CURLSH* share();

  // A loader, warm if one is idle; nullptr when libcurl cannot make one.
  std::unique_ptr<CurlLoader> take();
  // Keeps `loader` for a later take(), up to kMaxIdle of them.
  void give(std::unique_ptr<CurlLoader> loader);

 private:
  template <typename>
  friend class NoDestructor;
  CurlLoaderPool();
  static constexpr std::size_t kMaxIdle = 32;
  std::mutex mu_;
  std::vector<std::unique_ptr<CurlLoader>> idle_;
};

}  // namespace vexari::platform
