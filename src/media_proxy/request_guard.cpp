#include "media_proxy/request_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "media_proxy/av_player_reverse_proxy.h"
#include "platform/net/header_fields.h"

namespace vexari::media_proxy {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An IPv4 address that reaches the proxy's 127.0.0.1 listener from this machine: that one,
// and 0.0.0.0, which the system connects to itself.
bool reachesIPv4Listener(in_addr address) {
  const std::uint32_t a = ntohl(address.s_addr);
  return a == INADDR_LOOPBACK || a == INADDR_ANY;
}

// The Host field names the proxy: one of its loopback names, with its port or none.
bool isProxyHost(std::string_view host) {
  const std::string port = ":" + std::to_string(AVPlayerReverseProxy::kPort);
  if (host.size() > port.size() && host.substr(host.size() - port.size()) == port) {
    host.remove_suffix(port.size());
  }
  const std::string name = lower(host);
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

}  // namespace

std::optional<Refusal> RequestGuard::notAddressedToProxy(const platform::HttpRequest& request) {
  // Exactly one Host field, as HTTP/1.1 requires; the server keeps every field it read.
  const auto& fields = request.headers.all();
  const auto hosts = std::count_if(fields.begin(), fields.end(),
                                   [](const auto& f) { return platform::equalsIgnoringCase(f.first, "Host"); });
  if (hosts != 1 || !isProxyHost(request.headers.value("Host").value_or(""))) {
    return Refusal{421, "this is the media proxy on localhost:8998; the request was addressed elsewhere"};
  }
  const std::optional<std::string> site = request.headers.value("Sec-Fetch-Site");
  const bool fromPage = request.headers.value("Origin").has_value() || (site && *site != "none");
  const std::string mode = lower(request.headers.value("Sec-Fetch-Mode").value_or(""));
  const bool pageMode = mode == "cors" || mode == "no-cors" || mode == "navigate" || mode == "websocket";
  if (fromPage || (pageMode && site.value_or("") != "none")) {
    return Refusal{403, "the media proxy does not answer requests made by web pages"};
  }
  return std::nullopt;
}

std::optional<Refusal> RequestGuard::unusableAddress(const platform::HttpRequest& request, const std::string& url) {
  // Every upstream request carries the token header and players never send it, so a
  // request that does is the proxy's own, come back by an address that pointsAtProxy does
  // not recognise (a name the system resolves to this machine, such as its host name):
  // answering it would fetch again, one level deeper for every address nested in the target,
  // each level holding a worker.
  if (request.headers.value(AVPlayerReverseProxy::kAuthHeader)) {
    return Refusal{508, "the request for \"" + url + "\" came from the media proxy itself"};
  }
  // The upstream loader takes the address as a C string: a NUL would cut it short, and a
  // different address than the one checked here would be fetched.
  if (url.find('\0') != std::string::npos) {
    return Refusal{400, "the media proxy cannot fetch an address with a NUL byte in it"};
  }
  const auto scheme = platform::URL::schemeOf(url);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    return Refusal{400, "the media proxy fetches only http and https addresses, not \"" + url + "\""};
  }
  // Read as the fetch will read it, also where the strict reader refuses the text.
  platform::Result<platform::URL> parsed = platform::URL::parse(url);
  if (!parsed) parsed = platform::URL::parseAsFetched(url);
  if (parsed && pointsAtProxy(*parsed)) {
    return Refusal{508, "the address \"" + url + "\" leads back to the media proxy itself"};
  }
  if (const platform::Status s = AVPlayerReverseProxy::checkConfiguration(); !s.ok()) return Refusal{503, s.message()};
  return std::nullopt;
}

bool RequestGuard::pointsAtProxy(const platform::URL& url) {
  if (url.port() != AVPlayerReverseProxy::kPort || !url.host()) return false;
  const std::string host = lower(*url.host());
  // libcurl converts a name with other than ASCII letters (IDN) before it resolves it, and
  // whether that succeeds depends on the locale; where it does and leads here, the request
  // comes back carrying the token header and is refused then.
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return false;
  }
  constexpr std::string_view kLocalDomain = ".localhost";
  if (host == "localhost" || (host.size() > kLocalDomain.size() &&
                              host.compare(host.size() - kLocalDomain.size(), std::string::npos, kLocalDomain) == 0)) {
    return true;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return reachesIPv4Listener(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
  std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
  return reachesIPv4Listener(v4);
}

}  // namespace vexari::media_proxy
