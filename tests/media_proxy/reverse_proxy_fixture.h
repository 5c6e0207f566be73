// The proxy in this process on port 8998 in front of a real origin on another loopback port,
// and the real HTTP clients that drive it: the fixture of the reverse proxy's tests.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media_proxy/av_player_reverse_proxy.h"
#include "origin_fixture.h"
#include "platform/base/fd.h"
#include "platform/foundation/notification_center.h"
#include "platform/threads/application_loop.h"
#include "platform/threads/dispatch_queue.h"
#include "support/test_support.h"

namespace vexari::testing {

using media_proxy::AVPlayerReverseProxy;

inline constexpr const char* kKey = "00112233445566778899aabbccddeeff";
inline constexpr const char* kId = "Vexari12345";

struct Answer {
  httplib::Error error = httplib::Error::Unknown;
  int status = -1;
  std::string body;
  httplib::Headers headers;
  bool ok() const { return error == httplib::Error::Success; }
};

inline httplib::Client client(const std::string& host = "127.0.0.1") {
  httplib::Client cli(host, AVPlayerReverseProxy::kPort);
  cli.set_read_timeout(std::chrono::seconds(30));
  cli.set_decompress(false);
  return cli;
}

inline Answer answerOf(const httplib::Result& result) {
  Answer a;
  a.error = result.error();
  if (result) {
    a.status = result->status;
    a.body = result->body;
    a.headers = result->headers;
  }
  return a;
}

inline Answer get(const std::string& target, const std::string& host = "127.0.0.1") {
  auto cli = client(host);
  return answerOf(cli.Get(target));
}

// Every notification the proxy posts while it lives.
class NotificationLog {
 public:
  NotificationLog() {
    token_ = platform::NotificationCenter::defaultCenter().addObserver(
        AVPlayerReverseProxy::kDidReceiveHeadersNotification, nullptr, [this](const platform::Notification& n) {
          std::lock_guard lock(mu_);
          posts_.push_back(n.userInfo);
        });
  }
  ~NotificationLog() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }
  std::vector<nlohmann::ordered_json> posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }
  // The user info of the post for `url`, or null.
  nlohmann::ordered_json forURL(const std::string& url) {
    for (const auto& p : posts()) {
      if (p.value(AVPlayerReverseProxy::kRequestURLKey, "") == url) return p;
    }
    return nullptr;
  }

 private:
  platform::NotificationCenter::ObserverToken token_;
  std::mutex mu_;
  std::vector<nlohmann::ordered_json> posts_;
};

// A GET sent whole on a connection of its own to the proxy on 127.0.0.1 when made; the
// answer is read later, up to the end of the connection.
class RawRequest {
 public:
  explicit RawRequest(const std::string& target) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(AVPlayerReverseProxy::kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval timeout{30, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    sent_ = ::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  bool sent() const { return sent_; }
  std::string answer() {
    std::string received;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_.get(), buffer, sizeof buffer, 0)) > 0;) received.append(buffer, n);
    return received;
  }

 private:
  platform::Fd fd_;
  bool sent_ = false;
};

// Whether a socket can be bound to ::1 here.
inline bool systemHasIPv6Loopback() {
  const platform::Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

inline std::set<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

class ReverseProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AVPlayerReverseProxy::setUpstreamTimeouts(std::chrono::seconds(5), std::chrono::seconds(1));
    proxy_->startPlayerProxyWithReverseProxyHost(std::string("127.0.0.1"));
    platform::drainMainQueue();
  }
  void TearDown() override {
    release_.open();
    playerSawBytes_.open();
    proxy_->stopPlayerProxy();
    platform::drainMainQueue();
    const auto stored = *proxy_->httpHeaders();
    proxy_->removeHttpHeaders(&stored);
  }

  std::string via(const std::string& url) { return "/" + url; }

  // Handlers of the origin that must outlast the test body wait on this; it opens before the
  // origin (declared after it) is taken down.
  Gate release_;
  Gate playerSawBytes_;
  std::atomic<bool> releasedByPlayer_{false};
  ScopedEnv key_{"VEXARI_PROXY_KEY", kKey};
  ScopedEnv id_{"VEXARI_PROXY_ID", kId};
  std::shared_ptr<AVPlayerReverseProxy> proxy_ = AVPlayerReverseProxy::shared();
  Origin origin_;
};

}  // namespace vexari::testing
