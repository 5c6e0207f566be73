// RequestGuard: the media proxy's checks of a request before anything is fetched.
//
// Two kinds, told apart because only the second is the proxy's own business with the address:
// - requests not addressed to the proxy at all: a Host other than localhost, 127.0.0.1 or
//   [::1] on the proxy's port (a page of another site whose name was rebound to this
//   machine), and requests a browser page makes (an Origin field, a Sec-Fetch-Site other than
//   "none", a cors/no-cors/navigate/websocket Sec-Fetch-Mode without a Sec-Fetch-Site of
//   "none"); native players send none of these. 421 and 403; nothing is reported.
// - upstream addresses the proxy will not fetch: 508 for a request that carries the proxy's
//   own token header or an address that leads back to the proxy, 400 for an address with a
//   NUL or a scheme other than http and https, 503 when tokens cannot be made.
//
// Values; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/http_server/http_server.h"
#include "platform/net/url.h"

namespace vexari::media_proxy {

struct Refusal {
  int status;
  std::string reason;  // one line for the answer's body
};

class RequestGuard {
 public:
  // Why `request` is not the proxy's to answer, or nothing. A Host without a port is taken for
  // the proxy's own: a browser writes the port of any address not on port 80.
  static std::optional<Refusal> notAddressedToProxy(const platform::HttpRequest& request);

  // Why the proxy will not fetch `upstream` for `request`, or nothing.
  static std::optional<Refusal> unusableAddress(const platform::HttpRequest& request, const std::string& upstream);

  // True when libcurl, fetching `url`, connects to this proxy: the proxy's port (given or the
  // scheme's default) and a host that reaches its listeners, in any spelling the URL reader
  // takes: "localhost" and the names under ".localhost" (libcurl resolves those itself),
  // 127.0.0.1 and 0.0.0.0 (also as 127.1, 0x7f.1, 2130706433, ...), ::1 and :: (also as
  // 0:0::1, ...), and their IPv4-mapped IPv6 forms.
  static bool pointsAtProxy(const platform::URL& url);
};

}  // namespace vexari::media_proxy
