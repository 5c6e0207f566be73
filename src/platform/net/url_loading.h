// URL loading over libcurl: GET with header fields, redirects followed by the one redirect
// rule (redirect_policy.h), content decoded (gzip, deflate, br), TLS peers checked against the
// certificates of certificate_trust.h. Only http and https are allowed, also as redirect
// targets. A header field whose name or value holds CR or LF is never sent.
//
// Two forms share the request below:
// - sendSynchronousRequest (here): the whole answer at once, under one total time-out.
//   Threads: any thread; each thread keeps its own connection cache.
// - URLTransfer (url_transfer.h): on an event loop, the head first, then the body as it
//   arrives, with back-pressure.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/status.h"
#include "platform/net/header_fields.h"
#include "platform/net/redirect_policy.h"

namespace vexari::platform {

struct URLRequest {
  std::string url;
  HeaderFields headers;
  std::chrono::milliseconds timeout{30000};  // sendSynchronousRequest: the whole load, redirects included
  std::size_t maxBodyBytes = 256u << 20;     // a larger body fails sendSynchronousRequest
  RedirectPolicy redirects = RedirectPolicy::Any;
  // URLTransfer only: time allowed to connect, and time without a single byte arriving (while
  // waiting for the response or during its body) after which the load fails.
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::seconds stallTimeout{20};
  // URLTransfer only: fields for one hop, added to `headers` before the hop is sent, given the
  // hop's address and whether it is on the origin (scheme, host and port) of `url`. For what
  // must go only to the address it was made for (a token made from that address) or only to
  // the first origin (credentials).
  std::function<void(const std::string& address, bool sameOrigin, HeaderFields& fields)> hopHeaders;
  // URLTransfer only: how the body's content coding is handled. Unset: no coding is offered
  // and the body arrives as the origin sent it (a Content-Encoding it sends anyway stays in the
  // header fields), so the bytes held for a slow receiver never outgrow what arrived. Set:
  // every coding libcurl decodes is offered and the body is decoded as it arrives, in
  // libcurl's steps; such a transfer is never paused (a paused transfer would keep all that one
  // read decodes to), and a receiver that refuses its bytes ends it (Status::tooLarge).
  std::optional<std::size_t> decodedBodyLimit;
};

struct URLResponse {
  long statusCode = 0;
  HeaderFields headers;  // of the final response, after redirects
  std::string body;
  std::string url;  // the final address
};

// The response (whatever its status code), or why none arrived: libcurl's reason ("Couldn't
// connect to server"), "response body larger than <n> bytes", a refused redirect ("refused a
// redirect to another host (<address>)"), "timed out following redirects".
Result<URLResponse> sendSynchronousRequest(const URLRequest& request);

}  // namespace vexari::platform
