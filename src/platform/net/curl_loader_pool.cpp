/*
 * Pools libcurl loaders, each a multi handle with one easy handle, and builds one share of DNS
 * answers and TLS sessions that has a mutex per kind of shared data. Building the pool builds the
 * share first, so the share's static exists before the pool's.
 */
#include "platform/net/curl_loader_pool.h"

#include "platform/net/curl_support.h"

namespace vexari::platform {
namespace {

class Share {
 public:
  Share() {
    initialiseCurl();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* get() { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // Each curl_lock_data value below CURL_LOCK_DATA_LAST gets its own mutex; the modulo only
    // keeps the index inside the array.
    static_cast<Share*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::mutex locks_[kLocks];
};

}  // namespace

CurlLoader::CurlLoader() : multi(curl_multi_init()), easy(curl_easy_init()) {}

CurlLoader::~CurlLoader() {
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi);
}

CURLSH* CurlLoaderPool::share() {
  static NoDestructor<Share> share;  // outlives every pooled loader
  return share->get();
}

CurlLoaderPool::CurlLoaderPool() {
  share();  // made first, so that it is there for as long as any loader
}

CurlLoaderPool& CurlLoaderPool::instance() {
  static NoDestructor<CurlLoaderPool> pool;
  return *pool;
}

std::unique_ptr<CurlLoader> CurlLoaderPool::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // The back is the loader returned last, the likeliest to hold a warm connection.
      auto loader = std::move(idle_.back());
      idle_.pop_back();
      return loader;
    }
  }
  initialiseCurl();
  auto loader = std::make_unique<CurlLoader>();
  // A half-made loader is dropped; its destructor frees whichever handle was created.
  if (loader->multi == nullptr || loader->easy == nullptr) return nullptr;
  return loader;
}

void CurlLoaderPool::give(std::unique_ptr<CurlLoader> loader) {
  std::lock_guard lock(mu_);
  // Past kMaxIdle the loader is not kept, and its handles are cleaned up when `loader` leaves
  // scope.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(loader));
}

}  // namespace vexari::platform
