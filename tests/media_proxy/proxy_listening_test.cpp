// The proxy's listeners: many players at once over IPv4 and IPv6, loopback only, reused
// upstream connections, HEAD, and restarts that neither refuse a first request nor drop one in
// flight.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reverse_proxy_fixture.h"

namespace vexari::media_proxy {
namespace {

using testing::Answer;
using testing::client;
using testing::Gate;
using testing::get;
using testing::RawRequest;
using testing::ReverseProxyTest;
using testing::systemHasIPv6Loopback;

TEST_F(ReverseProxyTest, SixteenPlayersAreServedAtOnceOverIPv4AndIPv6) {
  constexpr int kPlayers = 16;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  origin_.route("/wait.ts", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    const bool all = cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= kPlayers; });
    res.set_content(all ? "together" : "alone", "video/mp2t");
  });
  // Whether this system has an IPv6 loopback is the system's to say, not the proxy's: when it
  // has, the proxy must answer there.
  const bool ipv6 = systemHasIPv6Loopback();
  std::vector<std::future<Answer>> players;
  for (int i = 0; i < kPlayers; ++i) {
    const std::string host = ipv6 && i % 2 ? "::1" : "127.0.0.1";
    players.push_back(std::async(std::launch::async, [&, host] { return get(via(origin_.url("/wait.ts")), host); }));
  }
  for (auto& p : players) {
    const Answer a = p.get();
    EXPECT_EQ(a.body, "together") << httplib::to_string(a.error) << " " << a.status;
  }
  if (!ipv6) GTEST_SKIP() << "no IPv6 loopback here; 16 players over IPv4 passed";
}

TEST_F(ReverseProxyTest, ListensOnLoopbackOnly) {
  origin_.serve("/ok.ts", "fine", "video/mp2t");
  ASSERT_EQ(get(via(origin_.url("/ok.ts"))).body, "fine");
  // Every address of this machine outside loopback, IPv4 and IPv6 (link-local ones with their
  // interface): a connection to the proxy's port there must be refused. The machine's own
  // addresses answer at once, so a plain connect tells.
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  int tried = 0;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    sockaddr_storage addr{};
    socklen_t size = 0;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      auto in = *reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if ((ntohl(in.sin_addr.s_addr) >> 24) == 127) continue;
      in.sin_port = htons(AVPlayerReverseProxy::kPort);
      std::memcpy(&addr, &in, size = sizeof in);
      ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto in6 = *reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) continue;
      in6.sin6_port = htons(AVPlayerReverseProxy::kPort);
      std::memcpy(&addr, &in6, size = sizeof in6);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    ++tried;
    platform::Fd s(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(s) << std::strerror(errno);
    const int connected = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), size);
    const int error = errno;
    EXPECT_NE(connected, 0) << "the proxy answers on " << text << " (" << i->ifa_name << ")";
    if (connected != 0) EXPECT_EQ(error, ECONNREFUSED) << text << ": " << std::strerror(error);
  }
  ::freeifaddrs(list);
  if (tried == 0) GTEST_SKIP() << "no address outside loopback on this machine";
}

TEST_F(ReverseProxyTest, ConnectionsToTheOriginAreReusedAcrossRequests) {
  origin_.serve("/a.ts", "a", "video/mp2t");
  // Each request on a new player connection, so on whichever worker takes it.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(get(via(origin_.url("/a.ts"))).body, "a");
  std::set<int> ports;
  for (const auto& s : origin_.seen()) ports.insert(s.remotePort);
  EXPECT_EQ(ports.size(), 1u) << [&] {
    std::string s;
    for (const auto& x : origin_.seen()) s += std::to_string(x.remotePort) + " ";
    return s;
  }();
}

TEST_F(ReverseProxyTest, HeadIsAnsweredWithoutABody) {
  origin_.serve("/v.m3u8", "#EXTM3U\nhttp://a/1.ts\n", "application/vnd.apple.mpegurl");
  auto cli = client();
  const auto r = cli.Head(via(origin_.url("/v.m3u8")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/vnd.apple.mpegurl");
}

TEST_F(ReverseProxyTest, RestartsNeitherRefuseTheFirstRequestNorDropOneInFlight) {
  origin_.serve("/ok.ts", "fine", "video/mp2t");
  Gate playerSawHead;
  origin_.route("/held.ts", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("video/mp2t", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("head-", 5);
      if (!release_.wait()) return false;
      sink.write("tail", 4);
      sink.done();
      return true;
    });
  });

  // A request in flight on the old server while the redirection restarts the proxy.
  auto inFlight = std::async(std::launch::async, [&] {
    auto cli = client();
    std::string body;
    const auto r = cli.Get(via(origin_.url("/held.ts")), [&](const char* data, std::size_t size) {
      body.append(data, size);
      playerSawHead.open();
      return true;
    });
    return r ? body : "error: " + httplib::to_string(r.error());
  });
  ASSERT_TRUE(playerSawHead.wait());
  const AVPlayerReverseProxy::HeaderMap placeholder = {{"X-VKT-API-AUTH", "text"}};
  proxy_->stopPlayerProxy();
  proxy_->addHttpHeaders(&placeholder);
  proxy_->startPlayerProxyWithReverseProxyHost(std::string("127.0.0.1"));
  // The player asks before the queued stop and start have run.
  auto early = std::async(std::launch::async, [&] { return get(via(origin_.url("/ok.ts"))); });
  platform::drainMainQueue();
  EXPECT_EQ(early.get().body, "fine");
  release_.open();
  EXPECT_EQ(inFlight.get(), "head-tail");

  // From fully stopped: the first start binds at once, so a request made before the queued
  // start runs waits for it instead of being refused. The request is connected and sent from
  // this thread before the main queue runs the start.
  proxy_->stopPlayerProxy();
  platform::drainMainQueue();
  EXPECT_EQ(get(via(origin_.url("/ok.ts"))).error, httplib::Error::Connection);
  proxy_->startPlayerProxyWithReverseProxyHost(std::nullopt);
  RawRequest first(via(origin_.url("/ok.ts")));
  ASSERT_TRUE(first.sent()) << "the port was not bound when the start was asked for";
  platform::drainMainQueue();
  const std::string answer = first.answer();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 4), "fine") << answer;
}

}  // namespace
}  // namespace vexari::media_proxy
