// CurlDriver: libcurl's multi interface on one EventLoop (see url_transfer.h). Internal to
// platform/net.
//
// Threads: the loop's only.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vexari::platform {

class URLTransfer;

class CurlDriver {
 public:
  explicit CurlDriver(boost::asio::io_context& context);
  CurlDriver(const CurlDriver&) = delete;
  CurlDriver& operator=(const CurlDriver&) = delete;

  // An easy handle of this loop's (reset), or nullptr when libcurl cannot make one; given back
  // with give() once removed from the multi handle.
  CURL* take();
  void give(CURL* easy);

  bool add(const std::shared_ptr<URLTransfer>& transfer);
  void remove(const std::shared_ptr<URLTransfer>& transfer);
  CURLM* multi() const { return multi_; }
  // Hands the transfers libcurl has finished their ends (after a call into libcurl made
  // outside the socket and timer events, such as resuming a paused transfer).
  void drain();

 private:
  struct Watch;
  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* user, void* socketData);
  static int onTimer(CURLM* multi, long timeoutMs, void* user);
  void arm(const std::shared_ptr<Watch>& watch);
  void act(curl_socket_t socket, int events);
  void tick();

  boost::asio::io_context& context_;
  CURLM* multi_ = nullptr;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer ticker_;
  bool ticking_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::set<std::shared_ptr<URLTransfer>> running_;
  std::vector<CURL*> idle_;
};

}  // namespace vexari::platform
