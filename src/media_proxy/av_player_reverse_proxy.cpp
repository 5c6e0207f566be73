#include "media_proxy/av_player_reverse_proxy.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <semaphore>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media_proxy/hls_playlist.h"
#include "media_proxy/request_guard.h"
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

using Clock = std::chrono::steady_clock;

constexpr double kTokenOffsetSeconds = 120;
constexpr std::size_t kMaxPlaylistBytes = 4u << 20;
constexpr std::size_t kMaxRewrittenBytes = 12u << 20;
constexpr std::ptrdiff_t kMaxRewritesInFlight = 4;
constexpr std::chrono::seconds kRewriteWait{10};
// What the playlists being read at once may hold in all.
constexpr std::size_t kPlaylistBudget = 64u << 20;

std::atomic<long long> gConnectTimeoutMs{10000};
std::atomic<long long> gStallSeconds{20};
std::atomic<long long> gPlaylistSeconds{20};
std::atomic<std::size_t> gPlaylistBytes{0};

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

// Playlists rewritten at once, each holding up to kMaxPlaylistBytes + kMaxRewrittenBytes; the
// others wait for a slot. A slot is taken only once the playlist has been read, for the
// rewrite itself, so a slow origin never holds one.
std::counting_semaphore<kMaxRewritesInFlight>& rewriteSlots() {
  static platform::NoDestructor<std::counting_semaphore<kMaxRewritesInFlight>> slots(kMaxRewritesInFlight);
  return *slots;
}

// A text fit for one log line: control characters become '?'.
std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

void log(const std::string& url, const std::string& what) {
  platform::SystemLog::write("media proxy: \"" + printable(url) + "\": " + printable(what));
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

// Observers run here, on the thread that answers, before the first byte of the answer.
void postHeaders(const std::string& url, const platform::HeaderFields* upstream) {
  nlohmann::ordered_json userInfo = nlohmann::ordered_json::object();
  userInfo[AVPlayerReverseProxy::kRequestURLKey] = url;
  if (upstream != nullptr) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const auto& [name, value] : upstream->all()) {
      auto& slot = fields[name];
      slot = slot.is_string() ? slot.get<std::string>() + ", " + value : value;
    }
    userInfo[AVPlayerReverseProxy::kHeadersKey] = std::move(fields);
  }
  platform::NotificationCenter::defaultCenter().post(AVPlayerReverseProxy::kDidReceiveHeadersNotification, nullptr,
                                                     userInfo);
}

// True when a 206 answer holds the whole resource ("Content-Range: bytes 0-<n-1>/<n>" for a
// body of n bytes), as a player's "Range: bytes=0-" often gets.
bool wholeRange(const platform::HeaderFields& headers, std::size_t bodySize) {
  const std::string range = headers.value("Content-Range").value_or("");
  const std::string whole =
      "bytes 0-" + std::to_string(bodySize == 0 ? 0 : bodySize - 1) + "/" + std::to_string(bodySize);
  return bodySize > 0 && range == whole;
}

// The playlist `stream` brings, read whole within kMaxPlaylistBytes (and kPlaylistBudget for
// every playlist being read) and rewritten within kMaxRewrittenBytes; nothing (and a log line)
// when it cannot be. `status` becomes 200 for a 206 that held the whole playlist.
std::optional<std::string> readPlaylist(platform::URLStream& stream, const std::string& url, int& status) {
  const std::string tooLargeLine =
      "the playlist is larger than " + std::to_string(kMaxPlaylistBytes >> 20) + " MiB; answered 502";
  if (const auto coding = stream.headers().value("Content-Encoding");
      !HLSPlaylist::addressNamesPlaylist(url) && coding && !coding->empty() && *coding != "identity") {
    log(url, "the playlist came with the content coding \"" + *coding + "\", which was not asked for; answered 502");
    return std::nullopt;
  }
  std::string body;
  bool tooLarge = false;
  bool overBudget = false;
  const platform::Status complete = stream.readBody([&](const char* data, std::size_t size) {
    tooLarge = size > kMaxPlaylistBytes - body.size();
    overBudget = !tooLarge && gPlaylistBytes.fetch_add(size) + size > kPlaylistBudget;
    if (overBudget) gPlaylistBytes.fetch_sub(size);
    if (tooLarge || overBudget) return false;
    body.append(data, size);
    return true;
  });
  gPlaylistBytes.fetch_sub(body.size());
  std::optional<std::string> rewritten;
  if (tooLarge || complete.code() == platform::Status::Code::kTooLarge) {
    log(url, tooLargeLine);
  } else if (overBudget) {
    log(url, "the playlists being read at once hold " + std::to_string(kPlaylistBudget >> 20) +
                 " MiB; answered 502");
  } else if (!complete.ok()) {
    // The stall and the connect time-outs are the stream's own; the whole read has a deadline
    // here, and ends with its player.
    if (complete.code() == platform::Status::Code::kTimedOut) log(url, complete.message() + "; answered 502");
  } else if (status == 206 && !wholeRange(stream.headers(), body.size())) {
    log(url, "a part of a playlist cannot be rewritten; answered 502");
  } else if (!rewriteSlots().try_acquire_for(kRewriteWait)) {
    log(url, "too many playlists are being rewritten at once; answered 502");
  } else {
    if (status == 206) status = 200;  // the whole playlist, rewritten: its range no longer applies
    const platform::Result<platform::URL> base = platform::URL::parse(stream.url());
    rewritten = HLSPlaylist::rewrite(body, base ? &*base : nullptr, stream.url() != url, kMaxRewrittenBytes);
    rewriteSlots().release();
    if (!rewritten) {
      log(url, "the rewritten playlist would be larger than " + std::to_string(kMaxRewrittenBytes >> 20) +
                   " MiB; answered 502");
    }
  }
  const bool large = body.capacity() >= (1u << 20);
  std::string().swap(body);
  if (large) ::malloc_trim(0);  // hand the pages back now, not at some later allocation
  return rewritten;
}

}  // namespace

struct AVPlayerReverseProxy::Private {
  std::atomic<std::shared_ptr<const HeaderMap>> httpHeaders{std::make_shared<const HeaderMap>()};
  std::shared_ptr<platform::HttpServer> webServer;  // _webServer; main thread only

  // Whether the latest start could own both loopback addresses of the port.
  std::mutex listeningMu;
  platform::Status listening;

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
  {
    std::lock_guard lock(p_->listeningMu);
    p_->listening = reservation->status();
  }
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
      if (const std::optional<Refusal> refused = RequestGuard::notAddressedToProxy(req)) {
        answerPlain(res, refused->status, refused->reason);
        return;
      }
      const auto headers = proxy->httpHeaders();
      res = proxy->sendRequest(req, host, headers.get());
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

platform::Status AVPlayerReverseProxy::listeningStatus() const {
  std::lock_guard lock(p_->listeningMu);
  return p_->listening;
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

std::string AVPlayerReverseProxy::rewritePlaylist(const std::string& playlist, const std::string& address,
                                                  bool redirected) {
  const platform::Result<platform::URL> base = platform::URL::parse(address);
  return HLSPlaylist::rewrite(playlist, base ? &*base : nullptr, redirected, std::string::npos).value_or(playlist);
}

httplib::Response AVPlayerReverseProxy::sendRequest(const httplib::Request& request,
                                                    const std::optional<std::string>& /*host*/,
                                                    const HeaderMap* headers) {
  httplib::Response res;
  const std::string url = upstreamAddress(request.target);
  if (const std::optional<Refusal> refused = RequestGuard::unusableAddress(request, url)) {
    if (refused->status == 503) p_->logOnce(refused->reason);
    postHeaders(url, nullptr);  // as for a request no upstream answered
    answerPlain(res, refused->status, refused->reason);
    return res;
  }

  platform::URLRequest upstream;
  upstream.url = url;
  upstream.connectTimeout = std::chrono::milliseconds(gConnectTimeoutMs.load());
  upstream.stallTimeout = std::chrono::seconds(gStallSeconds.load());
  upstream.redirects = platform::RedirectPolicy::AnyHostSecure;  // another host, but never down to http
  // A playlist's read has a deadline and ends with its player. Only a playlist is decoded
  // here (it is rewritten): everything else passes as the origin sent it, so that what a slow
  // player leaves waiting never outgrows what arrived.
  const auto playlistDeadline = [] { return Clock::now() + std::chrono::seconds(gPlaylistSeconds.load()); };
  const int player = platform::HttpServer::currentConnectionSocket();
  if (HLSPlaylist::addressNamesPlaylist(url)) {
    upstream.decodedBodyLimit = kMaxPlaylistBytes;
    upstream.deadline = playlistDeadline();
    upstream.abandonWhenClosed = player;
  }
  // A player's byte range goes upstream, except for playlists, which are rewritten whole.
  if (!HLSPlaylist::addressNamesPlaylist(url)) {
    for (const char* name : {"Range", "If-Range"}) {
      if (request.has_header(name)) upstream.headers.add(name, request.get_header_value(name));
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

  platform::Result<std::unique_ptr<platform::URLStream>> opened = platform::URLStream::open(upstream);
  if (!opened && opened.status().code() == platform::Status::Code::kPermissionDenied) {
    log(url, opened.status().message() + "; answered 502");  // an untrusted peer, a refused redirect
  }
  std::shared_ptr<platform::URLStream> stream = opened ? std::move(*opened) : nullptr;

  const std::optional<std::string> contentType = stream ? stream->headers().value("Content-Type") : std::nullopt;
  const bool playlist =
      stream && (HLSPlaylist::isPlaylist(url, contentType) || HLSPlaylist::isPlaylist(stream->url(), contentType));
  int status = stream ? static_cast<int>(stream->statusCode()) : 502;
  std::optional<std::string> rewritten;
  if (playlist) {
    if (!upstream.deadline) stream->limitBodyRead(playlistDeadline(), player);
    rewritten = readPlaylist(*stream, url, status);
    if (!rewritten) stream.reset();
  }
  postHeaders(url, stream ? &stream->headers() : nullptr);

  if (!stream) {
    answerEmpty(res, 502);
    return res;
  }
  res.status = status;
  const std::string type = contentType.value_or("");
  if (!contentType) platform::HttpServer::omitContentType(res);
  if (playlist) {
    res.set_header("Content-Type", type);
    res.set_header("Accept-Ranges", "none");
    res.body = std::move(*rewritten);
    return res;
  }
  res.set_header("Accept-Ranges", stream->headers().value("Accept-Ranges").value_or("none"));
  if (const auto range = stream->headers().value("Content-Range")) res.set_header("Content-Range", *range);
  // Passed through undecoded (unless the address named a playlist), so the coding goes with it.
  if (const auto coding = stream->headers().value("Content-Encoding"); coding && !upstream.decodedBodyLimit) {
    res.set_header("Content-Encoding", *coding);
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

void AVPlayerReverseProxy::setPlaylistTimeout(std::chrono::seconds timeout) {
  gPlaylistSeconds.store(timeout.count());
}

}  // namespace vexari::media_proxy
