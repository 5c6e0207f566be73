// The proxy's answers: what passes through, what is refused, what is reported, and how it
// streams, with the proxy in this process on port 8998 in front of a real origin and driven by
// a real HTTP client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reverse_proxy_fixture.h"

namespace vexari::media_proxy {
namespace {

using testing::Answer;
using testing::client;
using testing::get;
using testing::keysOf;
using testing::NotificationLog;
using testing::Origin;
using testing::ReverseProxyTest;
using testing::ScopedEnv;

// Every case below fetches through the proxy and compares the body with either the untouched
// playlist or the proxy's own rewrite of it, so the test checks which answers get rewritten, not
// what the rewrite produces.
TEST_F(ReverseProxyTest, PlaylistsAreRewrittenAndEverythingElsePassesUnchanged) {
  const std::string playlist =
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/k?u=http%3A%2F%2Fx\"\n"
      "#EXTINF:4,caf\xe9\nhttps://cdn.example/seg1.ts\nrelative/seg2.ts\n";
  // The one-argument form is used here, so the expected text is whatever the proxy's rewrite
  // yields for this playlist.
  const std::string rewritten = AVPlayerReverseProxy::rewritePlaylist(playlist);
  // If the rewrite left this playlist unchanged, every case would pass whether the proxy rewrote
  // it or not, so this keeps the cases meaningful.
  ASSERT_NE(rewritten, playlist);
  // Typed as text: only the address can make these playlists.
  origin_.serve("/v/index.m3u8", playlist, "application/vnd.apple.mpegurl");
  // The same body is served under an upper-case extension and under no extension, both typed
  // text/plain, so only the lower-case ".m3u8" in a path or query can mark an answer as a
  // playlist.
  origin_.serve("/v/INDEX.M3U8", playlist, "text/plain");
  origin_.serve("/v/play", playlist, "text/plain");
  origin_.serve("/v/gz.m3u8", playlist, "text/plain");  // the origin compresses text for clients that accept it

  struct Case {
    std::string pathAndQuery;
    std::string body;
  };
  // A lower-case ".m3u8" in the path or only in the query gets the rewrite, and the compressed one
  // is rewritten after decoding. "INDEX.M3U8" and "/v/play" come back byte for byte.
  const std::vector<Case> cases = {
      {"/v/index.m3u8", rewritten}, {"/v/play?format=.m3u8", rewritten},  // the marker only in the query
      {"/v/INDEX.M3U8", playlist},                                        // capitals: not a playlist
      {"/v/play", playlist},        {"/v/gz.m3u8", rewritten},            // decoded before the rewrite
  };
  // The log is created before the requests so it catches the header notification each proxied
  // fetch posts. Only the gzip entry is read back.
  NotificationLog log;
  for (const auto& c : cases) {
    // via turns the origin address into a request to the proxy. The ASSERT stops a case early when
    // the transfer itself failed, so status and body are compared only on a real answer.
    const Answer a = get(via(origin_.url(c.pathAndQuery)));
    ASSERT_TRUE(a.ok()) << c.pathAndQuery;
    EXPECT_EQ(a.status, 200) << c.pathAndQuery;
    EXPECT_EQ(a.body, c.body) << c.pathAndQuery;
  }
  // The notification for the compressed playlist carries the upstream headers as the origin sent
  // them. Content-Encoding there shows the origin really compressed the body, even though the
  // client got it decoded and rewritten.
  const auto gz = log.forURL(origin_.url("/v/gz.m3u8"));
  ASSERT_FALSE(gz.is_null());
  const std::string coding = gz[AVPlayerReverseProxy::kHeadersKey].value("Content-Encoding", "");
  // Either gzip or br is accepted, because this test does not fix which coding the origin picks.
  EXPECT_TRUE(coding == "gzip" || coding == "br") << coding;
}

TEST_F(ReverseProxyTest, TheTokenReplacesAStoredAuthHeaderAndOtherStoredHeadersArrive) {
  // The clock is pinned so the token the proxy computes during the request and the one recomputed
  // after it share the same time field. Otherwise the two could fall on either side of a second
  // boundary.
  testing::ClockOverride clock(1765000000.0);
  // The auth header is stored in two spellings so that a stored value surviving beside the token
  // would show up. "X-Split" carries CR LF, which would add a second header line if it were
  // forwarded as written.
  const AVPlayerReverseProxy::HeaderMap stored = {
      {"X-VKT-API-AUTH", "text"}, {"x-vkt-api-auth", "lower"}, {"X-Device", "d-1"}, {"X-Split", "a\r\nX-Evil: 1"}};
  proxy_->addHttpHeaders(&stored);  // merged while the server runs: reaches it at once
  origin_.serve("/seg.ts", "payload", "video/mp2t");

  // The escaped slash in the query must reach the origin unchanged, and the token is computed over
  // this exact string.
  const std::string url = origin_.url("/seg.ts?sig=a%2Fb");
  const Answer a = get(via(url));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.body, "payload");
  const auto seen = origin_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/seg.ts?sig=a%2Fb");  // the query as the player sent it
  // A single auth header arrives, and its value is the token for this address rather than either
  // stored text.
  EXPECT_EQ(seen[0].headers.count("X-VKT-API-AUTH"), 1u);
  EXPECT_EQ(seen[0].headers.find("X-VKT-API-AUTH")->second, *AVPlayerReverseProxy::ccStringWithUrl(url));
  EXPECT_EQ(seen[0].headers.find("X-Device")->second, "d-1");
  // The header whose value holds CR LF is dropped whole, and no "X-Evil" header appears from
  // splitting it.
  EXPECT_EQ(seen[0].headers.count("X-Split"), 0u);
  EXPECT_EQ(seen[0].headers.count("X-Evil"), 0u);
}

TEST_F(ReverseProxyTest, UpstreamStatusAndContentTypePassThrough) {
  origin_.serve("/missing.ts", "gone", "text/plain", 404);
  origin_.serve("/broken.ts", "oops", "text/plain", 500);
  // Both routes send a body with no Content-Type. The .m3u8 address is still rewritten because its
  // address marks it as a playlist, while the .ts one passes as sent.
  for (const char* path : {"/untyped.ts", "/untyped.m3u8"}) {
    origin_.route(path, [](const httplib::Request&, httplib::Response& res) {
      res.set_content("http://raw", "text/plain");
      // This marker asks the test origin to leave Content-Type out, which the direct request at
      // the end confirms.
      res.set_header(Origin::kOmitContentType, "1");
    });
  }
  // A same-origin redirect to a path that answers 404, so a followed redirect shows up as 404 with
  // the body "gone".
  origin_.route("/moved.ts", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/missing.ts"); });
  // A redirect to ftp, which the proxy must not follow. It answers 502 with no body and no type.
  origin_.route("/to-ftp.ts",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;  // "" for none
  };
  const std::vector<Case> cases = {
      {"/missing.ts", 404, "gone", "text/plain"},
      {"/broken.ts", 500, "oops", "text/plain"},
      {"/moved.ts", 404, "gone", "text/plain"},  // the redirect is followed
      {"/to-ftp.ts", 502, "", ""},               // but never to another scheme
      {"/untyped.ts", 200, "http://raw", ""},    // a body without a type still arrives
      {"/untyped.m3u8", 200, "http://localhost:8998/http://raw", ""},
  };
  for (const auto& c : cases) {
    const Answer a = get(via(origin_.url(c.path)));
    ASSERT_TRUE(a.ok()) << c.path;
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
    // An empty string stands for a missing header, so a proxy that added a default type would fail
    // the untyped cases.
    EXPECT_EQ(a.headers.count("Content-Type") ? a.headers.find("Content-Type")->second : "", c.type) << c.path;
  }
  // This fetch goes straight to the origin and bypasses the proxy, to prove that the missing type
  // comes from the origin.
  const auto direct = httplib::Client("127.0.0.1", origin_.port()).Get("/untyped.ts");
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->has_header("Content-Type"));  // the origin really sent none
}

TEST_F(ReverseProxyTest, BadRequestsGetAClearStatusAndAreNeverFetched) {
  origin_.serve("/ok.ts", "fine", "video/mp2t");
  // The proxy's own answer when it reads the address as itself, before fetching anything.
  const std::string itself = "leads back to the media proxy itself";
  struct Case {
    std::string method;
    std::string target;
    int status;
    // The default is empty, and find("") always returns 0, so the body check passes for any body
    // unless a case names text.
    std::string says = "";  // a part of the body, when it matters
  };
  const std::vector<Case> cases = {
      {"POST", via(origin_.url("/ok.ts")), 405},
      {"PUT", via(origin_.url("/ok.ts")), 405},
      {"DELETE", via(origin_.url("/ok.ts")), 405},
      {"GET", "/not-an-address", 400},
      {"GET", "/file:///etc/passwd", 400},
      {"GET", "/ftp://127.0.0.1/ok.ts", 400},
      {"GET", "/gopher://127.0.0.1:70/x", 400},
      {"GET", "/http://127.0.0.1:8998/x.m3u8", 508, itself},
      {"GET", "/http://[::1]:8998/x.ts", 508, itself},
      {"GET", "/http://LOCALHOST:8998/x.ts", 508, itself},
      {"GET", "/http://localhost:8http://localhost:8998/998/x.ts", 508, itself},  // the prefix re-forms
      // Every other spelling libcurl connects to as this proxy.
      {"GET", "/http://0.0.0.0:8998/x.ts", 508, itself},
      {"GET", "/http://127.1:8998/x.ts", 508, itself},
      {"GET", "/http://0x7f.1:8998/x.ts", 508, itself},
      {"GET", "/http://2130706433:8998/x.ts", 508, itself},
      {"GET", "/http://[0:0::1]:8998/x.ts", 508, itself},
      {"GET", "/http://[::ffff:127.0.0.1]:8998/x.ts", 508, itself},
      {"GET", "/http://localhost:08998/x.ts", 508, itself},
      {"GET", "/http://player.localhost:8998/x.ts", 508, itself},
      {"GET", "/http:/localhost:8998/x.ts", 508, itself},  // libcurl takes one slash too
      {"GET", "/http://user@127.0.0.1:8998/x.ts", 508, itself},
      {"GET", "/http://0.0.0.0:8998/http://0.0.0.0:8998/http://0.0.0.0:8998/x.ts", 508, itself},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh client, so every refused request starts on its own connection.
    auto cli = client();
    // The request is sent with the case's method. Only the non-GET methods carry a body.
    httplib::Result r = c.method == "POST"     ? cli.Post(c.target, "body", "text/plain")
                        : c.method == "PUT"    ? cli.Put(c.target, "body", "text/plain")
                        : c.method == "DELETE" ? cli.Delete(c.target)
                                               : cli.Get(c.target);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target << ": " << r->body;
    EXPECT_NE(r->body.find(c.says), std::string::npos) << c.target << ": " << r->body;
    // After each refused request a good one is fetched, so a refusal that broke the server fails
    // at that case rather than at a later one.
    const Answer ok = get(via(origin_.url("/ok.ts")));  // still serving others
    EXPECT_EQ(ok.body, "fine");
  }
  // Only GETs reached the origin, so none of the POST, PUT or DELETE requests was forwarded.
  for (const auto& s : origin_.seen()) EXPECT_EQ(s.method, "GET");
  // Each iteration sends exactly one good request, so the origin's count matches the number of
  // cases only if no refused request was forwarded.
  EXPECT_EQ(origin_.seen().size(), cases.size());  // only the good requests arrived
}

TEST_F(ReverseProxyTest, MissingKeyIsA503WithAReasonLoggedOnce) {
  origin_.serve("/ok.ts", "fine", "video/mp2t");
  testing::LogCapture logs;
  // Counts the captured log lines that mention the setting, to check that the reason is logged
  // once per server start rather than once per request.
  const auto logged = [&] {
    const auto texts = logs.texts();
    return std::count_if(texts.begin(), texts.end(),
                         [](const std::string& t) { return t.find("VEXARI_PROXY_KEY") != std::string::npos; });
  };
  {
    // The key setting is empty only inside this block. After the block the setting is back, which
    // the final request shows by getting "fine".
    ScopedEnv key("VEXARI_PROXY_KEY", "");
    // Two requests each get a 503 that names the setting, yet together they add only one log line.
    for (int i = 0; i < 2; ++i) {
      const Answer a = get(via(origin_.url("/ok.ts")));
      ASSERT_TRUE(a.ok());
      EXPECT_EQ(a.status, 503);
      EXPECT_NE(a.body.find("VEXARI_PROXY_KEY"), std::string::npos) << a.body;
    }
    EXPECT_EQ(logged(), 1);
    // Once per server start: the next start says it again, once.
    proxy_->stopPlayerProxy();
    proxy_->startPlayerProxyWithReverseProxyHost(std::string("127.0.0.1"));
    platform::drainMainQueue();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(get(via(origin_.url("/ok.ts"))).status, 503);
  }
  // No request refused for the missing key was forwarded to the origin.
  EXPECT_TRUE(origin_.seen().empty());
  // Two starts give two log lines in total, although four requests were refused.
  EXPECT_EQ(logged(), 2);
  EXPECT_EQ(get(via(origin_.url("/ok.ts"))).body, "fine");
}

TEST_F(ReverseProxyTest, RedirectHopsGetTheirOwnTokenAndStoredHeadersStayWithTheFirstOrigin) {
  testing::ClockOverride clock(1765000000.0);
  const AVPlayerReverseProxy::HeaderMap stored = {{"X-Device", "d-1"}};
  proxy_->addHttpHeaders(&stored);
  // A different port makes this a different origin for the stored-header rule.
  Origin other;  // another port: another origin
  other.serve("/seg.ts", "elsewhere", "video/mp2t");
  origin_.serve("/seg.ts", "here", "video/mp2t");
  // /same.ts redirects within the first origin, and /away.ts redirects with a 307 to the other
  // origin.
  origin_.route("/same.ts", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/seg.ts"); });
  origin_.route("/away.ts",
                [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.url("/seg.ts"), 307); });
  EXPECT_EQ(get(via(origin_.url("/same.ts"))).body, "here");
  EXPECT_EQ(get(via(origin_.url("/away.ts"))).body, "elsewhere");

  // Returns an empty string when no auth header arrived, so a missing token fails the comparison
  // instead of dereferencing end().
  const auto tokenOf = [](const Origin::Seen& s) {
    const auto it = s.headers.find(AVPlayerReverseProxy::kAuthHeader);
    return it == s.headers.end() ? std::string() : it->second;
  };
  const auto seen = origin_.seen();
  // Three requests reach the first origin: /same.ts, its redirect target /seg.ts, and /away.ts.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    // Each hop's token is computed from that hop's own address, not from the address the player
    // asked for, and the stored header accompanies every hop on this origin.
    EXPECT_EQ(tokenOf(s), *AVPlayerReverseProxy::ccStringWithUrl(origin_.url(s.target))) << s.target;
    EXPECT_EQ(s.headers.count("X-Device"), 1u) << s.target;
  }
  const auto away = other.seen();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(tokenOf(away[0]), *AVPlayerReverseProxy::ccStringWithUrl(other.url("/seg.ts")));
  // The token follows the redirect to the other origin, but the stored header does not.
  EXPECT_EQ(away[0].headers.count("X-Device"), 0u);
}

TEST_F(ReverseProxyTest, ItsOwnAnswersPostTheAddressAloneAndRequestsNotForItPostNothing) {
  origin_.serve("/ok.ts", "fine", "video/mp2t");
  NotificationLog log;
  struct Case {
    std::string upstream;
    int status;
    bool withoutKey = false;
  };
  // These are three refusals the proxy makes itself: a bad scheme gets 400, its own address gets
  // 508, and a missing key gets 503.
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/x.ts", 400},
      {"http://127.0.0.1:8998/x.ts", 508},
      {origin_.url("/ok.ts"), 503, true},
  };
  for (const auto& c : cases) {
    // The optional empties the key only for the case that asks for it. It is destroyed at the end
    // of each iteration, which ends the override before the next case.
    std::optional<ScopedEnv> key;
    if (c.withoutKey) key.emplace("VEXARI_PROXY_KEY", "");
    EXPECT_EQ(get(via(c.upstream)).status, c.status) << c.upstream;
    const auto post = log.forURL(c.upstream);
    ASSERT_FALSE(post.is_null()) << c.upstream;
    // The notification carries only the request URL, with no headers, because no upstream
    // answered.
    EXPECT_EQ(keysOf(post), std::set<std::string>{AVPlayerReverseProxy::kRequestURLKey}) << c.upstream;
  }
  // Records how many notifications have been posted so far, to check that the next two refused
  // requests add none.
  const std::size_t posted = log.posts().size();
  const std::string refused = origin_.url("/ok.ts?refused");
  auto cli = client();
  // A Host header naming another host gets 421, and a request carrying an Origin header, as a web
  // page's request would, gets 403.
  const auto foreign = cli.Get(via(refused), {{"Host", "rebound.example:8998"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 421);
  const auto page = cli.Get(via(refused), {{"Origin", "http://page.example"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  // Neither request posted a notification or reached the origin.
  EXPECT_EQ(log.posts().size(), posted);
  EXPECT_TRUE(origin_.seen().empty());
}

TEST_F(ReverseProxyTest, UpstreamFaultsAreReportedWhileOthersAreServed) {
  origin_.serve("/ok.ts", "fine", "video/mp2t");
  // The handler blocks on the fixture's release_ before answering, so no headers come back and the
  // proxy must answer on its own.
  origin_.route("/stall-before-headers.ts", [&](const httplib::Request&, httplib::Response& res) {
    release_.wait();
    res.set_content("late", "video/mp2t");
  });
  origin_.route("/cut-with-length.ts", [](const httplib::Request&, httplib::Response& res) {
    // The handler promises 1 MiB (1 << 20) but writes 100000 bytes and then fails, so the proxy
    // sees a body shorter than its Content-Length.
    res.set_content_provider(1 << 20, "video/mp2t", [](std::size_t, std::size_t, httplib::DataSink& sink) {
      const std::string part(100000, 'x');
      sink.write(part.data(), part.size());
      return false;  // the origin drops the connection
    });
  });
  origin_.route("/cut-chunked.ts", [](const httplib::Request&, httplib::Response& res) {
    // The chunked form writes one 100000-byte chunk and then fails, so the terminating chunk never
    // arrives.
    res.set_chunked_content_provider("video/mp2t", [](std::size_t, httplib::DataSink& sink) {
      const std::string part(100000, 'x');
      sink.write(part.data(), part.size());
      return false;
    });
  });
  origin_.route("/stall-in-body.ts", [&](const httplib::Request&, httplib::Response& res) {
    // The first call writes the 4 bytes "head" at offset 0. The next call waits on release_ and
    // then fails, so the body stalls after those bytes.
    res.set_chunked_content_provider("video/mp2t", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("head", 4);
      release_.wait();
      return false;
    });
  });
  // A port that refuses: bound, then closed.
  int refusedPort = 0;
  {
    // Binding with port 0 lets the kernel pick a free loopback port. Closing the socket afterwards
    // leaves nothing listening there, so a connection to it is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    refusedPort = ntohs(addr.sin_port);
    ::close(fd);
  }
  NotificationLog log;
  struct Case {
    std::string url;
    bool answered;  // false: the answer must end uncleanly
    int status;
  };
  // Faults that happen before any upstream headers arrive become a bodiless, untyped 502 plus a
  // notification. Faults that happen after the body has started can only end the answer uncleanly.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(refusedPort) + "/x.ts", true, 502},
      {"http://[zz/x.ts", true, 502},  // does not parse
      {origin_.url("/stall-before-headers.ts"), true, 502},
      {origin_.url("/cut-with-length.ts"), false, 0},
      {origin_.url("/cut-chunked.ts"), false, 0},
      {origin_.url("/stall-in-body.ts"), false, 0},
  };
  for (const auto& c : cases) {
    const Answer a = get(via(c.url));
    if (c.answered) {
      ASSERT_TRUE(a.ok()) << c.url;
      EXPECT_EQ(a.status, c.status) << c.url;
      EXPECT_EQ(a.body, "") << c.url;
      EXPECT_EQ(a.headers.count("Content-Type"), 0u) << c.url;
      const auto post = log.forURL(c.url);
      ASSERT_FALSE(post.is_null()) << c.url;
      EXPECT_EQ(keysOf(post), std::set<std::string>{AVPlayerReverseProxy::kRequestURLKey}) << c.url;
    } else {
      // The client must not see a complete answer. A dropped or short body would otherwise look
      // like a whole segment.
      EXPECT_FALSE(a.ok()) << c.url << " looked complete: " << a.body.size() << " bytes";
    }
    // After each fault, another request is still served.
    EXPECT_EQ(get(via(origin_.url("/ok.ts"))).body, "fine") << "after " << c.url;
  }
}

TEST_F(ReverseProxyTest, TheNotificationComesBeforeTheFirstByteWithTheUpstreamHeaders) {
  origin_.route("/seg.ts", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Origin-Mark", "m1");
    res.set_content("segment", "video/mp2t");
  });
  // The post count and the flag are atomic because the observer and the client's header callback
  // run on other threads than the test body.
  std::atomic<int> posts{0};
  std::atomic<bool> postedBeforeHeaders{false};
  nlohmann::ordered_json userInfo;
  std::mutex mu;
  const auto token = platform::NotificationCenter::defaultCenter().addObserver(
      AVPlayerReverseProxy::kDidReceiveHeadersNotification, nullptr, [&](const platform::Notification& n) {
        std::lock_guard lock(mu);
        userInfo = n.userInfo;
        EXPECT_EQ(n.sender, nullptr);
        // The notification is posted on a thread other than the main thread.
        EXPECT_FALSE(platform::isMainThread());
        ++posts;
      });
  auto cli = client();
  std::string body;
  // The header callback runs once the response headers arrive, before any body bytes are passed to
  // the content receiver.
  const auto r = cli.Get(
      via(origin_.url("/seg.ts")),
      [&](const httplib::Response&) {
        // The count is read when the headers reach the client. A value of 1 here means the
        // notification was posted before the proxy sent its response headers.
        postedBeforeHeaders = posts.load() == 1;
        return true;
      },
      [&](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
      });
  // The observer is removed before the asserts, so an early return cannot leave a callback that
  // refers to this test's locals.
  platform::NotificationCenter::defaultCenter().removeObserver(token);
  ASSERT_TRUE(r);
  EXPECT_EQ(body, "segment");
  EXPECT_TRUE(postedBeforeHeaders);
  EXPECT_EQ(posts.load(), 1);
  // userInfo was written under mu by the observer's thread.
  std::lock_guard lock(mu);
  // The notification holds exactly two keys: the upstream address and the headers as the origin
  // sent them, including its own marker header and the type.
  EXPECT_EQ(keysOf(userInfo),
            (std::set<std::string>{AVPlayerReverseProxy::kRequestURLKey, AVPlayerReverseProxy::kHeadersKey}));
  EXPECT_EQ(userInfo[AVPlayerReverseProxy::kRequestURLKey], origin_.url("/seg.ts"));
  EXPECT_EQ(userInfo[AVPlayerReverseProxy::kHeadersKey].value("X-Origin-Mark", ""), "m1");
  EXPECT_EQ(userInfo[AVPlayerReverseProxy::kHeadersKey].value("Content-Type", ""), "video/mp2t");
}

// 20 MB: the origin holds everything after the first megabyte until the player has seen
// bytes, so a proxy that waited for the whole body would never answer.
TEST_F(ReverseProxyTest, LargeSegmentsStreamToThePlayerAsTheyArrive) {
  // 20 MiB are sent in 1 MiB pieces. Each piece is filled with one letter: 'a' for bytes 0 to 1
  // MiB, 'b' for the next, up to 't' for the 20th.
  constexpr std::size_t kSize = 20u << 20;
  constexpr std::size_t kHead = 1u << 20;
  origin_.route("/big.ts", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSize, "video/mp2t", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      // At the 1 MiB mark the origin waits until the player's receiver has run. Whatever wait
      // returns is stored, and the final check requires it to be true.
      if (offset == kHead) releasedByPlayer_ = playerSawBytes_.wait();
      // min keeps the last piece inside kSize. Since kSize is an exact multiple of kHead, every
      // piece is a full 1 MiB.
      const std::string chunk(std::min<std::size_t>(kHead, kSize - offset), static_cast<char>('a' + offset / kHead));
      return sink.write(chunk.data(), chunk.size());
    });
  });
  // The same check runs twice, first with a Content-Length from the origin and then chunked.
  for (const bool chunkedUpstream : {false, true}) {
    if (chunkedUpstream) {
      // The gate is reset so the chunked pass waits for fresh bytes, not for the first pass's
      // opening.
      playerSawBytes_.reset();
      origin_.route("/big.ts", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("video/mp2t", [&](std::size_t offset, httplib::DataSink& sink) {
          if (offset == kHead) releasedByPlayer_ = playerSawBytes_.wait();
          // A chunked provider has no length, so at offset kSize it ends the stream itself.
          if (offset == kSize) {
            sink.done();
            return true;
          }
          const std::string chunk(kHead, static_cast<char>('a' + offset / kHead));
          return sink.write(chunk.data(), chunk.size());
        });
      });
    }
    releasedByPlayer_ = false;
    auto cli = client();
    std::size_t received = 0;
    bool inOrder = true;
    const auto r = cli.Get(via(origin_.url("/big.ts")), [&](const char* data, std::size_t size) {
      // Every 4096th byte is sampled against the letter for its absolute offset. For example,
      // offset 3145728 (3 MiB) must be 'd'.
      for (std::size_t i = 0; i < size; i += 4096)
        inOrder &= data[i] == static_cast<char>('a' + (received + i) / kHead);
      received += size;
      // This opens the gate the origin waits on at 1 MiB. A proxy that buffered the whole body
      // would never deliver bytes here, and the origin would stall.
      playerSawBytes_.open();
      return true;
    });
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    // All 20 MiB arrived, in order, over both kinds of upstream.
    EXPECT_EQ(received, kSize);
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(releasedByPlayer_) << (chunkedUpstream ? "chunked" : "with length");
  }
}

}  // namespace
}  // namespace vexari::media_proxy
