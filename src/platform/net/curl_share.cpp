/*
 * Builds one libcurl share of DNS answers and TLS sessions on the first call of curlShare(), after
 * curl's global set-up. The share is never destroyed, and libcurl's lock callbacks map each kind
 * of shared data to its own mutex.
 */
#include "platform/net/curl_share.h"

#include <cstddef>
#include <mutex>

#include "platform/base/no_destructor.h"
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
    // The index is the curl_lock_data value; kLocks is CURL_LOCK_DATA_LAST, so each kind below it
    // has its own mutex.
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

CURLSH* curlShare() {
  static NoDestructor<Share> share;
  return share->get();
}

}  // namespace vexari::platform
