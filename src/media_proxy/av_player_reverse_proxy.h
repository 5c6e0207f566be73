// AVPlayerReverseProxy: the process-wide reverse proxy on port 8998 through which the media
// player fetches protected HLS media. The player is handed "http://localhost:8998/" followed
// by the real media address; for every request the proxy recovers the real address, fetches
// it upstream with the stored headers and a fresh `X-VKT-API-AUTH` token, rewrites playlists
// so that every address in them leads back through the proxy, posts
// "AVPlayerReverseProxyDidReceiveHeadersNotification", and answers the player.
//
// Threads: shared() is safe from any thread. Starts and stops are queued on the main queue
// and run there in call order. addHttpHeaders/removeHttpHeaders take effect at once on the
// calling thread (the map is immutable and replaced whole). Requests are handled on the
// embedded server's event loop (platform/http_server/event_loop.h), without blocking it: the upstream
// fetch is a transfer on the same loop, and the notification's observers run there, before
// the answer (an observer that blocks holds up every player). A running server forwards the map stored when each
// request arrives, not the one stored when it started: a merge or a removal made while it
// runs reaches its very next request.
//
// Restarts. The player-item redirection stops, merges and starts for every item and hands
// the item to the player before the queued start has run. So:
// - startPlayerProxyWithReverseProxyHost binds the loopback sockets of port 8998 at once,
//   on the calling thread, and keeps them bound until its queued start has run: the
//   player's first request waits for that start instead of being refused;
// - a stop followed by an already-queued start leaves the sockets open for that start; a
//   request arriving in between waits for the new server (up to
//   platform::HttpServer::kAttachWait);
// - a stop lets the old server finish the requests it is answering;
// - a stop with no later start closes the sockets: new connections are refused.
// A start while another server runs takes the port over from it. A start that cannot own
// both loopback addresses of the port (another program holds one) is a failed start, logged;
// listeningStatus() says so at once, and the redirection then fails the item rather than hand
// the player an address that the other program would answer.
//
// Who is answered. Only requests addressed to the proxy itself: a Host of localhost,
// 127.0.0.1 or [::1] on port 8998 (421 otherwise), and none that a web page made (an Origin
// field, a Sec-Fetch-Site other than "none": 403). Every answer carries
// "X-Content-Type-Options: nosniff" and "Content-Security-Policy: sandbox" (the embedded
// server adds them), so nothing fetched through the proxy runs as a page of localhost:8998.
//
// Answers. The upstream status passes through, with its Content-Type, Content-Range and
// Accept-Ranges ("none" when the origin gave none); the player's Range and If-Range go
// upstream, so a 206 or a 416 comes back as the origin sent it. 502 with an empty body when no
// upstream response arrived, and for an upstream whose certificate is not trusted or does not
// name its host (logged with the reason; trust is the system's certificates plus those named
// by SSL_CERT_FILE and SSL_CERT_DIR). 400 for an upstream address that is not http or https
// or holds a NUL; 508 for one that still points at the proxy itself (port 8998 on any spelling
// of this machine's loopback addresses that libcurl connects to, "127.1", "0x7f.1",
// "[0:0::1]", "localhost:08998" among them; and any request that carries the proxy's own
// token header, for the names only the system's resolver knows); 503 with a one-line reason
// when the build settings VEXARI_PROXY_KEY or VEXARI_PROXY_ID are missing or malformed (the
// reason is logged once per server start, not once per request). Those three post the
// notification with the address alone, as for a request no upstream answered; a refused
// Host or web page posts nothing. So does a playlist refused after its origin answered (too
// large, a part of one, past its deadline, its player gone): the notification then carries
// the address alone, although the upstream header fields did arrive. The embedded server answers 405 for methods other
// than GET and HEAD, and 400 (closing the connection) for a GET or HEAD with a body and for a request whose framing is
// ambiguous (platform::HttpServer).
//
// Redirects. Followed to any host, never from https to http. Every hop carries a token made
// for its own address; the stored headers go only to the origin (scheme, host, port) of the
// address asked for.
//
// Playlists (hls_playlist.h says what is one and how it is rewritten) are read whole, at most
// 4 MiB once decoded, and rewritten into at most 12 MiB. A playlist's read must end within 20 s
// of its request (setPlaylistTimeout), ends as soon as its player goes away, and all the
// playlists being read hold at most 64 MiB together; a playlist is rewritten on the loop once
// it has been read, so playlists trickling from one origin never hold up another's. Past a
// limit: 502 and a log line, and the memory goes back at once. A playlist's address is fetched without the
// player's Range. Content codings: an address that names a playlist is fetched offering every
// coding libcurl decodes and decoded in bounded steps; everything else is fetched offering
// none and passes as the origin sent it, its Content-Encoding included, so that nothing held
// for a slow player grows with what a body decodes to. A playlist known only by its
// Content-Type that comes encoded anyway is answered 502 (it cannot be rewritten).
// Everything else streams to the player as it arrives, the transfer held back while the
// player has not taken what it was given, and a body the origin cuts short ends the answer
// uncleanly (the player never sees it as complete).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/status.h"
#include "platform/http_server/http_server.h"

namespace vexari::media_proxy {

class AVPlayerReverseProxy : public std::enable_shared_from_this<AVPlayerReverseProxy> {
 public:
  using HeaderMap = std::map<std::string, std::string>;

  static constexpr int kPort = 8998;
  static constexpr const char* kLoopbackPrefix = "http://localhost:8998/";
  static constexpr const char* kAuthHeader = "X-VKT-API-AUTH";
  static constexpr const char* kDidReceiveHeadersNotification = "AVPlayerReverseProxyDidReceiveHeadersNotification";
  static constexpr const char* kRequestURLKey = "AVPlayerReverseProxyNotificationRequestURLKey";
  static constexpr const char* kHeadersKey = "AVPlayerReverseProxyNotificationHeadersKey";

  // The single proxy, made on first use.
  static std::shared_ptr<AVPlayerReverseProxy> shared();

  // Queues a start (a new server on port 8998 whose handler holds the header map current
  // now) on the main queue and returns at once.
  void startPlayerProxyWithReverseProxyHost(std::optional<std::string> host);
  // Queues a stop of the server made by the latest start on the main queue.
  void stopPlayerProxy();

  // Whether the latest start could own both loopback addresses of port 8998 (see
  // platform::HttpServer::PortReservation::status); OK before the first start.
  platform::Status listeningStatus() const;

  // Merge into / remove from the stored header map, at once. Absent or empty changes nothing.
  void addHttpHeaders(const HeaderMap* headers);
  void removeHttpHeaders(const HeaderMap* headers);

  // The stored map (the same object until a merge or removal replaces it).
  std::shared_ptr<const HeaderMap> httpHeaders() const;

  // The request pipeline, called by the request handler on the event loop of the player's
  // connection: fetches the address that the exchange's request carries behind the loopback
  // prefix, with `headers` and the token, and answers it, then or later, on that loop. `host`
  // plays no part.
  void sendRequest(const std::shared_ptr<platform::HttpExchange>& exchange, const std::optional<std::string>& host,
                   std::shared_ptr<const HeaderMap> headers);

  // The token for an upstream address: "md5|T|<id>|<md5 of md5|key|T|id|address>", or nothing
  // when the proxy key or identifier is missing or malformed.
  static std::optional<std::string> ccStringWithUrl(const std::string& url);
  // MD5 of the text's bytes up to the first NUL, as 32 lower-case hex digits.
  static std::string md5String(const std::string& text);

  // Why tokens cannot be made (unavailable, with a one-line reason naming the build setting),
  // or OK. The request pipeline logs each reason once per server start: every start logs it
  // anew. (proxy_token.cpp, with the token itself.)
  static platform::Status checkConfiguration();

  // The upstream address for an incoming request target (the raw target, absolute or
  // starting with "/"): the target made absolute with the proxy's own authority
  // "localhost:8998", whatever host the player used, then every "http://localhost:8998/"
  // removed.
  static std::string upstreamAddress(const std::string& target);
  // `playlist`, fetched from `address` (redirected there when `redirected`), with its URI
  // references rewritten to lead back through the proxy (hls_playlist.h), without a size
  // limit.
  static std::string rewritePlaylist(const std::string& playlist, const std::string& address = "",
                                     bool redirected = false);

  // The upstream connect and stall time-outs of every later request (10 s and 20 s unless
  // set); proxy_server's options shorten them for tests of stalled origins.
  static void setUpstreamTimeouts(std::chrono::milliseconds connect, std::chrono::seconds stall);
  // The time a playlist's read may take from its request to its last byte (20 s unless set).
  static void setPlaylistTimeout(std::chrono::seconds timeout);

  // REQUIRES: only shared() makes a proxy (tests may make their own to check the map).
  AVPlayerReverseProxy();
  ~AVPlayerReverseProxy();

 private:
  struct Private;
  std::unique_ptr<Private> p_;
};

}  // namespace vexari::media_proxy
