/*
 * Runs HTTP and HTTPS transfers through libcurl's multi interface on an event loop. CurlDriver,
 * one per loop, owns the multi handle and turns libcurl's socket and timer callbacks into Asio
 * waits. It feeds readiness back with curl_multi_socket_action, collects finished handles, keeps a
 * pool of reset easy handles, and ticks once a second to fail stalled transfers. A URLTransfer
 * drives one request as a series of hops: each hop resets and configures the easy handle and adds
 * it to the multi handle, and on completion the transfer either follows a redirect with a fresh
 * hop or ends. The owner hears of results through Events: onResponse after the final head, onData
 * for each body piece, and onEnd once; cancel ends the transfer without onEnd.
 */
#include "platform/http_server/url_transfer.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/http_server/curl_driver.h"
#include "platform/http_server/event_loop.h"
#include "platform/net/curl_share.h"
#include "platform/net/curl_support.h"
#include "platform/net/url.h"

namespace vexari::platform {
namespace {

using Clock = std::chrono::steady_clock;

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Easy handles a loop keeps for later transfers.
constexpr std::size_t kMaxIdleHandles = 16;

}  // namespace

// ---------------------------------------------------------------- the loop's multi handle

struct CurlDriver::Watch {
  explicit Watch(boost::asio::io_context& context, curl_socket_t fd) : descriptor(context, fd), fd(fd) {}
  boost::asio::posix::stream_descriptor descriptor;  // libcurl's socket, never closed here
  curl_socket_t fd;
  // The CURL_POLL_* mask that libcurl last asked for on this socket.
  int what = 0;
  // reading and writing mark a wait in flight, so arm never starts a second wait of the same kind.
  bool reading = false;
  bool writing = false;
  // Set to false when libcurl drops the socket; pending wait handlers check it and do nothing.
  bool alive = true;
};

CurlDriver::CurlDriver(boost::asio::io_context& context) : context_(context), timer_(context), ticker_(context) {
  initialiseCurl();
  multi_ = curl_multi_init();
  // Both callbacks get this driver as their user pointer, so the driver must stay at the same
  // address while the multi handle is in use.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlDriver::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlDriver::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CURL* CurlDriver::take() {
  // The most recently returned handle is reused first. curl_easy_init may return null, which
  // start() reports as a refusal.
  if (!idle_.empty()) {
    CURL* easy = idle_.back();
    idle_.pop_back();
    return easy;
  }
  return curl_easy_init();
}

void CurlDriver::give(CURL* easy) {
  // At most kMaxIdleHandles (16) handles stay pooled, reset to default options; any beyond that
  // are cleaned up.
  if (idle_.size() < kMaxIdleHandles) {
    curl_easy_reset(easy);
    idle_.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

bool CurlDriver::add(const std::shared_ptr<URLTransfer>& transfer) {
  // If adding fails, the transfer is neither tracked nor checked for stalls.
  if (curl_multi_add_handle(multi_, transfer->easy_) != CURLM_OK) return false;
  // running_ holds a shared pointer, which keeps the transfer alive while its handle is in the
  // multi handle.
  running_.insert(transfer);
  // The ticker runs only while some transfer runs; tick() clears ticking_ once running_ is empty.
  if (!ticking_) {
    ticking_ = true;
    tick();
  }
  return true;
}

void CurlDriver::remove(const std::shared_ptr<URLTransfer>& transfer) {
  curl_multi_remove_handle(multi_, transfer->easy_);
  running_.erase(transfer);
}

int CurlDriver::onSocket(CURL*, curl_socket_t socket, int what, void* user, void*) {
  auto* self = static_cast<CurlDriver*>(user);
  auto found = self->watches_.find(socket);
  if (what == CURL_POLL_REMOVE) {
    if (found != self->watches_.end()) {
      // libcurl closes the socket itself, after this: it is only released here.
      found->second->alive = false;
      boost::system::error_code ignored;
      // Cancelling makes pending waits complete with an error. release() gives up the descriptor,
      // so destroying the Watch does not close libcurl's socket.
      found->second->descriptor.cancel(ignored);
      found->second->descriptor.release();
      self->watches_.erase(found);
    }
    return 0;
  }
  if (found == self->watches_.end()) {
    // A socket seen for the first time gets a Watch keyed by its descriptor.
    found = self->watches_.emplace(socket, std::make_shared<Watch>(self->context_, socket)).first;
  }
  // The mask is replaced, and arm starts waits only for the kinds that are not already in flight.
  found->second->what = what;
  self->arm(found->second);
  return 0;
}

void CurlDriver::arm(const std::shared_ptr<Watch>& watch) {
  using boost::asio::posix::stream_descriptor;
  if ((watch->what & CURL_POLL_IN) && !watch->reading) {
    watch->reading = true;
    // The handler holds the Watch, so the Watch outlives its removal from watches_.
    watch->descriptor.async_wait(stream_descriptor::wait_read, [this, watch](const boost::system::error_code& ec) {
      watch->reading = false;
      if (ec || !watch->alive) return;
      act(watch->fd, CURL_CSELECT_IN);
      // act may have removed the socket through onSocket, so the wait is renewed only if the
      // socket is still alive.
      if (watch->alive) arm(watch);
    });
  }
  if ((watch->what & CURL_POLL_OUT) && !watch->writing) {
    watch->writing = true;
    watch->descriptor.async_wait(stream_descriptor::wait_write, [this, watch](const boost::system::error_code& ec) {
      watch->writing = false;
      if (ec || !watch->alive) return;
      act(watch->fd, CURL_CSELECT_OUT);
      if (watch->alive) arm(watch);
    });
  }
}

int CurlDriver::onTimer(CURLM*, long timeoutMs, void* user) {
  auto* self = static_cast<CurlDriver*>(user);
  // A timeout of -1 means libcurl wants no timer, so any pending wait is cancelled.
  if (timeoutMs < 0) {
    self->timer_.cancel();
    return 0;
  }
  // Never acted on here: libcurl must not be called back into from its own callback.
  self->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
  self->timer_.async_wait([self](const boost::system::error_code& ec) {
    if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void CurlDriver::act(curl_socket_t socket, int events) {
  int running = 0;
  // running is not used here; finished transfers are read by drain().
  curl_multi_socket_action(multi_, socket, events, &running);
  drain();
}

void CurlDriver::drain() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    URLTransfer* raw = nullptr;
    // CURLINFO_PRIVATE returns the URLTransfer pointer that beginHop stored.
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
    const CURLcode result = message->data.result;
    // A done message for a handle that is not in running_ is skipped, so a raw pointer is used
    // only while its transfer is still tracked.
    const auto it = std::find_if(running_.begin(), running_.end(), [raw](const auto& t) { return t.get() == raw; });
    if (it == running_.end()) continue;
    // The copy keeps the transfer alive through finishHop, which erases it from running_.
    std::shared_ptr<URLTransfer> transfer = *it;
    transfer->finishHop(result);
  }
}

// Once a second while transfers run: those that received nothing for their stall time-out
// (a paused transfer waits for its receiver, which is no stall) fail.
void CurlDriver::tick() {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<URLTransfer>> stalled;
  for (const auto& t : running_) {
    if (!t->paused_ &&
        now - t->lastByte_ > std::max<Clock::duration>(std::chrono::seconds(1), t->request_.stallTimeout)) {
      stalled.push_back(t);
    }
  }
  // Transfers are ended after the scan, because end() removes them from running_, which would
  // break the iteration above.
  for (const auto& t : stalled) {
    // stalled_ makes failure() report a time-out instead of libcurl's code.
    t->stalled_ = true;
    t->end(t->failure(CURLE_OPERATION_TIMEDOUT));
  }
  // Ticking stops when nothing runs, and the next add() starts it again.
  if (running_.empty()) {
    ticking_ = false;
    return;
  }
  ticker_.expires_after(std::chrono::seconds(1));
  ticker_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) tick();
  });
}

// ---------------------------------------------------------------- one transfer

URLTransfer::URLTransfer(EventLoop& loop, const URLRequest& request, Events events)
    : loop_(loop), request_(request), events_(std::move(events)), chain_(request.redirects, request.url) {}

URLTransfer::~URLTransfer() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);  // only when the loop could not take it back
}

std::shared_ptr<URLTransfer> URLTransfer::start(EventLoop& loop, const URLRequest& request, Events events) {
  std::shared_ptr<URLTransfer> transfer(new URLTransfer(loop, request, std::move(events)));
  Status refused;
  const std::optional<std::string> scheme = URL::schemeOf(request.url);
  // A URL without a scheme yields nullopt, which also fails this test.
  if (scheme != "http" && scheme != "https") {
    refused = Status::invalidArgument("not an http or https address: " + request.url);
  } else if ((transfer->easy_ = loop.curl().take()) == nullptr) {
    refused = Status::unavailable("cannot initialise libcurl");
  } else {
    refused = transfer->beginHop();
  }
  if (!refused.ok()) {
    // The refusal is posted, so onEnd never runs before start() has returned the transfer to its
    // caller.
    boost::asio::post(loop.context(), [transfer, refused] { transfer->end(refused); });
  }
  return transfer;
}

Status URLTransfer::beginHop() {
  CURL* easy = easy_;
  curl_easy_reset(easy);  // options only; the multi handle keeps the connections
  // drain() maps finished easy handles back to this transfer through this pointer.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_URL, chain_.current().c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, curlShare());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, to check each target
  if (request_.decodedBodyLimit) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // all it decodes
  // Without a decode limit, bodies pass through still encoded, and libcurl adds no Accept-Encoding
  // of its own.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, request_.decodedBodyLimit ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.connectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 32L * 1024);
  // Keeps libcurl from using signals for its time-outs in this multi-threaded process.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  HeaderFields fields = request_.headers;
  if (request_.hopHeaders) {
    const bool first = chain_.current() == request_.url;  // the address asked for: its own origin
    // hopHeaders may edit the fields for each hop; it is told whether the hop's target shares the
    // origin of the address first asked for.
    request_.hopHeaders(chain_.current(), first || sameOrigin(request_.url, chain_.current()), fields);
  }
  // libcurl uses the list by pointer, so the list lives in a member until the next hop or until
  // detach.
  requestHeaders_ = std::make_unique<CurlHeaderList>(fields);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders_->get());
  // The buffer is cleared so that failure() never reports a message left over from an earlier hop.
  detail_[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail_);
  trustCertificates(easy);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &URLTransfer::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &URLTransfer::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  // Per-hop state is reset here. headersDone_ is not, because a new hop only follows a redirect,
  // which never sets it.
  status_ = 0;
  headers_.clear();
  redirecting_ = false;
  // The stall clock restarts with each hop.
  lastByte_ = Clock::now();
  // If this fails, the caller ends the transfer with the returned status.
  if (!loop_.curl().add(shared_from_this())) return Status::unavailable("cannot start the transfer");
  return Status();
}

size_t URLTransfer::onHeader(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<URLTransfer*>(user);
  const size_t n = size * count;
  self->lastByte_ = Clock::now();
  // Returning fewer bytes than were given makes libcurl abort the transfer; this is how an ended
  // transfer stops.
  if (self->ended_) return 0;
  // Header lines accumulate in headers_ until the blank line that ends the head.
  if (readHeaderLine(std::string_view(data, n), self->headers_) != HeaderLine::kEnd) return n;
  long status = 0;
  curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return n;  // an interim response; the real one follows
  self->status_ = status;
  // A redirect is followed only when it carries a Location field; without one it is treated as the
  // final response.
  if (isRedirectStatus(status) && self->headers_.value("Location")) {
    self->redirecting_ = true;  // libcurl resolves the target once the hop has ended
    return n;
  }
  self->headersDone_ = true;
  const auto coding = self->headers_.value("Content-Encoding");
  // When libcurl decodes the body, Content-Length counts the encoded bytes and is not kept. For
  // example, Content-Encoding gzip with a decode limit leaves bodyLength_ unset, while "identity"
  // or no field keeps the length.
  const bool decoded = self->request_.decodedBodyLimit && coding && !coding->empty() && *coding != "identity";
  curl_off_t length = -1;
  // A Transfer-Encoding field, or a length that libcurl does not know (-1), leaves bodyLength_
  // unset.
  if (!decoded && !self->headers_.value("Transfer-Encoding") &&
      curl_easy_getinfo(self->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    self->bodyLength_ = static_cast<std::uint64_t>(length);
  }
  if (self->events_.onResponse) self->events_.onResponse();
  // onResponse may have ended or cancelled the transfer, in which case returning 0 stops libcurl.
  return self->ended_ ? 0 : n;
}

size_t URLTransfer::onBody(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<URLTransfer*>(user);
  const size_t n = size * count;
  self->lastByte_ = Clock::now();
  if (self->redirecting_) return n;  // the body of a redirect is of no use
  // An ended transfer, or one with no receiver, aborts the hop by taking nothing.
  if (self->ended_ || !self->events_.onData) return 0;
  if (self->events_.onData(std::string_view(data, n))) return n;
  if (self->request_.decodedBodyLimit) {
    // A decoded body is never paused: libcurl would keep all the rest of this read decodes to.
    self->overLimit_ = true;
    // failure() then reports tooLarge, whatever code libcurl gives for the abort.
    return 0;
  }
  // paused_ keeps tick() from counting the wait as a stall until resume() is called.
  self->paused_ = true;
  return CURL_WRITEFUNC_PAUSE;  // the same bytes come again once resumed
}

void URLTransfer::finishHop(CURLcode result) {
  // The handle is removed first, so a redirect hop can add the same handle again.
  loop_.curl().remove(shared_from_this());
  // A cancelled transfer does nothing more here; its detach has already been posted.
  if (ended_) return;
  // A redirect is followed only when the hop finished cleanly and no final head has arrived.
  if (result == CURLE_OK && redirecting_ && !headersDone_) {
    char* target = nullptr;
    // libcurl resolves Location against the current URL and reports the result as
    // CURLINFO_REDIRECT_URL.
    if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr) {
      end(Status::ioError("a redirect without a usable target from " + chain_.current()));
      return;
    }
    const std::string next = target;
    // chain_ decides whether the next target may be followed; if it refuses, the transfer ends
    // with its status.
    if (Status followed = chain_.follow(next); !followed.ok()) {
      end(followed);
      return;
    }
    if (Status begun = beginHop(); !begun.ok()) end(begun);
    return;
  }
  if (!headersDone_) {
    // With no final head, the transfer ends with libcurl's error, or with an ioError when the hop
    // ended cleanly without a head.
    end(result != CURLE_OK ? failure(result) : Status::ioError("no response from " + chain_.current()));
    return;
  }
  end(result == CURLE_OK ? Status() : failure(result));
}

Status URLTransfer::failure(CURLcode result) const {
  // The order matters: a refused body or a stall is reported instead of the code libcurl gives for
  // the abort it caused.
  if (overLimit_) return Status::tooLarge("the body was refused by its receiver or outgrew its limit");
  if (stalled_) {
    return Status::timedOut("no byte arrived for " + std::to_string(request_.stallTimeout.count()) + " s");
  }
  return curlFailure(result, detail_);
}

void URLTransfer::detach() {
  if (easy_ == nullptr) return;
  loop_.curl().remove(shared_from_this());
  // The handle outlives this transfer in the pool, so its pointers to this transfer's header list
  // and error buffer are cleared.
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
  loop_.curl().give(easy_);
  easy_ = nullptr;
}

void URLTransfer::end(Status status) {
  if (ended_) return;
  ended_ = true;
  detach();
  // onEnd is taken out and every event is dropped before onEnd runs, so no other event fires after
  // it and a second end() returns at once.
  auto onEnd = std::move(events_.onEnd);
  events_ = Events{};
  if (onEnd) onEnd(std::move(status));
}

void URLTransfer::resume() {
  // Only a transfer that onBody paused can resume.
  if (!paused_ || ended_) return;
  paused_ = false;
  // The clock is restarted so the time spent paused does not count toward a stall.
  lastByte_ = Clock::now();
  // Never from inside libcurl's own callbacks, where this may be called.
  boost::asio::post(loop_.context(), [self = shared_from_this()] {
    // The transfer may have ended or been cancelled before this runs.
    if (!self->ended_ && self->easy_ != nullptr) {
      curl_easy_pause(self->easy_, CURLPAUSE_CONT);
      // Unpausing can deliver data and finish the transfer at once, so any completions it causes
      // are collected here.
      self->loop_.curl().drain();
    }
  });
}

void URLTransfer::cancel() {
  if (ended_) return;
  // ended_ is set at once, so until the posted detach runs, libcurl's callbacks take no bytes and
  // fire no event; onEnd is never called.
  ended_ = true;
  events_ = Events{};
  // Removing the handle is not allowed inside libcurl's callbacks, where this may be called.
  boost::asio::post(loop_.context(), [self = shared_from_this()] { self->detach(); });
}

}  // namespace vexari::platform
