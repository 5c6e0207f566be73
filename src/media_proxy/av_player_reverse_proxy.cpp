#include "media_proxy/av_player_reverse_proxy.h"

#include <openssl/evp.h>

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
#include "platform/foundation/bundle.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/system_log.h"
#include "platform/net/http_server.h"
#include "platform/net/url_loading.h"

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

// The scheme of an absolute address (RFC 3986: a letter, then letters, digits, "+-."), lower
// case, or nothing.
std::optional<std::string> schemeOf(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return lower(url.substr(0, colon));
}

// True when `url` (http or https) names this proxy: a loopback host on the proxy's port.
bool pointsAtProxy(std::string_view url) {
  // The authority follows the scheme's "://" directly; a "://" later on is part of the path
  // or query, not this address's host.
  const auto start = url.find(':');
  if (start == std::string_view::npos || url.substr(start, 3) != "://") return false;
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  const std::string defaultPort = lower(url.substr(0, start)) == "https" ? "443" : "80";
  if ((port.empty() ? defaultPort : std::string(port)) != std::to_string(AVPlayerReverseProxy::kPort)) return false;
  const std::string h = lower(host);
  return h == "localhost" || h == "127.0.0.1" || h == "[::1]";
}

// The configuration problem, logged once per distinct reason.
void logOnce(const std::string& reason) {
  static std::mutex mu;
  static std::set<std::string> logged;
  std::lock_guard lock(mu);
  if (logged.insert(reason).second) platform::SystemLog::write(reason);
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
};

AVPlayerReverseProxy::AVPlayerReverseProxy() : p_(std::make_unique<Private>()) {}
AVPlayerReverseProxy::~AVPlayerReverseProxy() = default;

std::shared_ptr<AVPlayerReverseProxy> AVPlayerReverseProxy::shared() {
  // Never destroyed: the proxy lives until the process ends, and worker threads may still
  // be answering during exit.
  static platform::OnceToken once;
  static std::shared_ptr<AVPlayerReverseProxy>* proxy = nullptr;
  std::call_once(once,
                 [] { proxy = new std::shared_ptr<AVPlayerReverseProxy>(std::make_shared<AVPlayerReverseProxy>()); });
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
  // not recognise (0.0.0.0, 127.1): answering it would fetch again, one level deeper for
  // every address nested in the target, each level holding a worker.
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
  const auto scheme = schemeOf(url);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    answerPlain(res, 400, "the media proxy fetches only http and https addresses, not \"" + url + "\"");
    return res;
  }
  if (pointsAtProxy(url)) {
    answerPlain(res, 508, "the address \"" + url + "\" leads back to the media proxy itself");
    return res;
  }
  const auto token = ccStringWithUrl(url);
  if (!token) {
    const std::string reason = configurationProblem().value_or("the media proxy cannot make tokens");
    logOnce(reason);
    answerPlain(res, 503, reason);
    return res;
  }

  platform::URLRequest upstream;
  upstream.url = url;
  upstream.connectTimeout = std::chrono::milliseconds(gConnectTimeoutMs.load());
  upstream.stallTimeout = std::chrono::seconds(gStallSeconds.load());
  if (headers != nullptr) {
    for (const auto& [name, value] : *headers) {
      if (!platform::equalsIgnoringCase(name, kAuthHeader)) upstream.headers.add(name, value);  // the token replaces it
    }
  }
  upstream.headers.add(kAuthHeader, *token);

  std::string error;
  std::shared_ptr<platform::URLStream> stream = platform::URLStream::open(upstream, &error);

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
    const bool complete = stream->readBody(
        [&](const char* data, std::size_t size) {
          if (body.size() + size > kMaxPlaylistBytes) return false;
          body.append(data, size);
          return true;
        },
        &error);
    if (!complete) stream.reset();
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
          return stream->readBody([&](const char* data, std::size_t size) { return sink.write(data, size); });
        });
  } else {
    res.set_chunked_content_provider(type, [stream](std::size_t, httplib::DataSink& sink) {
      const bool complete =
          stream->readBody([&](const char* data, std::size_t size) { return sink.write(data, size); });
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
  const std::size_t length = std::strlen(text.c_str());  // up to the first NUL
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), length, digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

void AVPlayerReverseProxy::setUpstreamTimeouts(std::chrono::milliseconds connect, std::chrono::seconds stall) {
  gConnectTimeoutMs.store(connect.count());
  gStallSeconds.store(stall.count());
}

}  // namespace vexari::media_proxy
