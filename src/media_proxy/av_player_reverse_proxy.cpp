#include "media_proxy/av_player_reverse_proxy.h"

#include <atomic>
#include <chrono>
#include <set>
#include <string_view>
#include <utility>

#include "media_proxy/hls_playlist.h"
#include "media_proxy/request_guard.h"
#include "media_proxy/upstream_forward.h"
#include "platform/base/mutex.h"
#include "platform/base/no_destructor.h"
#include "platform/foundation/system_log.h"
#include "platform/http_server/http_server.h"
#include "platform/net/url.h"
#include "platform/threads/dispatch_queue.h"
#include "platform/threads/thread_checks.h"

// Where the server lives. This platform has no background state: the application never
// moves to the background, so the server never stops listening on its own; it listens from
// a start until the stop that no start follows.

namespace vexari::media_proxy {
namespace {

std::atomic<long long> gConnectTimeoutMs{10000};
std::atomic<long long> gStallSeconds{20};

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

}  // namespace

struct AVPlayerReverseProxy::Private {
  // The stored header fields, replaced whole on every change so that a request in flight keeps
  // the map it began with. headersMu guards the pointer and orders changes: two merges from
  // different threads both land.
  platform::Mutex headersMu;
  std::shared_ptr<const HeaderMap> httpHeaders VEXARI_GUARDED_BY(headersMu) = std::make_shared<const HeaderMap>();
  std::shared_ptr<platform::HttpServer> webServer;  // main thread only

  // Whether the latest start could own both loopback addresses of the port.
  platform::Mutex listeningMu;
  platform::Status listening VEXARI_GUARDED_BY(listeningMu);

  // The configuration problems logged since the latest server start, each once.
  platform::Mutex logMu;
  std::set<std::string> loggedProblems VEXARI_GUARDED_BY(logMu);

  void logOnce(const std::string& reason) {
    {
      platform::MutexLock lock(logMu);
      if (!loggedProblems.insert(reason).second) return;
    }
    platform::SystemLog::write(reason);
  }
  void forgetLoggedProblems() {
    platform::MutexLock lock(logMu);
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
  {
    platform::MutexLock lock(p_->listeningMu);
    p_->listening = reservation->status();
  }
  std::weak_ptr<AVPlayerReverseProxy> weakSelf = weak_from_this();
  platform::DispatchQueue::main()->async([weakSelf, host = std::move(host), reservation] {
    auto self = weakSelf.lock();
    if (!self) return;
    VEXARI_CHECK_MAIN_THREAD();
    auto server = std::make_shared<platform::HttpServer>();
    self->p_->webServer = server;  // the server it replaces is not stopped here
    self->p_->forgetLoggedProblems();
    // The handler keeps neither the proxy nor a header map alive. It forwards the map stored
    // when the request arrives, so a merge reaches a running server too.
    server->setDefaultGetHandler([weakSelf, host](const std::shared_ptr<platform::HttpExchange>& exchange) {
      auto proxy = weakSelf.lock();
      if (!proxy) {
        answerPlain(*exchange, 503, "the media proxy has gone");
        return;
      }
      if (const std::optional<Refusal> refused = RequestGuard::notAddressedToProxy(exchange->request())) {
        answerPlain(*exchange, refused->status, refused->reason);
        return;
      }
      proxy->sendRequest(exchange, host, proxy->httpHeaders());
    });
    // A start that cannot own both loopback addresses of the port fails: another program
    // would answer the players on the other one. The server logged why.
    if (const platform::Status started = server->start(kPort); !started.ok()) {
      platform::SystemLog::write("media proxy: not started: " + started.message());
    }
  });
}

void AVPlayerReverseProxy::stopPlayerProxy() {
  std::weak_ptr<AVPlayerReverseProxy> weakSelf = weak_from_this();
  platform::DispatchQueue::main()->async([weakSelf] {
    VEXARI_CHECK_MAIN_THREAD();
    auto self = weakSelf.lock();
    if (self && self->p_->webServer) self->p_->webServer->stop();  // the server object stays
  });
}

void AVPlayerReverseProxy::addHttpHeaders(const HeaderMap* headers) {
  if (headers == nullptr || headers->empty()) return;
  std::shared_ptr<const HeaderMap> old;
  platform::MutexLock lock(p_->headersMu);
  auto merged = std::make_shared<HeaderMap>(*p_->httpHeaders);
  for (const auto& [name, value] : *headers) (*merged)[name] = value;
  old = std::exchange(p_->httpHeaders, std::move(merged));
}

void AVPlayerReverseProxy::removeHttpHeaders(const HeaderMap* headers) {
  if (headers == nullptr || headers->empty()) return;
  std::shared_ptr<const HeaderMap> old;
  platform::MutexLock lock(p_->headersMu);
  auto remaining = std::make_shared<HeaderMap>(*p_->httpHeaders);
  for (const auto& entry : *headers) remaining->erase(entry.first);
  old = std::exchange(p_->httpHeaders, std::move(remaining));
}

platform::Status AVPlayerReverseProxy::listeningStatus() const {
  platform::MutexLock lock(p_->listeningMu);
  return p_->listening;
}

std::shared_ptr<const AVPlayerReverseProxy::HeaderMap> AVPlayerReverseProxy::httpHeaders() const {
  platform::MutexLock lock(p_->headersMu);
  return p_->httpHeaders;
}

std::string AVPlayerReverseProxy::upstreamAddress(const std::string& target) {
  // The authority is the proxy's own, not the one the player addressed (127.0.0.1, [::1]):
  // the prefix below is written with it.
  const std::string absolute =
      !target.empty() && target.front() == '/' ? "http://localhost:" + std::to_string(kPort) + target : target;
  return replaceAll(absolute, kLoopbackPrefix, "");
}

std::string AVPlayerReverseProxy::rewritePlaylist(const std::string& playlist, const std::string& address,
                                                  bool redirected) {
  const platform::Result<platform::URL> base = platform::URL::parse(address);
  return HLSPlaylist::rewrite(playlist, base ? &*base : nullptr, redirected, std::string::npos).value_or(playlist);
}

void AVPlayerReverseProxy::sendRequest(const std::shared_ptr<platform::HttpExchange>& exchange,
                                       const std::optional<std::string>& /*host*/,
                                       std::shared_ptr<const HeaderMap> headers) {
  const platform::HttpRequest& request = exchange->request();
  const std::string url = upstreamAddress(request.target);
  if (const std::optional<Refusal> refused = RequestGuard::unusableAddress(request, url)) {
    if (refused->status == 503) p_->logOnce(refused->reason);
    postReceivedHeaders(url, nullptr);  // as for a request no upstream answered
    answerPlain(*exchange, refused->status, refused->reason);
    return;
  }

  platform::URLRequest upstream;
  upstream.url = url;
  upstream.connectTimeout = std::chrono::milliseconds(gConnectTimeoutMs.load());
  upstream.stallTimeout = std::chrono::seconds(gStallSeconds.load());
  upstream.redirects = platform::RedirectPolicy::AnyHostSecure;  // another host, but never down to http
  // Only a playlist is decoded here (it is rewritten): everything else passes as the origin
  // sent it, so that what a slow player leaves waiting never outgrows what arrived. A
  // player's byte range goes upstream, except for playlists, which are rewritten whole.
  if (HLSPlaylist::addressNamesPlaylist(url)) {
    upstream.decodedBodyLimit = UpstreamForward::kMaxPlaylistBytes;
  } else {
    for (const char* name : {"Range", "If-Range"}) {
      if (const auto value = request.headers.value(name)) upstream.headers.add(name, *value);
    }
  }
  // Each hop gets a token made for its own address; the stored headers go to the first
  // origin only (a redirect elsewhere is followed without them).
  upstream.hopHeaders = [headers](const std::string& address, bool sameOrigin, platform::HeaderFields& fields) {
    if (sameOrigin && headers != nullptr) {
      for (const auto& [name, value] : *headers) {
        if (!platform::equalsIgnoringCase(name, kAuthHeader)) fields.add(name, value);  // the token replaces it
      }
    }
    if (const auto token = ccStringWithUrl(address)) fields.add(kAuthHeader, *token);
  };
  UpstreamForward::start(exchange, url, upstream);
}

void AVPlayerReverseProxy::setUpstreamTimeouts(std::chrono::milliseconds connect, std::chrono::seconds stall) {
  gConnectTimeoutMs.store(connect.count());
  gStallSeconds.store(stall.count());
}

void AVPlayerReverseProxy::setPlaylistTimeout(std::chrono::seconds timeout) {
  UpstreamForward::setPlaylistTimeout(timeout);
}

}  // namespace vexari::media_proxy
