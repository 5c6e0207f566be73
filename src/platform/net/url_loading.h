// URL loading over libcurl: GET with header fields, redirects followed (all of them, or for
// code only those to the same host without leaving https), content decoded (gzip, deflate,
// br). Only http and https are allowed, also as redirect targets. A header field whose name
// or value holds CR or LF is never sent.
//
// Two forms:
// - sendSynchronousRequest: the whole answer at once, under one total time-out. Threads: any
//   thread; each thread keeps its own connection cache.
// - URLStream: status and header fields first, then the body as it arrives, under a connect
//   time-out and a stall time-out (no total time-out, so a long body may take as long as it
//   needs while bytes keep coming). A redirect from https to http is not followed. Threads:
//   any thread; one stream is used by one thread at a time. Streams draw their libcurl
//   handles from a process-wide pool, so a connection to an origin is reused by later
//   streams on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexari::platform {

// ASCII letters compared without regard to case, as HTTP compares header field names.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Header fields in arrival order, looked up without regard to letter case.
class HeaderFields {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  std::optional<std::string> value(std::string_view name) const;  // the first field of that name
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }
  void clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Which redirects a load follows (up to 10 in either case).
enum class RedirectPolicy {
  Any,             // to any http or https address
  SameHostSecure,  // only to the same host (ports may differ), never from https to http:
                   // for code that will be run; any other redirect fails the load
};

struct URLRequest {
  std::string url;
  HeaderFields headers;
  std::chrono::milliseconds timeout{30000};  // sendSynchronousRequest: the whole load, redirects included
  std::size_t maxBodyBytes = 256u << 20;     // a larger body fails sendSynchronousRequest
  RedirectPolicy redirects = RedirectPolicy::Any;  // sendSynchronousRequest only
  // URLStream only: time allowed to connect, and time without a single byte arriving (while
  // waiting for the response or during its body) after which the load fails.
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::seconds stallTimeout{20};
};

struct URLResponse {
  long statusCode = 0;
  HeaderFields headers;  // of the final response, after redirects
  std::string body;
  std::string url;  // the final address
};

// Empty when `policy` lets a load of `from` follow a redirect to `to`; otherwise why not
// ("a redirect to another host (...)").
std::string redirectRefusal(RedirectPolicy policy, const std::string& from, const std::string& to);

// The response (whatever its status code), or nothing with the reason in `error`.
std::optional<URLResponse> sendSynchronousRequest(const URLRequest& request, std::string* error = nullptr);

// A streaming load. open() runs the exchange until the header fields of the final response
// (after redirects) have arrived; readBody() then hands the body over as it arrives.
class URLStream {
 public:
  // Receives body bytes; answering false cancels the load.
  using BodySink = std::function<bool(const char* data, std::size_t size)>;

  // The stream positioned after the final response's header fields (whatever its status
  // code), or nothing with the reason in `error` when no response arrived: a refused or
  // timed-out connection, an address that does not parse, a scheme other than http or https,
  // a refused redirect, a stall before the header fields.
  static std::unique_ptr<URLStream> open(const URLRequest& request, std::string* error = nullptr);
  ~URLStream();
  URLStream(const URLStream&) = delete;
  URLStream& operator=(const URLStream&) = delete;

  long statusCode() const;
  const HeaderFields& headers() const;  // of the final response
  const std::string& url() const;       // the final address
  // The body's length when the response announced it and it reaches readBody as sent (no
  // content coding to undo); nothing otherwise.
  std::optional<std::uint64_t> bodyLength() const;

  // Hands the whole body to `sink`, chunk by chunk as it arrives. True when the body ended
  // as the response framed it; false with the reason in `error` when the origin cut it short,
  // stalled, or `sink` cancelled. Call it once; a second call answers false.
  bool readBody(const BodySink& sink, std::string* error = nullptr);

 private:
  struct Private;
  explicit URLStream(std::unique_ptr<Private> p);
  std::unique_ptr<Private> p_;
};

}  // namespace vexari::platform
