// UpstreamForward: one player's request forwarded upstream, on the event loop of the player's
// connection. The answer streams to the player with back-pressure both ways; a playlist is read
// whole instead (within kMaxPlaylistBytes, a budget shared by every playlist being read, and a
// deadline), rewritten so that its addresses lead back through the proxy, and answered. A
// playlist that cannot be answered is a 502. Every answer, and every request that no origin
// answered, posts the proxy's received-headers notification first. Forwarding stops, and
// fetches nothing more, when its player goes away.
//
// Also here: the answers and log lines the proxy's handler shares with forwarding.
//
// Threads: start() on the loop of the exchange's connection; setPlaylistTimeout from any.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/http_server/http_server.h"
#include "platform/net/header_fields.h"
#include "platform/net/url_loading.h"

namespace vexari::media_proxy {

class UpstreamForward {
 public:
  // The largest playlist read (decoded); a larger one is answered 502.
  static constexpr std::size_t kMaxPlaylistBytes = 4u << 20;

  // Forwards `request` (for `url`) and answers the player on `exchange`.
  static void start(std::shared_ptr<platform::HttpExchange> exchange, std::string url,
                    const platform::URLRequest& request);
  // How long a playlist may take to arrive whole (20 s unless set).
  static void setPlaylistTimeout(std::chrono::seconds timeout);
};

// A log line naming the request's address (control characters made printable).
void logRequest(const std::string& url, const std::string& what);
// A plain-text answer of one line.
void answerPlain(platform::HttpExchange& exchange, int status, const std::string& line);
// An answer without a body.
void answerEmpty(platform::HttpExchange& exchange, int status);
// The received-headers notification for `url`: the upstream header fields, or none when no
// origin answered. Observers run on the calling thread, before the first byte of the answer.
void postReceivedHeaders(const std::string& url, const platform::HeaderFields* upstream);

}  // namespace vexari::media_proxy
