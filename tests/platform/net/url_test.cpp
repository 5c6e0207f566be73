// The one URL reader: addresses as libcurl reads them, reference resolution, the strict form
// for addresses handed to other programs, and the file-URL texts built on it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/net/url.h"
#include "platform/net/url_text.h"

namespace vexari::platform {
namespace {

TEST(URL, KeepsTheTextAndFindsTheHost) {
  struct Case {
    const char* text;
    std::optional<std::string> host;
  } cases[] = {
      {"https://cdn.example.com:8443/v/master.m3u8?token=a%2Fb", "cdn.example.com"},
      {"http://localhost:8998/https://cdn.example.com/v/master.m3u8", "localhost"},
      {"http://[::1]:8080/a.m3u8", "::1"},
      {"file:///media/http-videos/a.m3u8", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = URL::URLWithString(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->host(), c.host);
  }
  for (const char* bad : {"", "no scheme", "/just/a/path", "http://a b/", "http://host:port/"}) {
    EXPECT_FALSE(URL::URLWithString(bad)) << bad;
  }
}

// Every spelling of an address that libcurl connects to the same place reads the same here.
TEST(URL, ReadsHostsAndPortsAsLibcurlConnectsToThem) {
  struct Case {
    const char* text;
    const char* host;
    std::optional<int> port;
    const char* pathAndQuery;
  } cases[] = {
      {"http://127.1:8998/x", "127.0.0.1", 8998, "/x"},
      {"http://0x7f.1/x?a=1", "127.0.0.1", 80, "/x?a=1"},
      {"http://2130706433:8998/", "127.0.0.1", 8998, "/"},
      {"https://[0:0::1]/a/../b", "::1", 443, "/a/../b"},
      {"http://localhost:08998", "localhost", 8998, "/"},
      {"http://user:secret@Cdn.Example:81/v?q#frag", "Cdn.Example", 81, "/v?q"},
      {"HTTP://%6cocalhost:8998/", "localhost", 8998, "/"},
      {"vexari://handoff?x=1", "handoff", std::nullopt, "/?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<URL> url = URL::parse(c.text);
    ASSERT_TRUE(url.ok()) << url.status().message();
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->pathAndQuery(), c.pathAndQuery);
  }
  EXPECT_EQ(URL::parse("https://a.example/x")->scheme(), "https");
  EXPECT_EQ(URL::parse("HTTPS://a.example/x")->scheme(), "https");
  const std::pair<std::string, const char*> bad[] = {
      {"http://h:65536/", "\"http://h:65536/\" is not an absolute address: "},
      {"http://[::1/", "is not an absolute address"},
      {"mailto:someone@example.com", "is not an absolute address"},
      {"//h/x", "is not an absolute address: it has no scheme"},
      // Never quoted: the control character would go on into the log.
      {"http://h/\x7f\n", "an address may hold no space or control character"},
      {std::string("http://a.example/\0@evil.example/", 31), "an address may hold no space or control character"},
  };
  for (const auto& [text, says] : bad) {
    const Result<URL> url = URL::parse(text);
    EXPECT_FALSE(url.ok()) << text;
    EXPECT_NE(url.status().message().find(says), std::string::npos) << url.status().message();
  }
}

// The normal examples of RFC 3986 section 5.4.1, and the network-path and root-relative
// references a playlist holds.
TEST(URL, ResolvesReferencesAgainstABase) {
  const URL base = *URL::parse("http://a/b/c/d;p?q");
  struct Case {
    const char* reference;
    const char* resolved;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},  // libcurl writes the empty path as "/"
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"https://cdn.example/v/seg1.ts", "https://cdn.example/v/seg1.ts"},
      {"//cdn.example:8443/v/seg1.ts?t=1", "http://cdn.example:8443/v/seg1.ts?t=1"},
  };
  for (const auto& c : cases) {
    const Result<URL> resolved = base.resolve(c.reference);
    ASSERT_TRUE(resolved.ok()) << c.reference << ": " << resolved.status().message();
    EXPECT_EQ(resolved->absoluteString(), c.resolved) << c.reference;
  }
  EXPECT_EQ(base.resolve("//cdn.example/a.ts")->host(), "cdn.example");
  for (const char* bad : {"a b.ts", "seg\n1.ts", "http://h:port/"}) EXPECT_FALSE(base.resolve(bad).ok()) << bad;
}

TEST(URL, StrictFormTakesOnlyURLCharactersAndWholeEscapes) {
  const std::pair<const char*, bool> cases[] = {
      {"https://a.example/x?v=2&y=%C3%A9#top", true},
      {"mailto:someone@example.com", true},
      {"vexari:hello", true},
      {"https://a.example/%zz", false},
      {"https://a.example/%4", false},
      {"https://a.example/\xc3\xa9", false},
      {"https://a.example/{x}", false},
      {"https://a.example:port/", false},
      {"https://[zz/", false},
      {"no scheme", false},
      {"1a:b", false},
  };
  for (const auto& [text, strict] : cases) EXPECT_EQ(URL::isStrictlyWellFormed(text), strict) << text;
}

TEST(FileURL, PathsSurviveTheRoundTripAndOtherURLsAreNotPaths) {
  for (const std::string path : {"/tmp/plain.ts", "/tmp/a b/100%/x?y#z.ts", "/tmp/caf\xc3\xa9/\n.ts", "/a/../b"}) {
    const std::string url = fileURLForPath(path);
    EXPECT_TRUE(URL::isStrictlyWellFormed(url)) << url;
    EXPECT_EQ(pathForFileURL(url), path) << url;
  }
  EXPECT_EQ(pathForFileURL("file://localhost/tmp/x"), "/tmp/x");  // libcurl's own name for here
  for (const char* other :
       {"file://host.example/tmp/x", "http://a.example/tmp/x", "file:///tmp/a%00b", "/tmp/x", "file:relative"}) {
    EXPECT_EQ(pathForFileURL(other), std::nullopt) << other;
  }
  EXPECT_EQ(urlScheme("VEXARI:hello"), "vexari");
  EXPECT_EQ(urlScheme("vexari://a b"), std::nullopt);
}

}  // namespace
}  // namespace vexari::platform
