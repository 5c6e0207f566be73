#include "media_proxy/upstream_forward.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "media_proxy/av_player_reverse_proxy.h"
#include "media_proxy/hls_playlist.h"
#include "platform/base/no_destructor.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/system_log.h"
#include "platform/http_server/event_loop.h"
#include "platform/http_server/url_transfer.h"
#include "platform/threads/dispatch_queue.h"

namespace vexari::media_proxy {

namespace {
// A text fit for one log line: control characters become '?'.
std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}
}  // namespace

void logRequest(const std::string& url, const std::string& what) {
  platform::SystemLog::write("media proxy: \"" + printable(url) + "\": " + printable(what));
}

void answerPlain(platform::HttpExchange& exchange, int status, const std::string& line) {
  platform::HeaderFields headers;
  headers.add("Content-Type", "text/plain; charset=utf-8");
  exchange.respond(status, std::move(headers), line + "\n");
}

void answerEmpty(platform::HttpExchange& exchange, int status) {
  exchange.respond(status, platform::HeaderFields(), "");
}

void postReceivedHeaders(const std::string& url, const platform::HeaderFields* upstream) {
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

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxRewrittenBytes = 12u << 20;
// What the playlists being read at once may hold in all.
constexpr std::size_t kPlaylistBudget = 64u << 20;
// Playlists up to this size are rewritten on the loop; larger ones on a queue of their own.
constexpr std::size_t kRewriteOnLoopBytes = 256u << 10;

std::atomic<long long> gPlaylistSeconds{20};
std::atomic<std::size_t> gPlaylistBytes{0};

// True when a 206 answer holds the whole resource ("Content-Range: bytes 0-<n-1>/<n>" for a
// body of n bytes), as a player's "Range: bytes=0-" often gets.
bool wholeRange(const platform::HeaderFields& headers, std::size_t bodySize) {
  const std::string range = headers.value("Content-Range").value_or("");
  const std::string whole =
      "bytes 0-" + std::to_string(bodySize == 0 ? 0 : bodySize - 1) + "/" + std::to_string(bodySize);
  return bodySize > 0 && range == whole;
}

// One request forwarded upstream, on the loop of its player's connection: the answer streams
// to the player with back-pressure both ways, or, for a playlist, is read whole (within
// UpstreamForward::kMaxPlaylistBytes, kPlaylistBudget for every playlist being read, and its deadline),
// rewritten within kMaxRewrittenBytes and answered. Ends with its player.
class Forward : public std::enable_shared_from_this<Forward> {
 public:
  Forward(std::shared_ptr<platform::HttpExchange> exchange, std::string url)
      : exchange_(std::move(exchange)), url_(std::move(url)), deadline_(exchange_->loop().context()) {}

  void start(const platform::URLRequest& request) {
    requested_ = Clock::now();
    decoded_ = request.decodedBodyLimit.has_value();
    if (HLSPlaylist::addressNamesPlaylist(url_)) armDeadline();
    auto self = shared_from_this();
    exchange_->whenGone([self] { self->stop(); });
    platform::URLTransfer::Events events;
    events.onResponse = [self] { self->response(); };
    events.onData = [self](std::string_view data) { return self->data(data); };
    events.onEnd = [self](platform::Status status) { self->ended(std::move(status)); };
    transfer_ = platform::URLTransfer::start(exchange_->loop(), request, std::move(events));
  }

 private:
  void armDeadline() {
    if (deadlineArmed_) return;
    deadlineArmed_ = true;
    deadline_.expires_at(requested_ + std::chrono::seconds(gPlaylistSeconds.load()));
    deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->done_) return;
      logRequest(self->url_,
                 "the playlist did not arrive within " + std::to_string(gPlaylistSeconds.load()) + " s; answered 502");
      self->refusePlaylist();
    });
  }

  // The player went away: nothing more is fetched for it.
  void stop() {
    done_ = true;
    deadline_.cancel();
    if (transfer_) transfer_->cancel();
    releaseBody();
  }

  void response() {
    const platform::HeaderFields& headers = transfer_->headers();
    const std::optional<std::string> contentType = headers.value("Content-Type");
    playlist_ = HLSPlaylist::isPlaylist(url_, contentType) || HLSPlaylist::isPlaylist(transfer_->url(), contentType);
    status_ = static_cast<int>(transfer_->status());
    if (playlist_) {
      if (const auto coding = headers.value("Content-Encoding");
          !decoded_ && coding && !coding->empty() && *coding != "identity") {
        logRequest(url_, "the playlist came with the content coding \"" + *coding +
                             "\", which was not asked for; answered 502");
        refusePlaylist();
        return;
      }
      armDeadline();
      return;
    }
    // Observers run here, on the loop that answers, before the first byte of the answer.
    postReceivedHeaders(url_, &headers);
    platform::HeaderFields answer;
    if (contentType) answer.add("Content-Type", *contentType);
    answer.add("Accept-Ranges", headers.value("Accept-Ranges").value_or("none"));
    if (const auto range = headers.value("Content-Range")) answer.add("Content-Range", *range);
    // Passed through undecoded (unless the address named a playlist), so the coding goes with it.
    if (const auto coding = headers.value("Content-Encoding"); coding && !decoded_) {
      answer.add("Content-Encoding", *coding);
    }
    const bool bodiless = status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
    exchange_->begin(status_, std::move(answer), bodiless ? std::optional<std::uint64_t>(0) : transfer_->bodyLength());
    if (bodiless || !exchange_->wantsBody()) {
      done_ = true;
      transfer_->cancel();
      exchange_->end();
    }
  }

  bool data(std::string_view bytes) {
    if (done_) return true;
    if (playlist_) {
      const bool tooLarge = bytes.size() > UpstreamForward::kMaxPlaylistBytes - body_.size();
      const bool overBudget = !tooLarge && gPlaylistBytes.fetch_add(bytes.size()) + bytes.size() > kPlaylistBudget;
      if (overBudget) gPlaylistBytes.fetch_sub(bytes.size());
      if (tooLarge || overBudget) {
        logRequest(url_, tooLarge ? tooLargeLine()
                                  : "the playlists being read at once hold " + std::to_string(kPlaylistBudget >> 20) +
                                        " MiB; answered 502");
        refusePlaylist();
        return true;
      }
      body_.append(bytes);
      return true;
    }
    // A player that has not taken what it was given holds its transfer back: the bytes come
    // again once it has.
    if (full_) {
      exchange_->whenWritable([self = shared_from_this()] {
        self->full_ = false;
        if (self->transfer_) self->transfer_->resume();
      });
      return false;
    }
    full_ = !exchange_->write(bytes);
    return true;
  }

  void ended(platform::Status status) {
    if (done_) return;
    if (!playlist_ && status_ == 0) {  // no response arrived
      done_ = true;
      deadline_.cancel();
      if (status.code() == platform::Status::Code::kPermissionDenied) {
        logRequest(url_, status.message() + "; answered 502");  // an untrusted peer, a refused redirect
      }
      postReceivedHeaders(url_, nullptr);
      answerEmpty(*exchange_, 502);
      return;
    }
    if (!playlist_) {
      // A body cut short ends the answer uncleanly: the player never sees it as complete.
      done_ = true;
      if (status.ok()) {
        exchange_->end();
      } else {
        exchange_->abort();
      }
      return;
    }
    if (!status.ok()) {
      if (status.code() == platform::Status::Code::kTooLarge) logRequest(url_, tooLargeLine());
      refusePlaylist();
      return;
    }
    if (status_ == 206 && !wholeRange(transfer_->headers(), body_.size())) {
      logRequest(url_, "a part of a playlist cannot be rewritten; answered 502");
      refusePlaylist();
      return;
    }
    done_ = true;
    deadline_.cancel();
    if (status_ == 206) status_ = 200;  // the whole playlist, rewritten: its range no longer applies
    if (body_.size() <= kRewriteOnLoopBytes) {
      answerRewritten(rewrite(body_, transfer_->url(), url_));
      return;
    }
    // A large playlist is rewritten off the loop, one at a time, so that the players of every
    // other origin go on being served meanwhile.
    auto body = std::make_shared<std::string>(std::move(body_));
    body_.clear();
    rewrites().async([self = shared_from_this(), body, final = transfer_->url()] {
      auto rewritten = std::make_shared<std::optional<std::string>>(rewrite(*body, final, self->url_));
      boost::asio::post(self->exchange_->loop().context(), [self, body, rewritten] {
        gPlaylistBytes.fetch_sub(body->size());
        const std::size_t held = body->capacity();
        std::string().swap(*body);
        trimAfter(held);
        self->answerRewritten(std::move(*rewritten));
      });
    });
  }

  static std::optional<std::string> rewrite(const std::string& body, const std::string& finalAddress,
                                            const std::string& url) {
    return HLSPlaylist::rewrite(body, std::string_view(finalAddress), finalAddress != url, kMaxRewrittenBytes);
  }

  static platform::DispatchQueue& rewrites() {
    static platform::NoDestructor<std::shared_ptr<platform::DispatchQueue>> queue(
        platform::DispatchQueue::create("media proxy playlist rewrites"));
    return **queue;
  }

  void answerRewritten(std::optional<std::string> rewritten) {
    releaseBody();
    if (exchange_->gone()) return;
    if (!rewritten) {
      logRequest(url_, "the rewritten playlist would be larger than " + std::to_string(kMaxRewrittenBytes >> 20) +
                           " MiB; answered 502");
      postReceivedHeaders(url_, nullptr);
      answerEmpty(*exchange_, 502);
      return;
    }
    postReceivedHeaders(url_, &transfer_->headers());
    platform::HeaderFields answer;
    if (const auto type = transfer_->headers().value("Content-Type")) answer.add("Content-Type", *type);
    answer.add("Accept-Ranges", "none");
    exchange_->respond(status_, std::move(answer), *rewritten);
    trimAfter(rewritten->capacity());
  }

  // A playlist that cannot be answered: 502, and the notification without header fields.
  void refusePlaylist() {
    if (done_) return;
    done_ = true;
    deadline_.cancel();
    if (transfer_) transfer_->cancel();
    releaseBody();
    postReceivedHeaders(url_, nullptr);
    answerEmpty(*exchange_, 502);
  }

  void releaseBody() {
    gPlaylistBytes.fetch_sub(body_.size());
    const std::size_t held = body_.capacity();
    std::string().swap(body_);
    trimAfter(held);
  }

  // Large buffers go back to the system now, not at some later allocation.
  static void trimAfter(std::size_t freed) {
    if (freed >= (1u << 20)) ::malloc_trim(0);
  }

  static std::string tooLargeLine() {
    return "the playlist is larger than " + std::to_string(UpstreamForward::kMaxPlaylistBytes >> 20) +
           " MiB; answered 502";
  }

  std::shared_ptr<platform::HttpExchange> exchange_;
  const std::string url_;
  std::shared_ptr<platform::URLTransfer> transfer_;
  boost::asio::steady_timer deadline_;
  bool deadlineArmed_ = false;
  Clock::time_point requested_;
  bool decoded_ = false;
  bool playlist_ = false;
  bool full_ = false;
  bool done_ = false;
  int status_ = 0;
  std::string body_;  // a playlist's
};

}  // namespace

void UpstreamForward::start(std::shared_ptr<platform::HttpExchange> exchange, std::string url,
                            const platform::URLRequest& request) {
  std::make_shared<Forward>(std::move(exchange), std::move(url))->start(request);
}

void UpstreamForward::setPlaylistTimeout(std::chrono::seconds timeout) {
  gPlaylistSeconds.store(timeout.count());
}

}  // namespace vexari::media_proxy
