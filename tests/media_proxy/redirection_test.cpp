// The player-item redirection as the video view meets it: through the platform's factory,
// which this library's static initialiser has already hooked before main.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "media_proxy/av_player_reverse_proxy.h"
#include "media_proxy/player_item_redirection.h"
#include "platform/base/fd.h"
#include "platform/media/av_player_item.h"
#include "platform/media/stream_reader.h"
#include "platform/net/url_loading.h"
#include "platform/threads/application_loop.h"
#include "platform/threads/dispatch_queue.h"
#include "support/test_support.h"

namespace vexari::media_proxy {
namespace {

using platform::AVAsset;
using platform::AVPlayerItem;
using platform::AVURLAsset;
using platform::URL;

// Records the proxy calls the factory makes, in order, with the thread they were made on.
class RecordedProxyCalls {
 public:
  RecordedProxyCalls() {
    previous_ = PlayerItemRedirection::exchangeProxyCalls(PlayerItemRedirection::ProxyCalls{
        [this] { record("stop"); },
        [this](const AVPlayerReverseProxy::HeaderMap& headers) {
          std::string text = "merge";
          for (const auto& [k, v] : headers) text += " " + k + "=" + v;
          record(text);
        },
        [this](std::optional<std::string> host) { record("start " + host.value_or("(none)")); },
        {},  // the port counts as owned
    });
  }
  ~RecordedProxyCalls() { PlayerItemRedirection::exchangeProxyCalls(previous_); }

  std::vector<std::string> calls;
  bool allOnMainThread = true;

 private:
  void record(std::string call) {
    calls.push_back(std::move(call));
    allOnMainThread = allOnMainThread && platform::isMainThread();
  }
  PlayerItemRedirection::ProxyCalls previous_;
};

std::shared_ptr<AVURLAsset> assetFor(const std::string& text) {
  auto url = URL::URLWithString(text);
  EXPECT_TRUE(url) << text;
  return AVURLAsset::URLAssetWithURL(*url, {{"cookie", "session=1"}});
}

TEST(PlayerItemRedirection, DecidesByPlainCaseSensitiveTextTests) {
  struct Case {
    const char* address;
    bool redirected;
    const char* host;  // the host handed to the start
  } cases[] = {
      {"https://cdn.example.com/v/master.m3u8", true, "cdn.example.com"},
      {"http://cdn.example.com/v/master.m3u8?sig=a%2Fb", true, "cdn.example.com"},
      {"http://cdn.example.com/v/clip.mp4", false, nullptr},
      {"http://cdn.example.com/v/clip.mp4?x", true, "cdn.example.com"},
      {"http://cdn.example.com/v/CLIP.MP4", true, "cdn.example.com"},
      {"http://127.0.0.1:8080/v/master.m3u8", false, nullptr},
      {"http://localhost:8080/v/master.m3u8", false, nullptr},
      {"http://localhost:8998/https://cdn.example.com/v/master.m3u8", false, nullptr},
      {"https://cdn.example.com/v/master.m3u8?back=http://localhost/x", false, nullptr},
      {"https://localhost:8443/v/master.m3u8", true, "localhost"},
      {"https://127.0.0.1/v/master.m3u8", true, "127.0.0.1"},
      {"http://[::1]:8080/v/master.m3u8", true, "::1"},
      {"file:///media/http-videos/master.m3u8", true, "(none)"},
      {"file:///media/videos/master.m3u8", false, nullptr},
      {"ftp://cdn.example.com/v/master.m3u8", false, nullptr},
      {"HTTPS://cdn.example.com/v/master.m3u8", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    RecordedProxyCalls proxy;
    auto asset = assetFor(c.address);
    auto item = AVPlayerItem::playerItemWithAsset(asset);
    ASSERT_TRUE(item);
    if (c.redirected) {
      EXPECT_EQ(item->URLString(), std::string("http://localhost:8998/") + c.address);
      EXPECT_NE(item->asset(), asset);
      EXPECT_TRUE(static_cast<const AVURLAsset&>(*item->asset()).options().empty());  // cookies stay behind
      EXPECT_EQ(proxy.calls,
                (std::vector<std::string>{"stop", "merge X-VKT-API-AUTH=text", std::string("start ") + c.host}));
      EXPECT_TRUE(proxy.allOnMainThread);
    } else {
      EXPECT_EQ(item->asset(), asset);  // the platform's own item for the very same asset
      EXPECT_TRUE(proxy.calls.empty());
    }
  }

  RecordedProxyCalls proxy;
  auto noAddress = std::make_shared<AVAsset>();
  auto item = AVPlayerItem::playerItemWithAsset(noAddress);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->asset(), noAddress);
  EXPECT_TRUE(proxy.calls.empty());
  PlayerItemRedirection::install();  // a second installation changes nothing
  EXPECT_EQ(AVPlayerItem::playerItemWithAsset(assetFor("https://a.example/x.m3u8"))->URLString(),
            "http://localhost:8998/https://a.example/x.m3u8");
}

// A loopback origin on ::1 (an address the redirection does not skip, unlike 127.0.0.1).
class Origin {
 public:
  Origin() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      tokens_.push_back(req.get_header_value("X-VKT-API-AUTH"));
      res.set_content("#EXTM3U\n#EXT-X-ENDLIST\n", "application/vnd.apple.mpegurl");
    });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("::1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Origin() {
    server_.stop();
    thread_.join();
  }
  std::string address(const std::string& path) const { return "http://[::1]:" + std::to_string(port_) + path; }
  std::vector<std::string> tokens() const {
    std::lock_guard lock(mu_);
    return tokens_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> tokens_;
};

TEST(PlayerItemRedirection, TwoItemsInARowRestartTheRealProxyInOrder) {
  testing::ScopedEnv key("VEXARI_PROXY_KEY", "0123456789abcdef0123456789abcdef");
  testing::ScopedEnv id("VEXARI_PROXY_ID", "TestIdent01");
  Origin origin;

  // What the factory asks of the proxy, and on which thread, for two items in a row.
  {
    RecordedProxyCalls proxy;
    AVPlayerItem::playerItemWithAsset(assetFor(origin.address("/one.m3u8")));
    AVPlayerItem::playerItemWithAsset(assetFor(origin.address("/two.m3u8")));
    EXPECT_EQ(proxy.calls, (std::vector<std::string>{"stop", "merge X-VKT-API-AUTH=text", "start ::1", "stop",
                                                     "merge X-VKT-API-AUTH=text", "start ::1"}));
    EXPECT_TRUE(proxy.allOnMainThread);
  }
  platform::drainMainQueue();

  // The same with the real proxy: the merge is there at once; the stops and starts wait on
  // the main queue, and once it is drained the last start's server answers. Had a stop run
  // after its start, nothing would listen.
  auto proxy = AVPlayerReverseProxy::shared();
  auto first = AVPlayerItem::playerItemWithAsset(assetFor(origin.address("/one.m3u8")));
  ASSERT_TRUE(proxy->httpHeaders());
  EXPECT_EQ(*proxy->httpHeaders(), (AVPlayerReverseProxy::HeaderMap{{"X-VKT-API-AUTH", "text"}}));
  auto second = AVPlayerItem::playerItemWithAsset(assetFor(origin.address("/two.m3u8")));
  EXPECT_GE(platform::DispatchQueue::main()->pendingCount(), 4u);
  platform::drainMainQueue();

  for (const auto& item : {first, second}) {
    platform::URLRequest request;
    request.url = *item->URLString();
    auto response = platform::sendSynchronousRequest(request);
    ASSERT_TRUE(response) << request.url << ": " << response.status().message();
    EXPECT_EQ(response->statusCode, 200);
    EXPECT_EQ(response->body, "#EXTM3U\n#EXT-X-ENDLIST\n");
  }
  const auto tokens = origin.tokens();
  ASSERT_EQ(tokens.size(), 2u);
  for (const auto& token : tokens) {
    EXPECT_EQ(token.rfind("md5|", 0), 0u) << token;  // the real token, never the placeholder
    EXPECT_NE(token.find("|TestIdent01|"), std::string::npos) << token;
  }

  proxy->stopPlayerProxy();
  platform::drainMainQueue();
}

// Another program holds one loopback address of port 8998: the proxy cannot own its port, and
// no player may be handed the loopback address, which that program would answer.
TEST(PlayerItemRedirection, AProxyThatCannotOwnItsPortFailsTheItem) {
  testing::ScopedEnv key("VEXARI_PROXY_KEY", "0123456789abcdef0123456789abcdef");
  testing::ScopedEnv id("VEXARI_PROXY_ID", "TestIdent01");
  platform::Fd squatter(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int only = 1;
  ::setsockopt(squatter.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  // As any server does: connections of earlier tests waiting out TIME_WAIT do not hold the
  // port, a listener does.
  ::setsockopt(squatter.get(), SOL_SOCKET, SO_REUSEADDR, &only, sizeof only);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(AVPlayerReverseProxy::kPort);
  // Only a machine without IPv6 loopback excuses this test. The port still being held (by the
  // proxy an earlier test stopped, say) is a fault, not a reason to skip.
  if (!squatter) {
    ASSERT_EQ(errno, EAFNOSUPPORT) << std::strerror(errno);
    GTEST_SKIP() << "no IPv6 here";
  }
  if (::bind(squatter.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    if (error == EADDRNOTAVAIL || error == EAFNOSUPPORT) {
      GTEST_SKIP() << "no IPv6 loopback address here: " << std::strerror(error);
    }
    FAIL() << "cannot bind [::1]:8998: " << std::strerror(error);
  }
  ASSERT_EQ(::listen(squatter.get(), 8), 0) << std::strerror(errno);
  testing::LogCapture log;
  const std::string address = "https://media.example/secret/master.m3u8?sig=1";
  const auto item = AVPlayerItem::playerItemWithAsset(assetFor(address));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->URLString(), address);  // not the loopback address
  const std::string taken = "cannot listen on ::1 port 8998: Address already in use";
  EXPECT_NE(item->error().message().find(taken), std::string::npos) << item->error().message();
  const auto played = platform::StreamReader::readToEnd(*item);
  ASSERT_FALSE(played);
  EXPECT_EQ(played.status().message(), item->error().message());
  platform::drainMainQueue();  // the queued start fails too, and says so
  const auto texts = log.texts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
    return t.find("media proxy: not started: " + taken) != std::string::npos;
  }));
  EXPECT_LT(::accept4(squatter.get(), nullptr, nullptr, SOCK_CLOEXEC), 0);  // nothing reached it
  AVPlayerReverseProxy::shared()->stopPlayerProxy();
  platform::drainMainQueue();
}

}  // namespace
}  // namespace vexari::media_proxy
