// The media proxy's first step for an incoming request: the request target to the upstream
// address, and the checks made before anything is fetched. The token settings are made
// unusable here, so every target that passes the checks ends at the token step with 503 and
// nothing ever reaches the network. For every target:
//  - the answer is 400 (not http or https), 508 (the proxy itself) or 503, with a text body
//    that names the upstream address;
//  - 400 exactly when the upstream address does not start with "http:" or "https:" in any
//    letter case, or holds a NUL (the upstream loader would fetch only the part before it);
//  - a 508 is never given for an address that libcurl (which makes the upstream fetch)
//    reads as another host or port: a real origin is never refused as the proxy. The other
//    direction (an address only libcurl reads as the proxy, like 127.1 or 0x7f.1) is caught
//    one step later, when the fetch comes back carrying the proxy's own token header.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <curl/curl.h>
#include <httplib.h>

#include "media_proxy/av_player_reverse_proxy.h"

using vexari::media_proxy::AVPlayerReverseProxy;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// libcurl's reading of the address: true when it names this proxy, false when another host or
// port, nothing when libcurl would not fetch it at all.
int curlSaysProxy(const std::string& url) {
  CURLU* parsed = curl_url();
  int verdict = -1;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      const std::string h = lower(host);
      verdict = std::string(port) == "8998" && (h == "localhost" || h == "127.0.0.1" || h == "[::1]") ? 1 : 0;
    }
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  return verdict;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("VEXARI_PROXY_KEY", "not a key", 1);
  setenv("VEXARI_PROXY_ID", "not an id", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  httplib::Request request;
  request.method = "GET";
  request.target.assign(reinterpret_cast<const char*>(data), size);
  request.path = request.target;

  static const AVPlayerReverseProxy::HeaderMap headers{{"Referer", "https://app.example/"}};
  const httplib::Response res = AVPlayerReverseProxy::shared()->sendRequest(request, std::nullopt, &headers);

  const std::string url = AVPlayerReverseProxy::upstreamAddress(request.target);
  if (res.status != 400 && res.status != 508 && res.status != 503) std::abort();
  const bool hasNul = url.find('\0') != std::string::npos;
  if (res.status != 503 && !hasNul && res.body.find(url) == std::string::npos) std::abort();

  const std::string head = lower(url.substr(0, 6));
  const bool fetchable = (head.rfind("http:", 0) == 0 || head == "https:") && !hasNul;
  if ((res.status == 400) == fetchable) std::abort();

  if (res.status == 508 && curlSaysProxy(url) == 0) std::abort();
  return 0;
}
