#include "media_proxy/av_player_reverse_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/env.h"
#include "platform/base/no_destructor.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/digest.h"
#include "platform/foundation/dispatch_queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/system_log.h"
#include "platform/net/http_server.h"
#include "platform/net/url.h"
#include "platform/net/url_stream.h"

// Where the server lives. This platform has no background state: the application never
// moves to the background, so the server never stops listening on its own; it listens from
// a start until the stop that no start follows.

namespace vexari::media_proxy {
namespace {

constexpr double kTokenOffsetSeconds = 120;
constexpr std::string_view kPlaylistMarker = ".m3u8";
constexpr std::string_view kRewriteNeedle = "http";
constexpr std::size_t kMaxPlaylistBytes = 64u << 20;

std::atomic<long long> gConnectTimeoutMs{10000};
std::atomic<long long> gStallSeconds{20};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Replaces every non-overlapping occurrence of `needle`, left to right, in one pass.
std::string replaceAll(std::string_view text, std::string_view needle, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(needle, from)) != std::string_view::npos; from = at + needle.size()) {
    out.append(text, from, at - from);
    out.append(replacement);
  }
  out.append(text, from);
  return out;
}

// An IPv4 address that reaches the proxy's 127.0.0.1 listener from this machine: that one,
// and 0.0.0.0, which the system connects to itself.
bool reachesIPv4Listener(in_addr address) {
  const std::uint32_t a = ntohl(address.s_addr);
  return a == INADDR_LOOPBACK || a == INADDR_ANY;
}

// True when libcurl, fetching `url`, connects to this proxy: the proxy's port (given or the
// scheme's default) and a host that reaches its listeners, in any spelling the URL reader
// takes: "localhost" and the names under ".localhost" (libcurl resolves those itself),
// 127.0.0.1 and 0.0.0.0 (also as 127.1, 0x7f.1, 2130706433, ...), ::1 and :: (also as
// 0:0::1, ...), and their IPv4-mapped IPv6 forms.
bool pointsAtProxy(const platform::URL& url) {
  if (url.port() != AVPlayerReverseProxy::kPort || !url.host()) return false;
  const std::string host = lower(*url.host());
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

void answerPlain(httplib::Response& res, int status, const std::string& line) {
  res.status = status;
  res.set_content(line + "\n", "text/plain; charset=utf-8");
}

void answerEmpty(httplib::Response& res, int status) {
  res.status = status;
  res.body.clear();
  platform::HttpServer::omitContentType(res);
}

}  // namespace

struct AVPlayerReverseProxy::Private {
  std::atomic<std::shared_ptr<const HeaderMap>> httpHeaders{std::make_shared<const HeaderMap>()};
  std::shared_ptr<platform::HttpServer> webServer;  // _webServer; main thread only

  // The configuration problems logged since the latest server start, each once.
  std::mutex logMu;
  std::set<std::string> loggedProblems;

  void logOnce(const std::string& reason) {
    {
      std::lock_guard lock(logMu);
      if (!loggedProblems.insert(reason).second) return;
    }
    platform::SystemLog::write(reason);
  }
  void forgetLoggedProblems() {
    std::lock_guard lock(logMu);
    loggedProblems.clear();
  }
};

AVPlayerReverseProxy::AVPlayerReverseProxy() : p_(std::make_unique<Private>()) {}
AVPlayerReverseProxy::~AVPlayerReverseProxy() = default;

std::shared_ptr<AVPlayerReverseProxy> AVPlayerReverseProxy::shared() {
  // Never destroyed: the proxy lives until the process ends, and worker threads may still
  // be answering during exit.
  static platform::NoDestructor<std::shared_ptr<AVPlayerReverseProxy>> proxy(std::make_shared<AVPlayerReverseProxy>());
  return *proxy;
}

void AVPlayerReverseProxy::startPlayerProxyWithReverseProxyHost(std::optional<std::string> host) {
  // Bound now, held until the queued start has run: see the header.
  std::shared_ptr<platform::HttpServer::PortReservation> reservation = platform::HttpServer::reservePort(kPort);
  std::weak_ptr<AVPlayerReverseProxy> weakSelf = weak_from_this();
  platform::DispatchQueue::main()->async([weakSelf, host = std::move(host), reservation] {
    auto self = weakSelf.lock();
    if (!self) return;
    auto server = std::make_shared<platform::HttpServer>();
    self->p_->webServer = server;  // the server it replaces is not stopped here
    self->p_->forgetLoggedProblems();
    // The handler keeps neither the proxy nor a header map alive. It forwards the map stored
    // when the request arrives, so a merge reaches a running server too.
    server->setDefaultGetHandler([weakSelf, host](const httplib::Request& req, httplib::Response& res) {
      auto proxy = weakSelf.lock();
      if (!proxy) {
        answerPlain(res, 503, "the media proxy has gone");
        return;
      }
      const auto headers = proxy->httpHeaders();
      res = proxy->sendRequest(req, host, headers.get());
    });
    // A failure was logged by the server; the player's loads fail.
    static_cast<void>(server->start(kPort));
  });
}

void AVPlayerReverseProxy::stopPlayerProxy() {
  std::weak_ptr<AVPlayerReverseProxy> weakSelf = weak_from_this();
  platform::DispatchQueue::main()->async([weakSelf] {
    auto self = weakSelf.lock();
    if (self && self->p_->webServer) self->p_->webServer->stop();  // _webServer stays
  });
}

void AVPlayerReverseProxy::addHttpHeaders(const HeaderMap* headers) {
  if (headers == nullptr || headers->empty()) return;
  auto merged = std::make_shared<HeaderMap>(*p_->httpHeaders.load());
  for (const auto& [name, value] : *headers) (*merged)[name] = value;
  p_->httpHeaders.store(std::move(merged));
}

void AVPlayerReverseProxy::removeHttpHeaders(const HeaderMap* headers) {
  if (headers == nullptr || headers->empty()) return;
  auto remaining = std::make_shared<HeaderMap>(*p_->httpHeaders.load());
  for (const auto& entry : *headers) remaining->erase(entry.first);
  p_->httpHeaders.store(std::move(remaining));
}

std::shared_ptr<const AVPlayerReverseProxy::HeaderMap> AVPlayerReverseProxy::httpHeaders() const {
  return p_->httpHeaders.load();
}

std::string AVPlayerReverseProxy::upstreamAddress(const std::string& target) {
  // The authority is the proxy's own, not the one the player addressed (127.0.0.1, [::1]):
  // the prefix below is written with it.
  const std::string absolute =
      !target.empty() && target.front() == '/' ? "http://localhost:" + std::to_string(kPort) + target : target;
  return replaceAll(absolute, kLoopbackPrefix, "");
}

std::string AVPlayerReverseProxy::rewritePlaylist(const std::string& playlist) {
  // Bytes, not characters: "http" is ASCII, so a playlist in any ASCII-compatible encoding
  // keeps every other byte as it was.
  return replaceAll(playlist, kRewriteNeedle, std::string(kLoopbackPrefix) + std::string(kRewriteNeedle));
}

httplib::Response AVPlayerReverseProxy::sendRequest(const httplib::Request& request,
                                                    const std::optional<std::string>& /*host*/,
                                                    const HeaderMap* headers) {
  httplib::Response res;
  const std::string url = upstreamAddress(request.target);

  // Every upstream request carries the token header and players never send it, so a
  // request that does is the proxy's own, come back by an address that pointsAtProxy does
  // not recognise (a name the system resolves to this machine, such as its host name):
  // answering it would fetch again, one level deeper for every address nested in the target,
  // each level holding a worker.
  if (request.has_header(kAuthHeader)) {
    answerPlain(res, 508, "the request for \"" + url + "\" came from the media proxy itself");
    return res;
  }
  // The upstream loader takes the address as a C string: a NUL would cut it short, and a
  // different address than the one checked here would be fetched.
  if (url.find('\0') != std::string::npos) {
    answerPlain(res, 400, "the media proxy cannot fetch an address with a NUL byte in it");
    return res;
  }
  const auto scheme = platform::URL::schemeOf(url);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    answerPlain(res, 400, "the media proxy fetches only http and https addresses, not \"" + url + "\"");
    return res;
  }
  if (const auto parsed = platform::URL::parse(url); parsed && pointsAtProxy(*parsed)) {
    answerPlain(res, 508, "the address \"" + url + "\" leads back to the media proxy itself");
    return res;
  }
  const auto token = ccStringWithUrl(url);
  if (!token) {
    const std::string reason = configurationProblem().value_or("the media proxy cannot make tokens");
    p_->logOnce(reason);
    answerPlain(res, 503, reason);
    return res;
  }

  platform::URLRequest upstream;
  upstream.url = url;
  upstream.connectTimeout = std::chrono::milliseconds(gConnectTimeoutMs.load());
  upstream.stallTimeout = std::chrono::seconds(gStallSeconds.load());
  upstream.redirects = platform::RedirectPolicy::AnyHostSecure;  // another host, but never down to http
  if (headers != nullptr) {
    for (const auto& [name, value] : *headers) {
      if (!platform::equalsIgnoringCase(name, kAuthHeader)) upstream.headers.add(name, value);  // the token replaces it
    }
  }
  upstream.headers.add(kAuthHeader, *token);

  platform::Result<std::unique_ptr<platform::URLStream>> opened = platform::URLStream::open(upstream);
  std::shared_ptr<platform::URLStream> stream = opened ? std::move(*opened) : nullptr;

  nlohmann::ordered_json userInfo = nlohmann::ordered_json::object();
  userInfo[kRequestURLKey] = url;
  if (stream) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const auto& [name, value] : stream->headers().all()) {
      auto& slot = fields[name];
      slot = slot.is_string() ? slot.get<std::string>() + ", " + value : value;
    }
    userInfo[kHeadersKey] = std::move(fields);
  }

  const bool playlist = url.find(kPlaylistMarker) != std::string::npos;
  std::string body;
  if (stream && playlist) {
    // Read whole before the notification, so that a failed read is still answered cleanly.
    const platform::Status complete = stream->readBody([&](const char* data, std::size_t size) {
      if (body.size() + size > kMaxPlaylistBytes) return false;
      body.append(data, size);
      return true;
    });
    if (!complete.ok()) stream.reset();
  }

  // Observers run here, on the worker, before the first byte of the answer.
  platform::NotificationCenter::defaultCenter().post(kDidReceiveHeadersNotification, nullptr, userInfo);

  if (!stream) {
    answerEmpty(res, 502);
    return res;
  }
  res.status = static_cast<int>(stream->statusCode());
  const std::optional<std::string> contentType = stream->headers().value("Content-Type");
  const std::string type = contentType.value_or("");
  if (!contentType) platform::HttpServer::omitContentType(res);

  if (playlist) {
    res.set_content(rewritePlaylist(body), type);
    return res;
  }
  if (res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200)) return res;

  // Everything else streams: each chunk goes to the player as it arrives. A body cut short
  // makes the provider fail, and the server then ends the answer uncleanly.
  const auto length = stream->bodyLength();
  if (length) {
    res.set_content_provider(
        static_cast<std::size_t>(*length), type, [stream](std::size_t, std::size_t, httplib::DataSink& sink) {
          return stream->readBody([&](const char* data, std::size_t size) { return sink.write(data, size); }).ok();
        });
  } else {
    res.set_chunked_content_provider(type, [stream](std::size_t, httplib::DataSink& sink) {
      const bool complete =
          stream->readBody([&](const char* data, std::size_t size) { return sink.write(data, size); }).ok();
      if (complete) sink.done();
      return complete;
    });
  }
  return res;
}

std::optional<std::string> AVPlayerReverseProxy::configurationProblem() {
  const auto& bundle = platform::Bundle::main();
  const auto key = bundle.buildSetting("VEXARI_PROXY_KEY");
  const auto id = bundle.buildSetting("VEXARI_PROXY_ID");
  const char* how =
      "; configure with -DVEXARI_PROXY_KEY=<32 lower-case hex digits> -DVEXARI_PROXY_ID=<11 letters or "
      "digits> or set the environment variables of those names";
  if (!key)
    return std::string("the media proxy cannot make tokens: the build setting VEXARI_PROXY_KEY is not set") + how;
  if (key->size() != 32 || key->find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::string("the media proxy cannot make tokens: VEXARI_PROXY_KEY must be 32 lower-case hex digits") + how;
  }
  if (!id) return std::string("the media proxy cannot make tokens: the build setting VEXARI_PROXY_ID is not set") + how;
  if (id->size() != 11 || !std::all_of(id->begin(), id->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      })) {
    return std::string("the media proxy cannot make tokens: VEXARI_PROXY_ID must be 11 ASCII letters or digits") + how;
  }
  return std::nullopt;
}

std::optional<std::string> AVPlayerReverseProxy::ccStringWithUrl(const std::string& url) {
  if (configurationProblem()) return std::nullopt;
  const auto& bundle = platform::Bundle::main();
  const std::string key = *bundle.buildSetting("VEXARI_PROXY_KEY");
  const std::string id = *bundle.buildSetting("VEXARI_PROXY_ID");
  // One t for both texts; "%.0f" rounds to nearest, an exact half to the even neighbour.
  const double t = platform::Env::current().nowSecondsSince1970() + kTokenOffsetSeconds;
  char time[64];
  std::snprintf(time, sizeof time, "%.0f", t);
  const std::string inner = "md5|" + key + "|" + time + "|" + id + "|" + url;
  return "md5|" + std::string(time) + "|" + id + "|" + md5String(inner);
}

std::string AVPlayerReverseProxy::md5String(const std::string& text) {
  return platform::md5Hex(std::string_view(text.c_str()));  // up to the first NUL
}

void AVPlayerReverseProxy::setUpstreamTimeouts(std::chrono::milliseconds connect, std::chrono::seconds stall) {
  gConnectTimeoutMs.store(connect.count());
  gStallSeconds.store(stall.count());
}

}  // namespace vexari::media_proxy
