// URLTransfer: an upstream load on an EventLoop, driven by libcurl's multi interface through
// its socket and timer callbacks, so that a loop runs any number of loads at once without a
// thread each. Events come on the loop's thread: the final response's head (after redirects,
// followed here by the request's redirect rule, each hop with its own hopHeaders), then the
// body as it arrives, then the end. A body the receiver cannot take yet is held back by
// libcurl (the transfer pauses, and the same bytes come again on resume()): a slow receiver
// slows its transfer down instead of having its body buffered.
//
// The request is a URLRequest (url_loading.h): connect and stall time-outs, header fields,
// hopHeaders, the redirect rule and decodedBodyLimit apply (its `timeout` does not: the owner
// of a transfer ends it with cancel(), when it wants to, on its own deadline).
//
// CurlDriver: the multi handle of one loop (connections to an origin are reused by later
// transfers of that loop), its sockets watched by the loop, its timer a loop timer, and a
// check once a second of every transfer's stall time-out.
//
// Threads: everything on the loop's thread, start() included.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/status.h"
#include "platform/net/header_fields.h"
#include "platform/net/redirect_policy.h"
#include "platform/net/url_loading.h"

namespace vexari::platform {

class EventLoop;

class URLTransfer : public std::enable_shared_from_this<URLTransfer> {
 public:
  struct Events {
    // The final response's head arrived (status(), headers(), url() are set).
    std::function<void()> onResponse;
    // Body bytes; answering false pauses the transfer until resume(), and the same bytes come
    // again then.
    std::function<bool(std::string_view data)> onData;
    // The end: OK when the body ended as the response framed it; otherwise why not (no
    // response: a refused or timed-out connection, an address that does not parse, a refused
    // redirect; or a body cut short or stalled; Status::tooLarge past decodedBodyLimit).
    // Comes once, and nothing comes after it.
    std::function<void(Status)> onEnd;
  };

  // Starts the load on `loop` (the calling thread's). Refusals that need no network (a scheme
  // other than http or https) end it at once, still through onEnd, on a later turn of the loop.
  static std::shared_ptr<URLTransfer> start(EventLoop& loop, const URLRequest& request, Events events);

  long status() const { return status_; }
  const HeaderFields& headers() const { return headers_; }
  const std::string& url() const { return chain_.current(); }
  // The body's length when the response announced it and it arrives as sent; nothing
  // otherwise.
  std::optional<std::uint64_t> bodyLength() const { return bodyLength_; }

  // Continues a transfer that onData paused.
  void resume();
  // Ends the transfer: no further events, the connection is closed or given back.
  void cancel();

  URLTransfer(const URLTransfer&) = delete;
  URLTransfer& operator=(const URLTransfer&) = delete;
  ~URLTransfer();

 private:
  friend class CurlDriver;
  URLTransfer(EventLoop& loop, const URLRequest& request, Events events);

  Status beginHop();
  void finishHop(CURLcode result);
  void end(Status status);
  void detach();
  Status failure(CURLcode result) const;
  static size_t onHeader(char* data, size_t size, size_t count, void* user);
  static size_t onBody(char* data, size_t size, size_t count, void* user);

  EventLoop& loop_;
  URLRequest request_;
  Events events_;
  RedirectChain chain_;
  CURL* easy_ = nullptr;
  std::unique_ptr<class CurlHeaderList> requestHeaders_;
  char detail_[CURL_ERROR_SIZE] = {};
  long status_ = 0;
  HeaderFields headers_;
  bool headersDone_ = false;
  bool redirecting_ = false;
  bool paused_ = false;
  bool overLimit_ = false;
  bool stalled_ = false;
  bool ended_ = false;
  std::optional<std::uint64_t> bodyLength_;
  std::chrono::steady_clock::time_point lastByte_;
};

}  // namespace vexari::platform
