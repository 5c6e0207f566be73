// The proxy's pure parts: MD5 text, the token, the upstream address, what a playlist is and
// its rewrite, and the stored header map.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "media_proxy/av_player_reverse_proxy.h"
#include "media_proxy/hls_playlist.h"
#include "support/test_support.h"

namespace vexari::media_proxy {
namespace {

using testing::ScopedEnv;

// These values are in the accepted form, judged by the refusal cases below: 32 lower-case hex
// digits for the key, and an id one character longer than a refused one.
constexpr const char* kKey = "00112233445566778899aabbccddeeff";
constexpr const char* kId = "Vexari12345";

using FixedClock = testing::ClockOverride;

// Known MD5 vectors, plus a string with an embedded NUL that must hash like "abc", because
// md5String stops at the first NUL.
TEST(Md5StringTest, MatchesRfc1321VectorsAndStopsAtTheFirstNul) {
  struct Case {
    std::string text;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string("abc\0def", 7), "900150983cd24fb0d6963f7d28e17f72"},  // only "abc" counts
  };
  for (const auto& c : cases) EXPECT_EQ(AVPlayerReverseProxy::md5String(c.text), c.hex) << c.text;
}

// The whole token, recomputed by Python's hashlib from the same key, id, time and address.
TEST(TokenTest, MatchesAnIndependentComputation) {
  ScopedEnv key("VEXARI_PROXY_KEY", kKey);
  ScopedEnv id("VEXARI_PROXY_ID", kId);
  // The time field is now + 120 rounded, so 1765000000.25 + 120 becomes 1765000120, which the
  // Python input receives as text.
  FixedClock clock(1765000000.25);
  // The address holds non-ASCII text, a percent escape, both quote marks and a pipe, so the token
  // must hash the raw bytes. Because the address comes last, its pipe cannot shift the other
  // fields.
  const std::string url = "https://media.example/vod/é/index.m3u8?sig=a%2Fb&x='\"|";
  const auto token = AVPlayerReverseProxy::ccStringWithUrl(url);
  ASSERT_TRUE(token);
  // The script splits stdin at the first three newlines into key, time, id and address, so the
  // address keeps any newline of its own. It hashes the five fields joined by "|" and prints
  // "md5|time|id|digest".
  const std::string python =
      "python3 -c 'import hashlib,sys\n"
      "k,t,i,u=sys.stdin.buffer.read().split(b\"\\n\",3)\n"
      "d=hashlib.md5(b\"|\".join([b\"md5\",k,t,i,u])).hexdigest()\n"
      "sys.stdout.write(\"md5|%s|%s|%s\" % (t.decode(),i.decode(),d))'";
  // status stays -1 unless runCommand sets it, and 0 means the script ran successfully.
  int status = -1;
  const std::string expected =
      testing::runCommand(python, std::string(kKey) + "\n1765000120\n" + kId + "\n" + url, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(*token, expected);
}

TEST(TokenTest, TimeFieldRoundsHalvesToEvenAndDigestsFollowTheAddress) {
  ScopedEnv key("VEXARI_PROXY_KEY", kKey);
  ScopedEnv id("VEXARI_PROXY_ID", kId);
  struct Case {
    double now;
    const char* field;
  };
  // now + 120: ...20.5 -> ...20, ...21.5 -> ...22, and ordinary rounding either side.
  const std::vector<Case> cases = {{1765000000.5, "1765000120"},
                                   {1765000001.5, "1765000122"},
                                   {1765000000.49, "1765000120"},
                                   {1765000000.51, "1765000121"}};
  // Each case pins its own time. Halfway values go to the even second: 1765000001.5 + 120 =
  // 1765000121.5 becomes 1765000122.
  for (const auto& c : cases) {
    FixedClock clock(c.now);
    const auto token = AVPlayerReverseProxy::ccStringWithUrl("http://a/x.ts");
    ASSERT_TRUE(token);
    // find('|', 4) skips the "|" after "md5" and stops at the one after the time, leaving
    // "md5|<time>".
    EXPECT_EQ(token->substr(0, token->find('|', 4)), std::string("md5|") + c.field) << *token;
  }
  FixedClock clock(1765000000.1);
  const auto one = AVPlayerReverseProxy::ccStringWithUrl("http://a/1.ts");
  const auto two = AVPlayerReverseProxy::ccStringWithUrl("http://a/2.ts");
  ASSERT_TRUE(one && two);
  // The 27 characters are "md5|" (4) + 10 time digits + "|" (1) + the 11-character id + "|" (1).
  EXPECT_EQ(one->substr(0, 27), two->substr(0, 27));  // "md5|<time>|<id>|"
  // Only the digest differs, because it covers the address.
  EXPECT_NE(*one, *two);
}

TEST(TokenTest, MissingOrMalformedSettingsGiveNoTokenAndSayWhichSetting) {
  struct Case {
    const char* key;
    const char* id;
    const char* named;
  };
  // The key is refused when empty, in upper case, or with 31 digits. The id is refused when empty,
  // one character shorter, with a dash, or with non-ASCII bytes.
  const std::vector<Case> cases = {
      {"", kId, "VEXARI_PROXY_KEY"},
      {"00112233445566778899AABBCCDDEEFF", kId, "VEXARI_PROXY_KEY"},  // upper case
      {"00112233445566778899aabbccddeef", kId, "VEXARI_PROXY_KEY"},   // 31 digits
      {kKey, "", "VEXARI_PROXY_ID"},
      {kKey, "Vexari1234", "VEXARI_PROXY_ID"},
      {kKey, "Vexari-1234", "VEXARI_PROXY_ID"},
      {kKey, "Vexari1234\xc3\xa9", "VEXARI_PROXY_ID"},
  };
  for (const auto& c : cases) {
    ScopedEnv key("VEXARI_PROXY_KEY", c.key);
    ScopedEnv id("VEXARI_PROXY_ID", c.id);
    EXPECT_FALSE(AVPlayerReverseProxy::ccStringWithUrl("http://a/x.ts")) << c.key << " " << c.id;
    // checkConfiguration must name the offending setting in a single-line message.
    const platform::Status problem = AVPlayerReverseProxy::checkConfiguration();
    ASSERT_FALSE(problem.ok());
    EXPECT_NE(problem.message().find(c.named), std::string::npos) << problem.message();
    EXPECT_EQ(problem.message().find('\n'), std::string::npos);
  }
}

TEST(UpstreamAddressTest, RemovesEveryLoopbackPrefixAndKeepsTheRestAsSent) {
  struct Case {
    const char* target;
    const char* upstream;
  };
  const std::vector<Case> cases = {
      {"/https://cdn.example/a/index.m3u8", "https://cdn.example/a/index.m3u8"},
      {"/http://localhost:8998/https://cdn.example/a.m3u8", "https://cdn.example/a.m3u8"},  // doubled
      {"/http://cdn.example/seg.ts?sig=a%2Fb&u=http://localhost:8998/x",
       "http://cdn.example/seg.ts?sig=a%2Fb&u=x"},                                   // anywhere
      {"http://localhost:8998/http://cdn.example/a.ts", "http://cdn.example/a.ts"},  // absolute form
      {"/not-an-address", "not-an-address"},                                         // no scheme left: refused later
  };
  for (const auto& c : cases) EXPECT_EQ(AVPlayerReverseProxy::upstreamAddress(c.target), c.upstream) << c.target;
}

// The rewrite against a playlist at https://cdn.example/v/index.m3u8: absolute references
// prefixed as written, root-relative and network-path ones resolved first, relative ones kept
// unless the playlist was redirected, everything that is not a URI reference kept byte for
// byte.
TEST(PlaylistRewriteTest, RewritesURIReferencesOnly) {
  struct Case {
    std::string in;
    std::string out;
    bool redirected = false;
  };
  const std::string p = "http://localhost:8998/";
  const std::string base = "https://cdn.example/v/index.m3u8";
  // Names such as "http_0.ts" or "https2.ts" have no scheme and stay relative. A percent-escaped
  // address inside a query, a quoted data: or skd: value, comments and titles are all kept. CR LF
  // line ends survive.
  const std::vector<Case> cases = {
      {"#EXTM3U\nhttps://cdn.example/v1/index.m3u8\n", "#EXTM3U\n" + p + "https://cdn.example/v1/index.m3u8\n"},
      {"HTTP://upper.example/a.ts\n", p + "HTTP://upper.example/a.ts\n"},  // a scheme in any case
      {"/path/seg0.ts\n", p + "https://cdn.example/path/seg0.ts\n"},
      {"//edge.example/seg0.ts?t=1\n", p + "https://edge.example/seg0.ts?t=1\n"},
      {"seg0.ts\nhttp_0.ts\nseg-http1.ts\nhttps2.ts\n", "seg0.ts\nhttp_0.ts\nseg-http1.ts\nhttps2.ts\n"},
      {"seg0.ts\n../a/http_1.ts\n", p + "https://cdn.example/v/seg0.ts\n" + p + "https://cdn.example/a/http_1.ts\n",
       true},
      {"seg.ts?next=http%3A//x\n", "seg.ts?next=http%3A//x\n"},
      // Attributes: every quoted URI, nothing else, and not a URI= inside another value.
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"/keys/k?u=http%3A%2F%2Fx\",IV=0x1\n",
       "#EXT-X-KEY:METHOD=AES-128,URI=\"" + p + "https://cdn.example/keys/k?u=http%3A%2F%2Fx\",IV=0x1\n"},
      {"#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n", "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n"},
      {"#EXT-X-MEDIA:TYPE=AUDIO,NAME=\"a,URI=http://x\",URI=\"http://a.example/a.m3u8\"\n",
       "#EXT-X-MEDIA:TYPE=AUDIO,NAME=\"a,URI=http://x\",URI=\"" + p + "http://a.example/a.m3u8\"\n"},
      {"#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI=\"skd://key-1\"\n#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/"
       "plain;base64,AAAA\"\n",
       "#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI=\"skd://key-1\"\n#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/"
       "plain;base64,AAAA\"\n"},
      // Comments and titles are no addresses.
      {"# see http://a.example/\n#EXTINF:4,http title\n", "# see http://a.example/\n#EXTINF:4,http title\n"},
      {"#EXT-X-BYTERANGE:1000@0\r\nhttp://a/1.ts\r\n", "#EXT-X-BYTERANGE:1000@0\r\n" + p + "http://a/1.ts\r\n"},
      // Not UTF-8 (Latin-1 "é", a stray continuation byte, a NUL): every byte kept.
      {std::string("#EXTINF:1,caf\xe9 \x80\0x\nhttp://a/1.ts\n", 33),
       std::string("#EXTINF:1,caf\xe9 \x80\0x\n", 19) + p + "http://a/1.ts\n"},
      {"#EXTINF:1,caf\xc3\xa9\nhttp://a/1.ts", "#EXTINF:1,caf\xc3\xa9\n" + p + "http://a/1.ts"},
  };
  // The three-argument form takes the playlist's address and whether it was redirected.
  for (const auto& c : cases) EXPECT_EQ(AVPlayerReverseProxy::rewritePlaylist(c.in, base, c.redirected), c.out) << c.in;
}

// Every value a player could fetch, in every attribute and in the loose forms players accept,
// at https://cdn.example/v/index.m3u8.
TEST(PlaylistRewriteTest, EveryAddressInAnAttributeOrALooseFormLeadsThroughTheProxy) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string p = "http://localhost:8998/";
  const std::string base = "https://cdn.example/v/index.m3u8";
  // Quoted or unquoted values in any attribute, separated by commas or blanks, get the prefix when
  // they are absolute or network-path. Escapes, bare CR and NUL are read as the named players read
  // them, so every address those players would fetch is covered.
  const std::vector<Case> cases = {
      // Absolute addresses in any attribute.
      {"#EXT-X-DEFINE:NAME=\"base\",VALUE=\"https://media.example/v\"\n{$base}/seg.ts\n",
       "#EXT-X-DEFINE:NAME=\"base\",VALUE=\"" + p + "https://media.example/v\"\n{$base}/seg.ts\n"},
      {"#EXT-X-CONTENT-STEERING:SERVER-URI=\"https://steer.example/s.json\",PATHWAY-ID=\"a\"\n",
       "#EXT-X-CONTENT-STEERING:SERVER-URI=\"" + p + "https://steer.example/s.json\",PATHWAY-ID=\"a\"\n"},
      {"#EXT-X-DATERANGE:ID=\"ad\",X-ASSET-URI=\"http://ads.example/a.m3u8\",X-ASSET-LIST=\"HTTPS://ads.example/l\"\n",
       "#EXT-X-DATERANGE:ID=\"ad\",X-ASSET-URI=\"" + p + "http://ads.example/a.m3u8\",X-ASSET-LIST=\"" + p +
           "HTTPS://ads.example/l\"\n"},
      {"#EXT-X-SESSION-DATA:DATA-ID=\"t\",VALUE=\"http://a.example/\"\n",
       "#EXT-X-SESSION-DATA:DATA-ID=\"t\",VALUE=\"" + p + "http://a.example/\"\n"},
      {"#EXT-X-DEFINE:NAME=\"cdn\",VALUE=\"//edge.example/v\"\n",
       "#EXT-X-DEFINE:NAME=\"cdn\",VALUE=\"" + p + "https://edge.example/v\"\n"},
      // Unquoted, blanks before names, a blank alone between attributes.
      {"#EXT-X-MAP:URI=http://a.example/init.mp4,BYTERANGE=\"720@0\"\n",
       "#EXT-X-MAP:URI=" + p + "http://a.example/init.mp4,BYTERANGE=\"720@0\"\n"},
      {"#EXT-X-KEY:METHOD=AES-128, URI=\"https://keys.example/k\"\n",
       "#EXT-X-KEY:METHOD=AES-128, URI=\"" + p + "https://keys.example/k\"\n"},
      {"#EXT-X-KEY:METHOD=AES-128 URI=/keys/k IV=0x1\n",
       "#EXT-X-KEY:METHOD=AES-128 URI=" + p + "https://cdn.example/keys/k IV=0x1\n"},
      {"#EXT-X-MAP:URI=\" http://a.example/init.mp4\"\n", "#EXT-X-MAP:URI=\" " + p + "http://a.example/init.mp4\"\n"},
      {"  http://a.example/1.ts  \n", "  " + p + "http://a.example/1.ts  \n"},
      {"\t#EXT-X-KEY:METHOD=AES-128,URI=\"http://k.example/k\"\n",
       "\t#EXT-X-KEY:METHOD=AES-128,URI=\"" + p + "http://k.example/k\"\n"},
      // Nested forms libavformat fetches over http.
      {"crypto+http://a.example/1.ts\ncrypto:https://a.example/2.ts\n",
       p + "crypto+http://a.example/1.ts\n" + p + "crypto:https://a.example/2.ts\n"},
      // libavformat undoes backslash escapes in a quoted value and reads past an escaped quote.
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"\\h\\ttp://evil.example/k\"\n",
       "#EXT-X-KEY:METHOD=AES-128,URI=\"" + p + "\\h\\ttp://evil.example/k\"\n"},
      {"#EXT-X-MEDIA:NAME=\"a\\\",URI=\"//evil.example/a.m3u8\"\n",
       "#EXT-X-MEDIA:NAME=\"a\\\",URI=\"" + p + "https://evil.example/a.m3u8\"\n"},
      // GStreamer ends an attribute at the comma after the second quote.
      {"#EXT-X-KEY:URI=\"/a\\\"b,URI=//evil.example/k\"\n",
       "#EXT-X-KEY:URI=\"" + p + "https://cdn.example/a\\\"b,URI=" + p + "https://evil.example/k\"\n"},
      // A bare CR or a NUL ends a line for libavformat: what follows is a reference line.
      {"#EXTINF:4,title\rhttp://evil.example/1.ts\n", "#EXTINF:4,title\r" + p + "http://evil.example/1.ts\n"},
      {std::string("#EXTINF:4,t\0http://evil.example/1.ts\n", 37),
       std::string("#EXTINF:4,t\0", 12) + p + "http://evil.example/1.ts\n"},
      // Values that are no addresses stay, and so does an address inside another value.
      {"#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"avc1.4d401f, mp4a.40.2\",NAME=\"see http://x\"\n",
       "#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"avc1.4d401f, mp4a.40.2\",NAME=\"see http://x\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(AVPlayerReverseProxy::rewritePlaylist(c.in, base, false), c.out) << c.in;
}

// With no bound the whole rewrite is built. A bound equal to its size still builds it, but one
// byte less yields nothing rather than a cut-off playlist.
TEST(PlaylistRewriteTest, ARewriteLargerThanItsBoundIsNotBuilt) {
  std::string playlist;
  // A thousand absolute lines, each of which grows by the prefix when rewritten.
  for (int i = 0; i < 1000; ++i) playlist += "http://a/" + std::to_string(i) + ".ts\n";
  const auto base = platform::URL::parse("http://a/index.m3u8");
  ASSERT_TRUE(base);
  const auto whole = HLSPlaylist::rewrite(playlist, &*base, false, std::string::npos);
  ASSERT_TRUE(whole);
  EXPECT_EQ(HLSPlaylist::rewrite(playlist, &*base, false, whole->size()), whole);
  EXPECT_FALSE(HLSPlaylist::rewrite(playlist, &*base, false, whole->size() - 1));
}

TEST(PlaylistRewriteTest, APlaylistIsKnownByItsAddressOrItsType) {
  struct Case {
    const char* address;
    std::optional<std::string> type;
    bool playlist;
  };
  // A lower-case ".m3u8" at the end of the path wins over any type. In the query it counts with
  // text/plain but not with a media type. MPEG-URL types match regardless of case and parameters.
  const std::vector<Case> cases = {
      {"https://a/v/index.m3u8", std::nullopt, true},
      {"https://a/v/index.m3u8", "video/mp2t", true},  // the address names it
      {"https://a/live?fmt=hls", "application/vnd.apple.mpegurl", true},
      {"https://a/live", "Application/X-MPEGURL; charset=utf-8", true},
      {"https://a/live", "audio/mpegurl", true},
      {"https://a/play?format=.m3u8", "text/plain", true},
      {"https://a/seg.ts?from=index.m3u8", "video/mp2t", false},  // the type says media
      {"https://a/seg.ts?from=index.m3u8", "audio/aac", false},
      {"https://a/v/INDEX.M3U8", "text/plain", false},
      {"https://a/seg.ts", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HLSPlaylist::isPlaylist(c.address, c.type), c.playlist) << c.address << " " << c.type.value_or("-");
  }
}

TEST(HeaderMapTest, MergeAndRemovalReplaceTheMapOnlyWhenTheyChangeSomething) {
  AVPlayerReverseProxy proxy;
  // httpHeaders hands out a pointer-like handle, so comparing handles shows whether a new map was
  // built.
  const auto empty = proxy.httpHeaders();
  EXPECT_TRUE(empty->empty());
  const AVPlayerReverseProxy::HeaderMap none;
  // Null and empty inputs to both calls are no-ops that keep the same map object.
  proxy.addHttpHeaders(nullptr);
  proxy.addHttpHeaders(&none);
  proxy.removeHttpHeaders(nullptr);
  proxy.removeHttpHeaders(&none);
  EXPECT_EQ(proxy.httpHeaders(), empty);  // the same object

  const AVPlayerReverseProxy::HeaderMap first = {{"A", "1"}, {"X-VKT-API-AUTH", "text"}};
  proxy.addHttpHeaders(&first);
  const auto merged = proxy.httpHeaders();
  EXPECT_NE(merged, empty);
  // An earlier handle still sees the empty map, so a holder of an old map is untouched by later
  // merges.
  EXPECT_TRUE(empty->empty());  // a map, once built, never changes
  const AVPlayerReverseProxy::HeaderMap second = {{"A", "2"}, {"B", "3"}};
  // On a key already present the later value wins: A becomes "2", while keys missing from the new
  // input stay.
  proxy.addHttpHeaders(&second);
  EXPECT_EQ(*proxy.httpHeaders(),
            (AVPlayerReverseProxy::HeaderMap{{"A", "2"}, {"B", "3"}, {"X-VKT-API-AUTH", "text"}}));
  // The previous merged map still reads A as "1".
  EXPECT_EQ(merged->at("A"), "1");

  // Removal goes by key alone. The values are ignored, and absent keys are skipped.
  const AVPlayerReverseProxy::HeaderMap drop = {{"A", "ignored"}, {"missing", ""}};
  proxy.removeHttpHeaders(&drop);
  EXPECT_EQ(*proxy.httpHeaders(), (AVPlayerReverseProxy::HeaderMap{{"B", "3"}, {"X-VKT-API-AUTH", "text"}}));
}

}  // namespace
}  // namespace vexari::media_proxy
