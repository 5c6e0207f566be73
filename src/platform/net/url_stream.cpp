#include "platform/net/url_stream.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <chrono>

#include "platform/net/curl_loader_pool.h"
#include "platform/net/curl_support.h"
#include "platform/net/url.h"

namespace vexari::platform {
namespace {

using Clock = std::chrono::steady_clock;

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Body bytes kept before readBody is called.
constexpr std::size_t kMaxPendingBytes = 1u << 20;

Status receiverStopped() {
  return Status::cancelled("the receiver stopped the load");
}

}  // namespace

struct URLStream::Private {
  explicit Private(const URLRequest& request) : chain(request.redirects, request.url) {}

  RedirectChain chain;                             // the address of the current hop
  std::unique_ptr<CurlHeaderList> requestHeaders;  // of the current hop
  char detail[CURL_ERROR_SIZE] = {};               // libcurl's words on a failure
  std::unique_ptr<CurlLoader> loader;
  bool attached = false;  // easy handle added to the multi handle

  long status = 0;
  HeaderFields headers;
  bool headersDone = false;  // the final response's header fields are complete
  bool redirecting = false;  // the current hop answered a redirect that will be followed

  bool finished = false;  // the current hop's transfer ended
  CURLcode result = CURLE_OK;

  std::optional<std::uint64_t> bodyLength;
  std::string pending;             // body bytes that arrived before readBody
  bool paused = false;             // by onBody, until readBody
  const BodySink* sink = nullptr;  // set while readBody runs
  bool sinkCancelled = false;
  bool overLimit = false;   // a decoded body outgrew decodedBodyLimit before readBody
  bool timedOut = false;    // past the deadline
  bool abandoned = false;   // the peer of abandonWhenClosed went away
  bool bodyRead = false;
  std::optional<std::size_t> decodedLimit;
  std::optional<Clock::time_point> deadline;
  int watched = -1;  // abandonWhenClosed, until it shows it has not closed
  std::uint64_t delivered = 0;  // body bytes received so far

  // libcurl's low-speed check averages over its last few seconds, so after a burst of bytes
  // a silent origin would hold the load for up to five seconds past the stall time-out; the
  // silence since the last byte is timed here as well.
  Clock::duration stallTimeout{};
  std::optional<Clock::time_point> lastByte;

  ~Private() {
    release();  // an unfinished transfer's connection is closed by libcurl
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* p = static_cast<Private*>(user);
    const size_t n = size * count;
    p->lastByte = Clock::now();
    if (readHeaderLine(std::string_view(data, n), p->headers) != HeaderLine::kEnd) return n;
    long status = 0;
    curl_easy_getinfo(p->loader->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return n;  // an interim response; the real one follows
    p->status = status;
    // libcurl resolves the target only once the transfer ends; open() reads it then.
    if (isRedirectStatus(status) && p->headers.value("Location")) {
      p->redirecting = true;
    } else {
      p->headersDone = true;
      p->bodyLength = p->announcedLength();
    }
    return n;
  }

  // The Content-Length of the final response when the body arrives as sent.
  std::optional<std::uint64_t> announcedLength() const {
    const auto coding = headers.value("Content-Encoding");
    if (decodedLimit && coding && !coding->empty() && *coding != "identity") {
      return std::nullopt;  // libcurl decodes it: the length counts the coded bytes
    }
    if (headers.value("Transfer-Encoding")) return std::nullopt;
    curl_off_t length = -1;
    if (curl_easy_getinfo(loader->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
  }

  // Hands the handles back to the pool as soon as the body is complete, so that the next
  // load reuses the connection even while this stream's owner is still finishing up.
  void release() {
    if (!loader) return;
    detach();
    curl_easy_setopt(loader->easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(loader->easy, CURLOPT_ERRORBUFFER, nullptr);
    CurlLoaderPool::instance().give(std::move(loader));
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* p = static_cast<Private*>(user);
    const size_t n = size * count;
    p->lastByte = Clock::now();
    if (p->redirecting) return n;  // the body of a redirect is of no use
    p->delivered += n;
    // Before readBody, and for the last chunk of a body of known length: kept until the
    // transfer has ended and the handles are back in the pool, so that whoever the bytes
    // reach finds the connection free for the next load.
    if (p->sink == nullptr || (p->bodyLength && p->delivered == *p->bodyLength)) {
      // A decoded body is never paused: libcurl would keep all that the rest of this read
      // decodes to. It is held up to its limit instead.
      if (p->sink == nullptr && p->decodedLimit && p->pending.size() + n > *p->decodedLimit) {
        p->overLimit = true;
        return 0;  // stops the transfer
      }
      // Held back at most kMaxPendingBytes of bytes as they arrived; the transfer waits,
      // paused, for readBody.
      if (p->sink == nullptr && !p->decodedLimit && p->pending.size() + n > kMaxPendingBytes) {
        p->delivered -= n;
        p->paused = true;
        return CURL_WRITEFUNC_PAUSE;  // the same bytes come again once resumed
      }
      p->pending.append(data, n);
      return n;
    }
    const bool accepted = (*p->sink)(data, n);
    p->lastByte = Clock::now();  // time spent by a slow receiver is no stall
    if (!accepted) {
      p->sinkCancelled = true;
      return 0;  // stops the transfer
    }
    return n;
  }

  // Prepares the easy handle for one hop and adds it to the multi handle.
  Status begin(const URLRequest& request) {
    CURL* easy = loader->easy;
    curl_easy_reset(easy);  // options only; the multi handle keeps the connections
    curl_easy_setopt(easy, CURLOPT_URL, chain.current().c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, CurlLoaderPool::share());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, to check each target
    if (request.decodedBodyLimit) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // all it decodes
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, request.decodedBodyLimit ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<long long>(1, request.stallTimeout.count())));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    HeaderFields fields = request.headers;
    if (request.hopHeaders) request.hopHeaders(chain.current(), sameOrigin(request.url, chain.current()), fields);
    requestHeaders = std::make_unique<CurlHeaderList>(fields);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders->get());
    detail[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
    trustCertificates(easy);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Private::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Private::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    stallTimeout = std::max<Clock::duration>(std::chrono::seconds(1), request.stallTimeout);
    lastByte.reset();
    status = 0;
    headers.clear();
    redirecting = false;
    finished = false;
    result = CURLE_OK;
    if (curl_multi_add_handle(loader->multi, easy) != CURLM_OK) return Status::unavailable("cannot start the transfer");
    attached = true;
    return Status();
  }

  // Runs the transfer until `done()` holds or the hop's transfer ends.
  template <typename Done>
  void pump(Done done) {
    while (!finished && !done()) {
      int running = 0;
      const CURLMcode rc = curl_multi_perform(loader->multi, &running);
      if (rc != CURLM_OK) {
        finished = true;
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(loader->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (finished || done()) break;
      int waitMs = 1000;
      if (deadline) {
        const auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
          timedOut = true;
          finished = true;
          result = CURLE_OPERATION_TIMEDOUT;
          break;
        }
        waitMs = static_cast<int>(
            std::min<long long>(waitMs, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      }
      if (lastByte) {
        const auto left = *lastByte + stallTimeout - Clock::now();
        if (left <= Clock::duration::zero()) {
          finished = true;
          result = CURLE_OPERATION_TIMEDOUT;
          break;
        }
        waitMs =
            static_cast<int>(std::min<long long>(waitMs, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      }
      curl_waitfd peer{watched, CURL_WAIT_POLLIN, 0};
      curl_multi_poll(loader->multi, watched >= 0 ? &peer : nullptr, watched >= 0 ? 1 : 0, waitMs, nullptr);
      if (watched >= 0 && peer.revents != 0) {
        // Readable: the peer closed (or reset), or sent its next request early; only the
        // first ends the load, and the second is not watched again (it would wake every poll).
        char byte;
        const ssize_t got = ::recv(watched, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          abandoned = true;
          finished = true;
          result = CURLE_ABORTED_BY_CALLBACK;
          break;
        }
        watched = -1;
      }
    }
  }

  // Why the transfer failed.
  Status failure() const {
    if (overLimit) {
      return Status::tooLarge("the body decodes to more than " + std::to_string(*decodedLimit) + " bytes");
    }
    if (timedOut) return Status::timedOut("the load did not end by its deadline");
    if (abandoned) return Status::cancelled("the receiver went away");
    return curlFailure(result, detail);
  }

  void detach() {
    if (attached) curl_multi_remove_handle(loader->multi, loader->easy);
    attached = false;
  }
};

URLStream::URLStream(std::unique_ptr<Private> p) : p_(std::move(p)) {}
URLStream::~URLStream() = default;

Result<std::unique_ptr<URLStream>> URLStream::open(const URLRequest& request) {
  const std::optional<std::string> scheme = URL::schemeOf(request.url);
  if (scheme != "http" && scheme != "https") {
    return Status::invalidArgument("not an http or https address: " + request.url);
  }
  auto p = std::make_unique<Private>(request);
  p->decodedLimit = request.decodedBodyLimit;
  p->deadline = request.deadline;
  p->watched = request.abandonWhenClosed;
  p->loader = CurlLoaderPool::instance().take();
  if (!p->loader) return Status::unavailable("cannot initialise libcurl");
  for (;;) {
    if (Status started = p->begin(request); !started.ok()) return started;
    p->pump([&] { return p->headersDone; });
    if (p->headersDone) return std::unique_ptr<URLStream>(new URLStream(std::move(p)));
    if (!p->finished || p->result != CURLE_OK || !p->redirecting) {
      if (p->result != CURLE_OK) return p->failure();
      return Status::ioError("no response from " + p->chain.current());
    }
    char* target = nullptr;
    if (curl_easy_getinfo(p->loader->easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr) {
      return Status::ioError("a redirect without a usable target from " + p->chain.current());
    }
    const std::string next = target;
    p->detach();
    // The redirect's transfer ended; follow it if the rule allows.
    if (Status followed = p->chain.follow(next); !followed.ok()) return followed;
  }
}

long URLStream::statusCode() const {
  return p_->status;
}
const HeaderFields& URLStream::headers() const {
  return p_->headers;
}
const std::string& URLStream::url() const {
  return p_->chain.current();
}

std::optional<std::uint64_t> URLStream::bodyLength() const {
  return p_->bodyLength;
}

void URLStream::limitBodyRead(std::optional<std::chrono::steady_clock::time_point> deadline, int abandonWhenClosed) {
  p_->deadline = deadline;
  p_->watched = abandonWhenClosed;
}

Status URLStream::readBody(const BodySink& sink) {
  if (p_->bodyRead) return Status::invalidArgument("the body was already read");
  p_->bodyRead = true;
  const auto flush = [&] {
    if (p_->pending.empty()) return true;
    std::string bytes;
    bytes.swap(p_->pending);
    return sink(bytes.data(), bytes.size());
  };
  if (!p_->finished && !flush()) return receiverStopped();
  p_->sink = &sink;
  if (p_->paused) {
    p_->paused = false;
    curl_easy_pause(p_->loader->easy, CURLPAUSE_CONT);  // may hand held bytes to the sink at once
  }
  p_->pump([] { return false; });
  p_->sink = nullptr;
  if (p_->result != CURLE_OK) return p_->sinkCancelled ? receiverStopped() : p_->failure();
  p_->release();
  if (!flush()) return receiverStopped();
  return Status();
}

}  // namespace vexari::platform
