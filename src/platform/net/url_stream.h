// URLStream: a streaming load over libcurl. Status and header fields first, then the body as
// it arrives, under a connect time-out and a stall time-out (no total time-out, so a long
// body may take as long as it needs while bytes keep coming). Redirects follow the request's
// redirect rule (redirect_policy.h), as for sendSynchronousRequest.
//
// Threads: any thread; one stream is used by one thread at a time. Streams draw their libcurl
// handles from a process-wide pool (curl_loader_pool.h), so a connection to an origin is
// reused by later streams on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/status.h"
#include "platform/net/header_fields.h"
#include "platform/net/url_loading.h"

namespace vexari::platform {

// open() runs the exchange until the header fields of the final response (after redirects)
// have arrived; readBody() then hands the body over as it arrives.
class URLStream {
 public:
  // Receives body bytes; answering false cancels the load.
  using BodySink = std::function<bool(const char* data, std::size_t size)>;

  // The stream positioned after the final response's header fields (whatever its status
  // code), or why no response arrived: a refused or timed-out connection, an address that
  // does not parse, a scheme other than http or https, a refused redirect, a stall before the
  // header fields.
  static Result<std::unique_ptr<URLStream>> open(const URLRequest& request);
  ~URLStream();
  URLStream(const URLStream&) = delete;
  URLStream& operator=(const URLStream&) = delete;

  long statusCode() const;
  const HeaderFields& headers() const;  // of the final response
  const std::string& url() const;       // the final address
  // The body's length when the response announced it and it reaches readBody as sent (no
  // content coding to undo); nothing otherwise.
  std::optional<std::uint64_t> bodyLength() const;

  // The deadline and the watched socket of the load from now on (URLRequest's `deadline` and
  // `abandonWhenClosed`), for a body found to need them only once its header fields arrived.
  void limitBodyRead(std::optional<std::chrono::steady_clock::time_point> deadline, int abandonWhenClosed);

  // Hands the whole body to `sink`, chunk by chunk as it arrives. OK when the body ended as
  // the response framed it; otherwise why not: the origin cut it short or stalled, or `sink`
  // cancelled ("the receiver stopped the load"). Call it once; a second call fails.
  Status readBody(const BodySink& sink);

 private:
  struct Private;
  explicit URLStream(std::unique_ptr<Private> p);
  std::unique_ptr<Private> p_;
};

}  // namespace vexari::platform
