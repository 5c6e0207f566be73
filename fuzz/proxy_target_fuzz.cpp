// The media proxy's first step for an incoming request: the request target to the upstream
// address, and the checks made before anything is fetched (RequestGuard). The token settings are made
// unusable here, so every target that passes the checks ends at the token step with 503 and
// nothing ever reaches the network. For every target:
//  - the answer is 400 (not http or https), 508 (the proxy itself) or 503, with a text body
//    that names the upstream address;
//  - 400 exactly when the upstream address does not start with "http:" or "https:" in any
//    letter case, or holds a NUL (the upstream loader would fetch only the part before it);
//  - 508 exactly when libcurl (which makes the upstream fetch) would connect to the proxy.
//    That is decided here without the proxy's code: libcurl reads the address (as its
//    transfers do) and must name port 8998; then libcurl itself connects to the host it read,
//    on the port of this fuzzer's own listeners on 127.0.0.1 and ::1, and the verdict is
//    whether the connection arrives. Only hosts libcurl connects to without the system's
//    resolver are tried (addresses, "localhost" and the names under it); for any other name
//    the proxy must not answer 508 by itself (a name the resolver maps to this machine is
//    caught one step later, when the fetch comes back carrying the proxy's own token header).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "media_proxy/av_player_reverse_proxy.h"
#include "media_proxy/request_guard.h"
#include "platform/base/fd.h"

using vexari::media_proxy::AVPlayerReverseProxy;
using vexari::media_proxy::Refusal;
using vexari::media_proxy::RequestGuard;
using vexari::platform::Fd;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The fuzzer's stand-ins for the proxy's listeners: one port on 127.0.0.1 and, when the
// system has IPv6, the same port on ::1.
struct Listeners {
  Fd v4;
  Fd v6;
  int port = 0;

  Listeners() {
    for (int attempt = 0; attempt < 20 && !v6; ++attempt) {
      v4 = listenOn(AF_INET, 0);
      v6 = listenOn(AF_INET6, port);
    }
  }

  Fd listenOn(int family, int wanted) {
    Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<std::uint16_t>(wanted));
      length = sizeof *a;
    } else {
      int only = 1;
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<std::uint16_t>(wanted));
      length = sizeof *a;
    }
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd.get(), 64) != 0) {
      return Fd();
    }
    if (family == AF_INET) {
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length);
      port = ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    }
    return fd;
  }

  // Accepts and closes every connection that arrived.
  void drain() {
    for (const Fd* fd : {&v4, &v6}) {
      while (*fd) {
        const int accepted = ::accept4(fd->get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) break;
        ::close(accepted);
      }
    }
  }
};

Listeners* listeners = nullptr;

enum class Verdict { kProxy, kElsewhere, kResolverName };

// Where libcurl's fetch of `url` would go, as libcurl reads and connects.
Verdict whereCurlConnects(const std::string& url) {
  CURLU* parsed = curl_url();
  std::string host;
  std::string port;
  // The flags libcurl's transfers read an address with.
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* h = nullptr;
    char* p = nullptr;
    if (curl_url_get(parsed, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      host = h;
      port = p;
    }
    curl_free(h);
    curl_free(p);
  }
  curl_url_cleanup(parsed);
  if (host.empty() || port != "8998") return Verdict::kElsewhere;

  const std::string bare = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* numeric = nullptr;
  const bool isAddress = ::getaddrinfo(bare.c_str(), nullptr, &hints, &numeric) == 0;
  const bool isIPv6 = isAddress && numeric->ai_family == AF_INET6;
  if (numeric != nullptr) ::freeaddrinfo(numeric);
  const std::string name = lower(bare);
  const bool local = name == "localhost" || (name.size() > 10 && name.substr(name.size() - 10) == ".localhost");
  if (!isAddress && !local) return Verdict::kResolverName;
  if (isIPv6 && !listeners->v6) return Verdict::kResolverName;  // nothing here to arrive at

  CURL* easy = curl_easy_init();
  const std::string target = "http://" + host + ":" + std::to_string(listeners->port) + "/";
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  const bool connected = curl_easy_perform(easy) == CURLE_OK;
  curl_easy_cleanup(easy);
  listeners->drain();
  return connected ? Verdict::kProxy : Verdict::kElsewhere;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("VEXARI_PROXY_KEY", "not a key", 1);
  setenv("VEXARI_PROXY_ID", "not an id", 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  listeners = new Listeners();
  if (!listeners->v4) std::abort();  // no loopback listener: nothing could be decided
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexari::platform::HttpRequest request;
  request.method = "GET";
  request.target.assign(reinterpret_cast<const char*>(data), size);
  request.headers.add("Host", "localhost:8998");

  const std::string url = AVPlayerReverseProxy::upstreamAddress(request.target);
  const std::optional<Refusal> refused = RequestGuard::unusableAddress(request, url);
  if (!refused) std::abort();  // the token settings are unusable: nothing may be fetched
  const Refusal res = *refused;
  if (res.status != 400 && res.status != 508 && res.status != 503) std::abort();
  const bool hasNul = url.find('\0') != std::string::npos;
  if (res.status != 503 && !hasNul && res.reason.find(url) == std::string::npos) std::abort();

  const std::string head = lower(url.substr(0, 6));
  const bool fetchable = (head.rfind("http:", 0) == 0 || head == "https:") && !hasNul;
  if ((res.status == 400) == fetchable) std::abort();
  if (!fetchable) return 0;

  if ((res.status == 508) != (whereCurlConnects(url) == Verdict::kProxy)) std::abort();
  return 0;
}
